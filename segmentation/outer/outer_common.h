#pragma once
// Small helpers shared by the outer-surface driver and the outer band (not a
// public interface of the library).

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iostream>

#include "graphsearch/surface_search.h"
#include "imageops/image_ops.h"
#include "segmentation/common/surface_types.h"

namespace outer_detail {

// Direct access to the voxels of a whole volume (buffer starting at index 0,
// x fastest, then y, then z). The view does not own the volume.
class VoxelView {
public:
  explicit VoxelView(const DoubleImage::Pointer& image)
      : m_Data(image->GetBufferPointer()),
        X(static_cast<int>(image->GetLargestPossibleRegion().GetSize()[0])),
        Y(static_cast<int>(image->GetLargestPossibleRegion().GetSize()[1])),
        Z(static_cast<int>(image->GetLargestPossibleRegion().GetSize()[2])) {}

  double& operator()(int x, int y, int z) const {
    return m_Data[static_cast<std::size_t>(x) +
                  static_cast<std::size_t>(X) * (static_cast<std::size_t>(y) + static_cast<std::size_t>(Y) * z)];
  }

private:
  double* m_Data;

public:
  const int X, Y, Z;
};

// A new zero-filled volume on the grid of `like` (regions and spacing).
inline DoubleImage::Pointer newVolumeLike(const DoubleImage::Pointer& like) {
  DoubleImage::Pointer volume = DoubleImage::New();
  volume->SetRegions(like->GetLargestPossibleRegion());
  volume->SetSpacing(like->GetSpacing());
  volume->Allocate();
  volume->FillBuffer(0.0);
  return volume;
}

inline SeparationMap constantSeparationMap(int rows, int cols, int value) {
  return SeparationMap(rows, std::vector<int>(cols, value));
}

// Adds `offset` to every entry, e.g. to take a depth from a window back to
// the depth of the volume the window was cropped from.
inline void addToSurface(Surface& surface, int offset) {
  for (auto& row : surface)
    for (int& depth : row) depth += offset;
}

}  // namespace outer_detail
