#pragma once
// The outer-surface step: the top surface of the retina and the four
// surfaces of the outer band, found coarse to fine in the working volume.

#include "imageops/image_ops.h"
#include "segmentation/common/pinned_depths.h"
#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/surface_types.h"
#include "segmentation/outer/outer_anatomy.h"
#include "segmentation/outer/outer_separations.h"

// How the outer band chooses the separations between its surfaces.
enum class OuterBandMode {
  Default,   // the fixed separations of OuterSeparations' defaults
  Adaptive,  // derived from the eye's anatomy, measured below the top surface
};

struct OuterStepOptions {
  OuterBandMode band = OuterBandMode::Default;
  // A search again under the user's pins: `pins`, and `found`, the five
  // outer surfaces the searches found without them (top first), which the
  // steps the pins leave as they were keep. Both or neither.
  const SurfacePins* pins = nullptr;
  const SurfaceList* found = nullptr;
};

// What the outer band assumed: the mode, and in the adaptive mode the
// anatomy measured and the separations derived from it (the fixed
// separations and an empty anatomy by default).
struct OuterBandChoice {
  OuterBandMode mode = OuterBandMode::Default;
  OuterAnatomy anatomy;
  OuterSeparations separations;
};

// The five outer surfaces of `image` (the smoothed scan rescaled to [0, 1]),
// top surface first, then the band surfaces shallowest first, in volume
// depth. Prints its opening line on standard output. The volume is only
// read. Throws std::runtime_error when the volume's en-face sizes are not
// multiples of 4 or a search fails, naming the step. Cost: a few searches
// of graphs up to about 4 nodes a voxel of the band's depth range.
//
// In the adaptive mode the top surface is found first under a permissive
// level-8 gap to the band, the anatomy is measured below it
// (estimateOuterAnatomy), the level-8 search runs again with the
// separations derived from it (deriveSeparations), and so does every band
// stage; the estimates and separations are printed on standard output, in
// one block, after the band search. With `choice`, what the band assumed
// is stored there.
SurfaceList findOuterSurfaces(const DoubleImage::Pointer& image, const ScanGeometry& geometry,
                              const OuterStepOptions& options = OuterStepOptions(), OuterBandChoice* choice = nullptr);

// The four outer-band surfaces (volume depth) inside the depth range
// [bandTop, bandBottom] of `image`, guided by `guide` (a surface of the
// volume shrunk by 8, in that grid's depth units). findOuterSurfaces calls
// it with the band it located, and with the separations of its mode.
//
// With `pins`, every stage holds the user's pins on the band at its level.
SurfaceList findOuterBand(const DoubleImage::Pointer& image, const ScanGeometry& geometry, int bandTop, int bandBottom,
                          Surface guide, const OuterSeparations& separations = OuterSeparations(),
                          const SurfacePins* pins = nullptr);
