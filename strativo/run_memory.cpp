#include "strativo/run_memory.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

double voxelsOf(const VolumeGrid& grid) {
  return static_cast<double>(grid.ascans) * static_cast<double>(grid.bscans) * static_cast<double>(grid.depth);
}

struct MemoryLine {
  double fixedBytes;
  double bytesPerVoxel;
};

// Through the largest measured run, with the greatest slope that keeps every
// smaller run on or below the line: each smaller run bounds the slope by the
// one that would pass through it.
MemoryLine fitMeasuredRuns() {
  const MeasuredRun* largest = std::max_element(
      std::begin(kMeasuredRuns), std::end(kMeasuredRuns),
      [](const MeasuredRun& a, const MeasuredRun& b) { return voxelsOf(a.grid) < voxelsOf(b.grid); });
  const double largestVoxels = voxelsOf(largest->grid);
  const double largestBytes = largest->peakGiB * kBytesPerGiB;
  double slope = largestBytes / largestVoxels;  // a line through the origin, if nothing lowers it
  for (const MeasuredRun& run : kMeasuredRuns) {
    const double voxels = voxelsOf(run.grid);
    if (voxels < largestVoxels) {
      slope = std::min(slope, (largestBytes - run.peakGiB * kBytesPerGiB) / (largestVoxels - voxels));
    }
  }
  return {largestBytes - slope * largestVoxels, slope};
}

}  // namespace

double estimatedRunPeakBytes(const VolumeGrid& grid) {
  static const MemoryLine line = fitMeasuredRuns();
  return line.fixedBytes + line.bytesPerVoxel * voxelsOf(grid);
}

uint64_t runMemoryRequestBytes(const VolumeGrid& grid, double marginPercent) {
  return static_cast<uint64_t>(std::ceil(estimatedRunPeakBytes(grid) * (1.0 + marginPercent / 100.0)));
}
