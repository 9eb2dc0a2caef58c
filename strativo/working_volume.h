#pragma once
// The volume the segmentation works on, made from the scan as read: the
// samples in doubles, smoothed as the scan's width asks (anisotropic
// diffusion for scans 1000 A-scans wide, else the mean of each B-scan and
// its two neighbours), rescaled to [0, 1]. The Strativo run segments it,
// and the tools that measure what the segmentation sees start from it.

#include "imageops/image_ops.h"
#include "octvolume/bioptigen_reader.h"

// The caller's pointer is released. Cost: some 8 bytes a voxel, twice, at
// the peak, and the smoothing's time (the diffusion's three iterations are
// the longest).
DoubleImage::Pointer workingVolume(UIntImage::Pointer volume);
