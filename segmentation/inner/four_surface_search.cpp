// Packing of four cost volumes into the flat double-precision arrays of the
// four-surface search, and unpacking of its result.
#include "segmentation/inner/four_surface_search.h"

#include "segmentation/inner/flat_buffers.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>


// Packs the four volumes into consecutive slices, runs the search and unpacks one surface per
// slice of the result. Nothing is returned, so a search that finds no solution shows only in the
// outputs staying empty.
void searchFourSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                             DoubleImage::Pointer c3, SmoothnessMap smoothX0, SmoothnessMap smoothX1,
                             SmoothnessMap smoothX2, SmoothnessMap smoothX3, SmoothnessMap smoothY0,
                             SmoothnessMap smoothY1, SmoothnessMap smoothY2, SmoothnessMap smoothY3,
                             SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                             SeparationMap maxSep12, SeparationMap minSep23, SeparationMap maxSep23,
                             Surface& out0, Surface& out1, Surface& out2, Surface& out3) {
  // Cleared before any allocation, so neither an exception nor an unsuccessful search leaves
  // depths of an earlier call behind.
  out0.clear();
  out1.clear();
  out2.clear();
  out3.clear();
  const DoubleImage::RegionType region = c0->GetRequestedRegion();
  const int X = static_cast<int>(region.GetSize()[0]);
  const int Y = static_cast<int>(region.GetSize()[1]);
  const int Z = static_cast<int>(region.GetSize()[2]);
  // Multiplied as size_t because int is too narrow: 512 x 512 x 2048 is 2^29 voxels, and four such
  // slices make 2^31 elements, one more than a 32-bit int holds.
  const std::size_t voxels = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y) * static_cast<std::size_t>(Z);

  FlatArray<double> costs = allocateFlat<double>(4 * voxels);
  FlatArray<double> regionCosts = allocateZeroFlat<double>(5 * voxels);
  std::vector<int64_t> result(4 * static_cast<std::size_t>(X) * static_cast<std::size_t>(Y));
  // The other volumes are read on c0's grid (they are built on the same one).
  packSlice(handOver(c0), region, costs.get());
  packSlice(handOver(c1), region, costs.get() + voxels);
  packSlice(handOver(c2), region, costs.get() + 2 * voxels);
  packSlice(handOver(c3), region, costs.get() + 3 * voxels);

  // The maps go in as x then y for each surface, while this function receives all x maps first;
  // all eight share one type, so a swapped pair would still compile.
  const bool found = searchFourSurfaces(
      result.data(), costs.get(), regionCosts.get(), X, Y, Z, std::move(smoothX0), std::move(smoothY0),
      std::move(smoothX1), std::move(smoothY1), std::move(smoothX2), std::move(smoothY2), std::move(smoothX3),
      std::move(smoothY3), std::move(minSep01), std::move(maxSep01), std::move(minSep12), std::move(maxSep12),
      std::move(minSep23), std::move(maxSep23), releasing(costs, regionCosts));
  costs.reset();
  regionCosts.reset();
  if (!found) return;
  // Surface k starts at entry k * X * Y of result: with 100 x 50 columns, out2 begins at entry
  // 10000.
  out0 = unpackSurface(result, X, Y, 0);
  out1 = unpackSurface(result, X, Y, 1);
  out2 = unpackSurface(result, X, Y, 2);
  out3 = unpackSurface(result, X, Y, 3);
}
