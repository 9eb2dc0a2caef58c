#pragma once
// The outer-surface step: the top surface of the retina and the four
// surfaces of the outer band, found coarse to fine in the working volume.

#include "imageops/image_ops.h"
#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/surface_types.h"

// The five outer surfaces of `image` (the smoothed scan rescaled to [0, 1]),
// top surface first, then the band surfaces shallowest first, in volume
// depth. Prints its opening line on standard output. The volume is only
// read. Throws std::runtime_error when the volume's en-face sizes are not
// multiples of 4 or a search fails, naming the step. Cost: a few searches
// of graphs up to about 4 nodes a voxel of the band's depth range.
SurfaceList findOuterSurfaces(const DoubleImage::Pointer& image, const ScanGeometry& geometry);

// The four outer-band surfaces (volume depth) inside the depth range
// [bandTop, bandBottom] of `image`, guided by `guide` (a surface of the
// volume shrunk by 8, in that grid's depth units). findOuterSurfaces calls
// it with the band it located.
SurfaceList findOuterBand(const DoubleImage::Pointer& image, const ScanGeometry& geometry, int bandTop, int bandBottom,
                          Surface guide);
