#pragma once
// Bridge from four cost volumes to the four-surface search, with an all-zero
// region cost. Same contract as the adapters of segmentation/outer: volumes
// are packed (double precision) and released as soon as they are packed,
// outputs are cleared first and filled with Y rows of X depths only on
// success.

#include "graphsearch/surface_search.h"
#include "imageops/image_ops.h"
#include "strativo/surface_types.h"

// Note the order: the four x-direction maps, then the four y-direction maps.
void searchFourSurfaceImages(DoubleImage::Pointer c0, DoubleImage::Pointer c1, DoubleImage::Pointer c2,
                             DoubleImage::Pointer c3, SmoothnessMap smoothX0, SmoothnessMap smoothX1,
                             SmoothnessMap smoothX2, SmoothnessMap smoothX3, SmoothnessMap smoothY0,
                             SmoothnessMap smoothY1, SmoothnessMap smoothY2, SmoothnessMap smoothY3,
                             SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                             SeparationMap maxSep12, SeparationMap minSep23, SeparationMap maxSep23,
                             Surface& out0, Surface& out1, Surface& out2, Surface& out3);
