#pragma once
// The grid of a volume held whole in one buffer, and a range of its depths:
// the two shapes every step of the segmentation works with.

#include <cstddef>

#include "imageops/image_ops.h"

// Sizes of a volume: X A-scans per B-scan, Y B-scans, Z depths. A buffer that
// holds the whole volume has voxel (x, y, z) at x + X * (y + Y * z): x
// fastest, then y, then z, so column (x, y) is at x + X * y of every depth
// slice of columns() voxels.
struct Grid {
  int X = 0;
  int Y = 0;
  int Z = 0;

  std::size_t columns() const { return static_cast<std::size_t>(X) * static_cast<std::size_t>(Y); }
  std::size_t voxels() const { return columns() * static_cast<std::size_t>(Z); }
  std::size_t column(int x, int y) const {
    return static_cast<std::size_t>(x) + static_cast<std::size_t>(X) * static_cast<std::size_t>(y);
  }
};

// The grid of a region's size.
inline Grid gridOf(const DoubleImage::RegionType& region) {
  const DoubleImage::SizeType size = region.GetSize();
  return Grid{static_cast<int>(size[0]), static_cast<int>(size[1]), static_cast<int>(size[2])};
}

// Depths `first` to `last` of a volume, both included, as cropDepthRange
// takes them; empty when last < first.
struct DepthWindow {
  int first;
  int last;
};
