#pragma once
// The inner-surface step: the three surfaces between the top outer surface
// and the first band surface, at half and then at full resolution.

#include "imageops/image_ops.h"
#include "segmentation/common/pinned_depths.h"
#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/surface_types.h"

// The three inner surfaces of `image` in volume depth, shallowest first,
// searched between outer[0] and outer[1] (the first two outer surfaces,
// on the volume's grid). Prints its opening line on standard output.
// `image` is released as soon as the depth window is cropped from it: hand
// it over (handOver) so that its memory goes before the largest graph of
// the run is built. Throws std::runtime_error when the outer surfaces are
// not on the volume's grid or a search fails, naming the step.
//
// With `pins`, both searches hold the user's pins on the inner surfaces
// (pinned_depths.h); a pin above outer[0] or below outer[1] in its column,
// or pins the full-resolution limits cannot all hold, throw PinsCannotHold.
SurfaceList findInnerSurfaces(DoubleImage::Pointer image, const ScanGeometry& geometry, const SurfaceList& outer,
                              const SurfacePins* pins = nullptr);

// Moves the entries of `inner` (shallowest first, volume depth) that cross
// so that, in every column, top <= inner[0] <= inner[1] <= ... <= bottom:
// first each surface down to the one above it (from `top`), then each up to
// the one below it (from `bottom`), so that the band's top, found on the
// stronger edges, wins over the smoothed inner surfaces. The searches only
// penalise a surface below `bottom`, and the smoothing along B-scans that
// follows can carry a surface across a dip of it. A negative depth (no
// surface in that column) bounds nothing and is left as it is. With
// `within`, only the columns strictly inside that circle are moved: a scan
// 400 A-scans wide is written with the columns on and outside its field of
// view marked undefined, and those keep the searches' depths.
void keepInnerSurfacesInOrder(SurfaceList& inner, const Surface& top, const Surface& bottom,
                              const EnFaceCircle* within = nullptr);
