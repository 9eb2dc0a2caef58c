#pragma once
// Bridges from cost volumes to the one-, three- and four-surface searches,
// used by the outer and the inner step alike.
//
// The cost volumes are packed into flat arrays (x fastest), in single
// precision for one and three surfaces and in double precision for four,
// and released as soon as they are packed: hand them over with handOver so
// that their memory is returned before the graph is built. The region costs
// are all zero. The outputs are cleared first and hold Y rows of X depths
// (in the cost volume's depth frame) only when the search succeeds; a
// failed search has printed its error and leaves every output empty. X, Y
// and Z are those of the first volume's requested region; the others are
// read on the same grid.

#include "graphsearch/surface_search.h"
#include "imageops/image_ops.h"
#include "segmentation/common/surface_types.h"

// The four surfaces of one four-surface search, shallowest first; all empty
// when the search failed.
struct FourSurfaces {
  Surface s0, s1, s2, s3;
};

void searchOneSurfaceImage(DoubleImage::Pointer cost, SmoothnessMap smoothX, SmoothnessMap smoothY, Surface& out);

// Note the order: the three x-direction maps, then the three y-direction maps.
void searchThreeSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                              SmoothnessMap smoothX0, SmoothnessMap smoothX1, SmoothnessMap smoothX2,
                              SmoothnessMap smoothY0, SmoothnessMap smoothY1, SmoothnessMap smoothY2,
                              SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                              SeparationMap maxSep12, Surface& out0, Surface& out1, Surface& out2);

// Note the order: the four x-direction maps, then the four y-direction maps.
void searchFourSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                             DoubleImage::Pointer c3, SmoothnessMap smoothX0, SmoothnessMap smoothX1,
                             SmoothnessMap smoothX2, SmoothnessMap smoothX3, SmoothnessMap smoothY0,
                             SmoothnessMap smoothY1, SmoothnessMap smoothY2, SmoothnessMap smoothY3,
                             SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                             SeparationMap maxSep12, SeparationMap minSep23, SeparationMap maxSep23,
                             Surface& out0, Surface& out1, Surface& out2, Surface& out3);
