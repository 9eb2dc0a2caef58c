// Packing of cost volumes into the flat arrays of the one-, three- and
// four-surface searches, and unpacking of their results.
#include "segmentation/common/search_adapters.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "segmentation/common/flat_buffers.h"
#include "segmentation/common/volume_grid.h"

namespace {

// Runs one search on N cost volumes: clears the outputs, packs volume k
// into slice k of a flat array of T (every volume read on the first one's
// grid, each released once packed), hands `search` the result array, the
// costs, N + 1 all-zero region-cost slices, the grid and the hook that frees
// both cost arrays once the graph has read them, and on success unpacks
// surface k into *outputs[k]. The volumes come in an array, not a list, so
// that no copy of their pointers outlives the packing.
template <typename T, std::size_t N, typename Search>
void searchOnImages(std::array<DoubleImage::Pointer, N> volumes, const std::array<Surface*, N>& outputs,
                    Search search) {
  for (Surface* out : outputs) out->clear();
  const DoubleImage::RegionType region = volumes[0]->GetRequestedRegion();
  const Grid grid = gridOf(region);
  FlatArray<T> costs = allocateFlat<T>(N * grid.voxels());
  FlatArray<T> regionCosts = allocateZeroFlat<T>((N + 1) * grid.voxels());
  std::vector<int64_t> result(N * grid.columns());
  for (std::size_t k = 0; k < N; ++k) packSlice(handOver(volumes[k]), region, costs.get() + k * grid.voxels());

  const bool found = search(result.data(), costs.get(), regionCosts.get(), grid, releasing(costs, regionCosts));
  costs.reset();
  regionCosts.reset();
  if (!found) return;
  for (std::size_t k = 0; k < N; ++k) *outputs[k] = unpackSurface(result, grid.X, grid.Y, static_cast<int>(k));
}

using CostsRead = std::function<void()>;

}  // namespace

void searchOneSurfaceImage(DoubleImage::Pointer cost, SmoothnessMap smoothX, SmoothnessMap smoothY, Surface& out) {
  searchOnImages<float, 1>({handOver(cost)}, {&out},
                           [&](int64_t* result, const float* costs, const float* regionCosts, const Grid& grid,
                               const CostsRead& costsRead) {
                             return searchOneSurface(result, costs, regionCosts, grid.X, grid.Y, grid.Z,
                                                     std::move(smoothX), std::move(smoothY), costsRead);
                           });
}

void searchThreeSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                              SmoothnessMap smoothX0, SmoothnessMap smoothX1, SmoothnessMap smoothX2,
                              SmoothnessMap smoothY0, SmoothnessMap smoothY1, SmoothnessMap smoothY2,
                              SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                              SeparationMap maxSep12, Surface& out0, Surface& out1, Surface& out2) {
  searchOnImages<float, 3>(
      {handOver(c0), handOver(c1), handOver(c2)}, {&out0, &out1, &out2},
      [&](int64_t* result, const float* costs, const float* regionCosts, const Grid& grid,
          const CostsRead& costsRead) {
        return searchThreeSurfaces(result, costs, regionCosts, grid.X, grid.Y, grid.Z, std::move(smoothX0),
                                   std::move(smoothY0), std::move(smoothX1), std::move(smoothY1),
                                   std::move(smoothX2), std::move(smoothY2), std::move(minSep01),
                                   std::move(maxSep01), std::move(minSep12), std::move(maxSep12), costsRead);
      });
}

void searchFourSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                             DoubleImage::Pointer c3, SmoothnessMap smoothX0, SmoothnessMap smoothX1,
                             SmoothnessMap smoothX2, SmoothnessMap smoothX3, SmoothnessMap smoothY0,
                             SmoothnessMap smoothY1, SmoothnessMap smoothY2, SmoothnessMap smoothY3,
                             SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                             SeparationMap maxSep12, SeparationMap minSep23, SeparationMap maxSep23,
                             Surface& out0, Surface& out1, Surface& out2, Surface& out3) {
  searchOnImages<double, 4>(
      {handOver(c0), handOver(c1), handOver(c2), handOver(c3)}, {&out0, &out1, &out2, &out3},
      [&](int64_t* result, const double* costs, const double* regionCosts, const Grid& grid,
          const CostsRead& costsRead) {
        return searchFourSurfaces(result, costs, regionCosts, grid.X, grid.Y, grid.Z, std::move(smoothX0),
                                  std::move(smoothY0), std::move(smoothX1), std::move(smoothY1),
                                  std::move(smoothX2), std::move(smoothY2), std::move(smoothX3),
                                  std::move(smoothY3), std::move(minSep01), std::move(maxSep01),
                                  std::move(minSep12), std::move(maxSep12), std::move(minSep23),
                                  std::move(maxSep23), costsRead);
      });
}
