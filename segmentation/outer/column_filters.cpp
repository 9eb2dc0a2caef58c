// Column operations of the outer-band segmentation.
//
// The contrast filters are direct loops over the voxel buffer. Neighbours
// outside the volume take the value of the nearest voxel inside it (the
// zero-flux Neumann rule), and each window is summed in neighbourhood order
// (depth outer, A-scan inner), the order a neighbourhood iterator visits it.
#include "segmentation/outer/column_filters.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "segmentation/common/volume_grid.h"

namespace {

// A volume on the given region filled with `fill`, spacing 1 and origin 0.
DoubleImage::Pointer newVolume(const DoubleImage::RegionType& region, double fill) {
  DoubleImage::Pointer out = DoubleImage::New();
  out->SetRegions(region);
  out->Allocate();
  out->FillBuffer(fill);
  return out;
}

long clampIndex(long i, long n) { return std::min(std::max(i, 0L), n - 1); }

// Sum over A-scans x - w .. x + w and depths z + dzFirst .. z + dzLast of one
// B-scan slice (x fastest, then z, row length X).
double windowSum(const double* slice, long X, long Z, long x, long z, long dzFirst, long dzLast, long w) {
  double sum = 0.0;
  for (long dz = dzFirst; dz <= dzLast; ++dz) {
    const double* row = slice + clampIndex(z + dz, Z) * X;
    for (long dx = -w; dx <= w; ++dx) sum += row[clampIndex(x + dx, X)];
  }
  return sum;
}

// above - below (stepDown) or below - above for every voxel.
DoubleImage::Pointer axialBoxStep(DoubleImage::Pointer volume, int height, int halfWidth, bool stepDown) {
  const Grid g = gridOf(volume->GetLargestPossibleRegion());
  DoubleImage::Pointer out = newVolume(volume->GetRequestedRegion(), 0.0);
  const long h = height / 2;
  const long w = halfWidth;
  const double* in = volume->GetBufferPointer();
  double* result = out->GetBufferPointer();
  const std::size_t sliceStride = static_cast<std::size_t>(g.X);
  const std::size_t depthStride = static_cast<std::size_t>(g.X) * static_cast<std::size_t>(g.Y);
  // One B-scan at a time, gathered into a contiguous (x, z) slice so that
  // the window sums read neighbouring memory.
  std::vector<double> slice(static_cast<std::size_t>(g.X) * static_cast<std::size_t>(g.Z));
  for (long y = 0; y < g.Y; ++y) {
    for (long z = 0; z < g.Z; ++z) std::copy_n(in + y * sliceStride + z * depthStride, g.X, slice.begin() + z * g.X);
    for (long z = 0; z < g.Z; ++z) {
      double* outRow = result + y * sliceStride + z * depthStride;
      for (long x = 0; x < g.X; ++x) {
        const double above = windowSum(slice.data(), g.X, g.Z, x, z, -h, -1, w);
        const double below = windowSum(slice.data(), g.X, g.Z, x, z, 1, h, w);
        outRow[x] = stepDown ? above - below : below - above;
      }
    }
  }
  return out;
}

}  // namespace

DoubleImage::Pointer axialBoxStepDown(DoubleImage::Pointer volume, int height, int halfWidth) {
  return axialBoxStep(handOver(volume), height, halfWidth, true);
}

DoubleImage::Pointer axialBoxStepUp(DoubleImage::Pointer volume, int height, int halfWidth) {
  return axialBoxStep(handOver(volume), height, halfWidth, false);
}

DoubleImage::Pointer shiftColumnsInDepth(DoubleImage::Pointer volume, std::vector<std::vector<int>> columnShift,
                                         double fillValue) {
  const Grid g = gridOf(volume->GetLargestPossibleRegion());
  DoubleImage::Pointer out = newVolume(volume->GetLargestPossibleRegion(), fillValue);
  const double* in = volume->GetBufferPointer();
  double* result = out->GetBufferPointer();
  const long depthStride = static_cast<long>(g.columns());
  for (long y = 0; y < g.Y; ++y) {
    const std::vector<int>& shiftRow = columnShift[y];
    for (long z = 0; z < g.Z; ++z) {
      double* outRow = result + g.X * y + depthStride * z;
      for (long x = 0; x < g.X; ++x) {
        const long source = z - shiftRow[x];
        if (source >= 0 && source < g.Z) outRow[x] = in[x + g.X * y + depthStride * source];
      }
    }
  }
  return out;
}
