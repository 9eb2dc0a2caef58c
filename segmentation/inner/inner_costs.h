#pragma once
// Cost volumes of the inner-surface search. Surface 0 (the anchor) is held on
// the top outer surface; surfaces 1 to 3 are drawn to depth edges of the
// window, kept between the top and the second outer surface, and at the fine
// stage pulled towards the coarse result.

#include <array>

#include "imageops/image_ops.h"
#include "segmentation/common/surface_types.h"

using FourCostVolumes = std::array<DoubleImage::Pointer, 4>;

// A new volume with the same largest possible region, spacing and voxels.
DoubleImage::Pointer duplicateImage(DoubleImage::Pointer image);

// Multiplies every voxel by factor, in place.
void scaleImage(DoubleImage::Pointer image, double factor);

// Coarse stage: halfWindow is the depth window shrunk by 2; windowTop is the
// window's first depth in the volume; outerTop and outerNext are the first
// two outer surfaces at full resolution (volume depth).
FourCostVolumes makeCoarseInnerCosts(DoubleImage::Pointer halfWindow, int windowTop, const Surface& outerTop,
                                     const Surface& outerNext);

// Fine stage: window at full resolution; coarse1..3 are the smoothed coarse
// inner surfaces (half-resolution window depths).
FourCostVolumes makeFineInnerCosts(DoubleImage::Pointer window, int windowTop, const Surface& outerTop,
                                   const Surface& outerNext, const Surface& coarse1, const Surface& coarse2,
                                   const Surface& coarse3);
