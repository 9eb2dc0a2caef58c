#pragma once
// Bridges from cost volumes to the one- and three-surface searches.
//
// The cost volumes are packed into single-precision flat arrays (x fastest)
// and released as soon as they are packed: hand them over with handOver so
// that their memory is returned before the graph is built. The outputs are
// cleared first and hold Y rows of X depths (in the cost volume's depth
// frame) only when the search succeeds; a failed search has printed its
// error and leaves every output empty.

#include "graphsearch/surface_search.h"
#include "imageops/image_ops.h"
#include "strativo/surface_types.h"

void searchOneSurfaceImage(DoubleImage::Pointer cost, SmoothnessMap smoothX, SmoothnessMap smoothY, Surface& out);

// Note the order: the three x-direction maps, then the three y-direction maps.
void searchThreeSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                              SmoothnessMap smoothX0, SmoothnessMap smoothX1, SmoothnessMap smoothX2,
                              SmoothnessMap smoothY0, SmoothnessMap smoothY1, SmoothnessMap smoothY2,
                              SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                              SeparationMap maxSep12, Surface& out0, Surface& out1, Surface& out2);
