// Packing of cost volumes into the flat arrays of the one-, three- and
// four-surface searches, and unpacking of their results.
#include "segmentation/common/search_adapters.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "segmentation/common/flat_buffers.h"
#include "segmentation/common/volume_grid.h"

void searchOneSurfaceImage(DoubleImage::Pointer cost, SmoothnessMap smoothX, SmoothnessMap smoothY, Surface& out) {
  out.clear();
  const DoubleImage::RegionType region = cost->GetRequestedRegion();
  const Grid grid = gridOf(region);
  FlatArray<float> costs = allocateFlat<float>(grid.voxels());
  FlatArray<float> regionCosts = allocateZeroFlat<float>(2 * grid.voxels());
  std::vector<int64_t> result(grid.columns());
  packSlice(handOver(cost), region, costs.get());

  const bool found = searchOneSurface(result.data(), costs.get(), regionCosts.get(), grid.X, grid.Y, grid.Z,
                                      std::move(smoothX), std::move(smoothY), releasing(costs, regionCosts));
  costs.reset();
  regionCosts.reset();
  if (found) out = unpackSurface(result, grid.X, grid.Y, 0);
}

void searchThreeSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                              SmoothnessMap smoothX0, SmoothnessMap smoothX1, SmoothnessMap smoothX2,
                              SmoothnessMap smoothY0, SmoothnessMap smoothY1, SmoothnessMap smoothY2,
                              SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                              SeparationMap maxSep12, Surface& out0, Surface& out1, Surface& out2) {
  out0.clear();
  out1.clear();
  out2.clear();
  const DoubleImage::RegionType region = c0->GetRequestedRegion();
  const Grid grid = gridOf(region);
  FlatArray<float> costs = allocateFlat<float>(3 * grid.voxels());
  FlatArray<float> regionCosts = allocateZeroFlat<float>(4 * grid.voxels());
  std::vector<int64_t> result(3 * grid.columns());
  // The other volumes are read on c0's grid (they are built on the same one).
  packSlice(handOver(c0), region, costs.get());
  packSlice(handOver(c1), region, costs.get() + grid.voxels());
  packSlice(handOver(c2), region, costs.get() + 2 * grid.voxels());

  const bool found = searchThreeSurfaces(result.data(), costs.get(), regionCosts.get(), grid.X, grid.Y, grid.Z,
                                         std::move(smoothX0), std::move(smoothY0), std::move(smoothX1),
                                         std::move(smoothY1), std::move(smoothX2), std::move(smoothY2),
                                         std::move(minSep01), std::move(maxSep01), std::move(minSep12),
                                         std::move(maxSep12), releasing(costs, regionCosts));
  costs.reset();
  regionCosts.reset();
  if (!found) return;
  out0 = unpackSurface(result, grid.X, grid.Y, 0);
  out1 = unpackSurface(result, grid.X, grid.Y, 1);
  out2 = unpackSurface(result, grid.X, grid.Y, 2);
}

void searchFourSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                             DoubleImage::Pointer c3, SmoothnessMap smoothX0, SmoothnessMap smoothX1,
                             SmoothnessMap smoothX2, SmoothnessMap smoothX3, SmoothnessMap smoothY0,
                             SmoothnessMap smoothY1, SmoothnessMap smoothY2, SmoothnessMap smoothY3,
                             SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                             SeparationMap maxSep12, SeparationMap minSep23, SeparationMap maxSep23,
                             Surface& out0, Surface& out1, Surface& out2, Surface& out3) {
  out0.clear();
  out1.clear();
  out2.clear();
  out3.clear();
  const DoubleImage::RegionType region = c0->GetRequestedRegion();
  const Grid grid = gridOf(region);
  FlatArray<double> costs = allocateFlat<double>(4 * grid.voxels());
  FlatArray<double> regionCosts = allocateZeroFlat<double>(5 * grid.voxels());
  std::vector<int64_t> result(4 * grid.columns());
  // The other volumes are read on c0's grid (they are built on the same one).
  packSlice(handOver(c0), region, costs.get());
  packSlice(handOver(c1), region, costs.get() + grid.voxels());
  packSlice(handOver(c2), region, costs.get() + 2 * grid.voxels());
  packSlice(handOver(c3), region, costs.get() + 3 * grid.voxels());

  const bool found = searchFourSurfaces(
      result.data(), costs.get(), regionCosts.get(), grid.X, grid.Y, grid.Z, std::move(smoothX0),
      std::move(smoothY0), std::move(smoothX1), std::move(smoothY1), std::move(smoothX2), std::move(smoothY2),
      std::move(smoothX3), std::move(smoothY3), std::move(minSep01), std::move(maxSep01), std::move(minSep12),
      std::move(maxSep12), std::move(minSep23), std::move(maxSep23), releasing(costs, regionCosts));
  costs.reset();
  regionCosts.reset();
  if (!found) return;
  out0 = unpackSurface(result, grid.X, grid.Y, 0);
  out1 = unpackSurface(result, grid.X, grid.Y, 1);
  out2 = unpackSurface(result, grid.X, grid.Y, 2);
  out3 = unpackSurface(result, grid.X, grid.Y, 3);
}
