#pragma once
// The memory a Strativo run needs, from the volume's grid alone. This is the
// one place in the project that knows the figures: batch runs get them
// through the strativo_volume_info tool and ask their scheduler first for
// runMemoryRequestBytes, near what a run usually takes, so that as many jobs
// run side by side as usually fit; the rare run that needs more is stopped
// (by Strativo itself before a graph that cannot fit, or by the scheduler)
// and tried again with more, up to the bound.
//
// Three figures:
//   - the usual peak (estimatedRunPeakBytes), measured on the generator's
//     retinas: what a run on a healthy eye takes;
//   - the bound (runMemoryBoundBytes): what a run can touch at most,
//     whatever the volume holds. A run's graph searches crop depth windows
//     that follow the surfaces found before them, so on an unusual eye (a
//     top surface found in the vitreous, a degenerate outer retina) a
//     window can grow to the scan's whole depth, and a max-flow that gives
//     flow to every arc touches every page of its graph. No request is
//     above it;
//   - the least (leastRunBytes): what no run can do without, checked before
//     a volume is read.
//
// Usual-peak model: two straight lines, each through the largest measured run below,
// as steep as it can be while no other measured run lies above it; the peak
// is the higher of the two for a grid. One grows with the voxels (the
// volumes a run keeps); the other with the columns, A-scans * B-scans (the
// graph searches, whose depth follows the retina's thickness in samples, not
// the scan's depth). So the model is exact for the largest measured run, no
// measured run needs more than it says, and a shallow scan is not taken for
// a small one. The first request is the usual peak with kMemoryMarginPercent
// on top, or the bound where that is less.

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

// Whole runs of the generator's normal preset, seed 7, on the 2-core
// development machine with transparent huge pages at "madvise" (the graph's
// arrays ask for huge pages, so a page the flow touches makes 2 MB
// resident; with huge pages off the full-size run peaks at 6.684 GiB),
// built as of the commit that last set this table; maximum resident set from
// the run's own memory line and /usr/bin/time -v. After changes to the
// memory a run takes, measure again and replace them.
inline constexpr MeasuredRun kMeasuredRuns[] = {
    {{400, 400, 1024}, 7.821}, {{1000, 100, 1024}, 5.108}, {{200, 200, 1024}, 2.126},
    {{128, 64, 512}, 0.459},   {{64, 48, 256}, 0.159},
};

// Margin of a first request over the model. It covers the spread between
// eyes that bench/memory/calibrate.sh measured (bench/memory/results.md):
// 489 runs on 128 x 64 x 512, 1000 x 40 x 1024 and 200 x 200 x 1024 over the
// presets, the extremes of every generator option, seeds 7, 11 and 23, both
// outer bands and huge pages at "madvise" and off. The largest peak was
// 1.44 times the normal preset's on its grid (a late degeneration with a
// thinned inner retina under the default band, whose inner window grows
// deep; 1.21 on 200 x 200 x 1024, an inner retina 1.5 times as thick). At
// full size the normal preset is the model's point, so 50% holds that
// spread: a full-size job asks for 12.6 GB, two fit a 32 GB node, and only
// a peak like the 14.9 GB seen once takes a second attempt.
inline constexpr double kMemoryMarginPercent = 50;

// The model's peak resident memory of a run on `grid`, in bytes.
double estimatedRunPeakBytes(const VolumeGrid& grid);

// The memory to ask a scheduler for first: the model's peak plus
// `marginPercent` of it, rounded up to whole bytes, or the bound below where
// that is less (small grids, where the model's lines lie far above the
// runs).
uint64_t runMemoryRequestBytes(const VolumeGrid& grid, double marginPercent = kMemoryMarginPercent);

// The most memory a run on `grid` can touch, in bytes, for any content.
// The largest graph of a run is the full-resolution search of four
// surfaces; every other search has fewer surfaces, a coarser grid or a
// window no deeper than the scan, so none can be larger than a four-surface
// graph over the whole volume. At that search's start the following are
// alive together, per voxel of its window (at most the scan's depth):
//   the graph: 4 nodes of 69 bytes (a node record of 16 bytes and one 8-byte
//     residual per arc leaving it: 5, plus 1.5 on average for the
//     separations of a chain of four surfaces; and under 1 byte for the
//     graph's tables of one entry per column and kind of arc, at least 144
//     samples deep), 276 bytes, every page of which a flow through every
//     arc touches;
//   the packed costs (4 doubles) that the graph is built from, 32 bytes;
//     they are released before the flow starts, and the flow's queues (at
//     most two 4-byte entries a node, 32 bytes) take no more than they did
//     (the searches have no region costs: none is read or held);
//   the cropped window the costs were made from, 8 bytes, and the working
//     volume, 8 bytes (released by then; counted so that the outer stages,
//     where it is alive beside graphs of fixed windows, are covered too).
// So 324 bytes a voxel, plus kRunFixedBytes for the program, its libraries,
// its threads and the small arrays of a run. Transparent huge pages do not
// raise it: a huge page is only ever part of this address space.
inline constexpr double kBoundGraphBytesPerVoxel = 4 * 69;
inline constexpr double kBoundBytesPerVoxel = kBoundGraphBytesPerVoxel + 32 + 8 + 8;
inline constexpr double kRunFixedBytes = 256.0 * 1024 * 1024;
uint64_t runMemoryBoundBytes(const VolumeGrid& grid);

// The least memory any run on `grid` needs, in bytes: while the volume as
// read (4 bytes a voxel) is cast to doubles, and while the doubles are then
// averaged across B-scans into a new volume, two volumes of 12 and 16 bytes
// a voxel are alive together. A process that may use less cannot complete
// a run; it is refused before the volume is read.
uint64_t leastRunBytes(const VolumeGrid& grid);
