// Packing of cost volumes into the flat single-precision arrays of the one-
// and three-surface searches, and unpacking of their results.
#include "segmentation/outer/search_adapters.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <itkImageRegionConstIterator.h>

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using FloatArray = std::unique_ptr<float[], FreeDeleter>;

FloatArray allocateFloats(std::size_t count) {
  FloatArray array(static_cast<float*>(std::malloc(count * sizeof(float))));
  if (!array && count != 0) throw std::bad_alloc();
  return array;
}

// Zeroed memory straight from the allocator: the search only reads it, so
// the operating system never has to back these pages with memory of their
// own, however large the volume.
FloatArray allocateZeroFloats(std::size_t count) {
  FloatArray array(static_cast<float*>(std::calloc(count, sizeof(float))));
  if (!array && count != 0) throw std::bad_alloc();
  return array;
}

struct FlatGrid {
  DoubleImage::RegionType region;
  int X, Y, Z;
  std::size_t columns() const { return static_cast<std::size_t>(X) * static_cast<std::size_t>(Y); }
  std::size_t voxels() const { return columns() * static_cast<std::size_t>(Z); }
};

FlatGrid flatGridOf(const DoubleImage::Pointer& volume) {
  const DoubleImage::RegionType region = volume->GetRequestedRegion();
  const DoubleImage::SizeType size = region.GetSize();
  return {region, static_cast<int>(size[0]), static_cast<int>(size[1]), static_cast<int>(size[2])};
}

// Copies the volume's voxels of `region`, x fastest, then y, then z, into
// `slice` as floats, then drops the caller's reference to the volume so its
// memory can go before the graph is built.
void packSlice(DoubleImage::Pointer volume, const DoubleImage::RegionType& region, float* slice) {
  itk::ImageRegionConstIterator<DoubleImage> it(volume, region);
  for (it.GoToBegin(); !it.IsAtEnd(); ++it) *slice++ = static_cast<float>(it.Get());
}

// Surface k of a result array: Y rows of X depths.
Surface unpackSurface(const std::vector<int64_t>& result, const FlatGrid& grid, int k) {
  Surface surface(grid.Y, std::vector<int>(grid.X));
  const int64_t* slice = result.data() + static_cast<std::size_t>(k) * grid.columns();
  for (int y = 0; y < grid.Y; ++y)
    for (int x = 0; x < grid.X; ++x)
      surface[y][x] = static_cast<int>(slice[x + static_cast<std::size_t>(grid.X) * y]);
  return surface;
}

}  // namespace

void searchOneSurfaceImage(DoubleImage::Pointer cost, SmoothnessMap smoothX, SmoothnessMap smoothY, Surface& out) {
  out.clear();
  const FlatGrid grid = flatGridOf(cost);
  FloatArray costs = allocateFloats(grid.voxels());
  FloatArray regionCosts = allocateZeroFloats(2 * grid.voxels());
  std::vector<int64_t> result(grid.columns());
  packSlice(handOver(cost), grid.region, costs.get());

  const bool found = searchOneSurface(result.data(), costs.get(), regionCosts.get(), grid.X, grid.Y, grid.Z,
                                      std::move(smoothX), std::move(smoothY));
  costs.reset();
  regionCosts.reset();
  if (found) out = unpackSurface(result, grid, 0);
}

void searchThreeSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                              SmoothnessMap smoothX0, SmoothnessMap smoothX1, SmoothnessMap smoothX2,
                              SmoothnessMap smoothY0, SmoothnessMap smoothY1, SmoothnessMap smoothY2,
                              SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                              SeparationMap maxSep12, Surface& out0, Surface& out1, Surface& out2) {
  out0.clear();
  out1.clear();
  out2.clear();
  const FlatGrid grid = flatGridOf(c0);
  FloatArray costs = allocateFloats(3 * grid.voxels());
  FloatArray regionCosts = allocateZeroFloats(4 * grid.voxels());
  std::vector<int64_t> result(3 * grid.columns());
  // The other volumes are read on c0's grid (they are built on the same one).
  packSlice(handOver(c0), grid.region, costs.get());
  packSlice(handOver(c1), grid.region, costs.get() + grid.voxels());
  packSlice(handOver(c2), grid.region, costs.get() + 2 * grid.voxels());

  const bool found = searchThreeSurfaces(result.data(), costs.get(), regionCosts.get(), grid.X, grid.Y, grid.Z,
                                         std::move(smoothX0), std::move(smoothY0), std::move(smoothX1),
                                         std::move(smoothY1), std::move(smoothX2), std::move(smoothY2),
                                         std::move(minSep01), std::move(maxSep01), std::move(minSep12),
                                         std::move(maxSep12));
  costs.reset();
  regionCosts.reset();
  if (!found) return;
  out0 = unpackSurface(result, grid, 0);
  out1 = unpackSurface(result, grid, 1);
  out2 = unpackSurface(result, grid, 2);
}
