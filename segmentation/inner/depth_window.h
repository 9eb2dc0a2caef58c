#pragma once
// The depth range both inner-surface stages search, and the check that the
// outer surfaces they read cover the volume's grid.

#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/surface_types.h"
#include "segmentation/common/volume_grid.h"

// The depth window of the inner search, in volume depth: from 10 voxels
// above the shallowest point of outerTop to 10 voxels below the deepest
// point of outerNext, both taken only over the columns (row i, entry j) of
// outerTop on or inside `disc` (the scan's ScanGeometry::innerWindow);
// clamped to [0, depth - 1]. outerNext must have at least the columns of
// outerTop. An empty outerTop gives (1990, 9) (or depth - 1 for a
// shallower volume): an empty window. Cost: one pass over the columns.
DepthWindow findInnerDepthWindow(const Surface& outerTop, const Surface& outerNext, int depth,
                                 const EnFaceCircle& disc);

// Throws std::invalid_argument, saying what the outer step delivered, unless
// there are at least two outer surfaces and the first two have `rows` rows
// of `cols` entries each. An empty first surface passes: the empty window it
// gives is refused by the depth crop with its own message.
void requireOuterSurfacesOnGrid(const SurfaceList& outer, int rows, int cols);
