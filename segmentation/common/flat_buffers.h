#pragma once
// Flat buffers shared by the cost-volume adapters of the surface searches:
// allocation, packing of a volume into one slice, and unpacking of one
// surface of a result array.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <itkImageRegionConstIterator.h>

#include "imageops/image_ops.h"
#include "segmentation/common/surface_types.h"

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using FlatArray = std::unique_ptr<T[], FreeDeleter>;

// `count` elements, uninitialised; throws std::bad_alloc on failure.
template <typename T>
FlatArray<T> allocateFlat(std::size_t count) {
  FlatArray<T> array(static_cast<T*>(std::malloc(count * sizeof(T))));
  if (!array && count != 0) throw std::bad_alloc();
  return array;
}

// The search's `costsRead` hook for a cost buffer: frees it as soon as the
// graph has read it, so the flow has its memory. The run keeps the memory
// it frees for its next volumes (see Strativo's main); the flow is where a
// run peaks, so whatever lies free then goes back to the kernel first.
template <typename T>
std::function<void()> releasing(FlatArray<T>& costs) {
  return [&costs] {
    costs.reset();
    malloc_trim(0);
  };
}

// Copies the voxels of `region`, x fastest, then y, then z, into `slice`
// converted to T; the volume's reference is dropped on return so its memory
// can go before the graph is built.
template <typename T>
void packSlice(DoubleImage::Pointer volume, const DoubleImage::RegionType& region, T* slice) {
  itk::ImageRegionConstIterator<DoubleImage> it(volume, region);
  for (it.GoToBegin(); !it.IsAtEnd(); ++it) *slice++ = static_cast<T>(it.Get());
}

// Surface k of a result array: Y rows of X depths.
inline Surface unpackSurface(const std::vector<int64_t>& result, int X, int Y, int k) {
  const std::size_t columns = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
  const int64_t* slice = result.data() + static_cast<std::size_t>(k) * columns;
  Surface surface(Y, std::vector<int>(X));
  for (int y = 0; y < Y; ++y)
    for (int x = 0; x < X; ++x) surface[y][x] = static_cast<int>(slice[x + static_cast<std::size_t>(X) * y]);
  return surface;
}
