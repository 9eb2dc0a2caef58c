#pragma once
// Column operations of the outer-band segmentation: depth-window contrast
// filters and a per-column depth shift. Each takes its input by value,
// releases it and returns a new volume; input voxels are only read.

#include <vector>

#include "imageops/image_ops.h"

// Sum of the (2*halfWidth+1) x (height/2) window above each voxel (same
// B-scan) minus the sum of the window below it; edges repeat the nearest
// voxel. Spacing 1, origin 0 in the result.
DoubleImage::Pointer axialBoxStepDown(DoubleImage::Pointer volume, int height, int halfWidth);

// The window below minus the window above.
DoubleImage::Pointer axialBoxStepUp(DoubleImage::Pointer volume, int height, int halfWidth);

// Moves every column (x, y) down by columnShift[y][x] voxels (up when
// negative); depths that receive no voxel hold fillValue. columnShift must
// have at least Y rows of X entries.
DoubleImage::Pointer shiftColumnsInDepth(DoubleImage::Pointer volume, std::vector<std::vector<int>> columnShift,
                                         double fillValue);
