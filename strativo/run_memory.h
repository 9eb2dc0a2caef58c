#pragma once
// The memory a Strativo run needs, from the volume's grid alone. This is the
// one place in the project that knows the figure: batch runs get it through
// the strativo_volume_info tool and ask their scheduler for
// runMemoryRequestBytes, so that jobs that together need more memory than a
// machine has never start side by side, and a cluster gets honest requests.
//
// Model: two straight lines, each through the largest measured run below,
// as steep as it can be while no other measured run lies above it; the peak
// is the higher of the two for a grid. One grows with the voxels (the
// volumes a run keeps); the other with the columns, A-scans * B-scans (the
// graph searches, whose depth follows the retina's thickness in samples, not
// the scan's depth). So the model is exact for the largest measured run, no
// measured run needs more than it says, and a shallow scan is not taken for
// a small one. The request adds kMemoryMarginPercent on top.

#include <cstdint>

struct VolumeGrid {
  uint64_t ascans = 0;  // A-scans per B-scan (x)
  uint64_t bscans = 0;  // B-scans (y)
  uint64_t depth = 0;   // samples per A-scan (z)
};

struct MeasuredRun {
  VolumeGrid grid;
  double peakGiB;  // the run's "Memory:" line: its maximum resident set, GiB
};

// Whole runs of the generator's normal preset, seed 7, one at a time on the
// 2-core development machine, built as of the commit that added this table;
// maximum resident set from the run's own memory line and /usr/bin/time -v.
// After changes to the memory a run takes, measure again and replace them.
inline constexpr MeasuredRun kMeasuredRuns[] = {
    {{400, 400, 1024}, 5.258},
    {{1000, 100, 1024}, 3.504},
    {{200, 200, 1024}, 1.482},
    {{128, 64, 512}, 0.336},
    {{64, 48, 256}, 0.152},
};

// Safety margin of a request over the model. It covers the spread between
// eyes (the generator's three presets peak 9% apart at full size: the crops
// the searches work in follow the retina's thickness) and the allocator's
// noise, so that a scheduler that enforces its limit does not kill a run.
inline constexpr double kMemoryMarginPercent = 15;

// The model's peak resident memory of a run on `grid`, in bytes.
double estimatedRunPeakBytes(const VolumeGrid& grid);

// The memory to ask a scheduler for: the model's peak plus `marginPercent`
// of it, rounded up to whole bytes.
uint64_t runMemoryRequestBytes(const VolumeGrid& grid, double marginPercent = kMemoryMarginPercent);
