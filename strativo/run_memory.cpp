#include "strativo/run_memory.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

double voxelsOf(const VolumeGrid& grid) {
  return static_cast<double>(grid.ascans) * static_cast<double>(grid.bscans) * static_cast<double>(grid.depth);
}

double columnsOf(const VolumeGrid& grid) { return static_cast<double>(grid.ascans) * static_cast<double>(grid.bscans); }

using GridMeasure = double (*)(const VolumeGrid&);

// Peak bytes as fixed + perUnit * measure(grid).
struct MemoryLine {
  GridMeasure measure;
  double fixedBytes;
  double bytesPerUnit;

  double at(const VolumeGrid& grid) const { return fixedBytes + bytesPerUnit * measure(grid); }
};

// Through the largest measured run, with the greatest slope that keeps every
// smaller run on or below the line: each smaller run bounds the slope by the
// one that would pass through it.
MemoryLine fitMeasuredRuns(GridMeasure measure) {
  const MeasuredRun* largest = std::max_element(
      std::begin(kMeasuredRuns), std::end(kMeasuredRuns),
      [measure](const MeasuredRun& a, const MeasuredRun& b) { return measure(a.grid) < measure(b.grid); });
  const double largestSize = measure(largest->grid);
  const double largestBytes = largest->peakGiB * kBytesPerGiB;
  double slope = largestBytes / largestSize;  // a line through the origin, if nothing lowers it
  for (const MeasuredRun& run : kMeasuredRuns) {
    const double size = measure(run.grid);
    if (size < largestSize) slope = std::min(slope, (largestBytes - run.peakGiB * kBytesPerGiB) / (largestSize - size));
  }
  return {measure, largestBytes - slope * largestSize, slope};
}

}  // namespace

double estimatedRunPeakBytes(const VolumeGrid& grid) {
  static const MemoryLine byVoxels = fitMeasuredRuns(voxelsOf);
  static const MemoryLine byColumns = fitMeasuredRuns(columnsOf);
  return std::max(byVoxels.at(grid), byColumns.at(grid));
}

uint64_t runMemoryBoundBytes(const VolumeGrid& grid) {
  return static_cast<uint64_t>(std::ceil(kRunFixedBytes + kBoundBytesPerVoxel * voxelsOf(grid)));
}

uint64_t leastRunBytes(const VolumeGrid& grid) {
  constexpr double kSmoothingBytesPerVoxel = 16;  // two double volumes
  return static_cast<uint64_t>(std::ceil(kSmoothingBytesPerVoxel * voxelsOf(grid)));
}

uint64_t runMemoryRequestBytes(const VolumeGrid& grid, double marginPercent) {
  const double usual = std::ceil(estimatedRunPeakBytes(grid) * (1.0 + marginPercent / 100.0));
  return std::min(runMemoryBoundBytes(grid), static_cast<uint64_t>(usual));
}
