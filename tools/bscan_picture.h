#pragma once
// One B-scan of a volume as a PNG picture, with surfaces drawn over it, so
// that a person can look at a segmentation or at a synthetic volume.

#include <string>
#include <vector>

#include "octvolume/bioptigen_reader.h"
#include "segmentation/common/surface_types.h"

// Surfaces to draw, all in one colour.
struct PictureOverlay {
  SurfaceList surfaces;  // rows per B-scan, depths per A-scan (rows may be missing)
  unsigned char rgb[3];
};

struct PictureOptions {
  int bscan = 0;        // which B-scan (y)
  int depthBegin = 0;   // first depth shown
  int depthEnd = -1;    // one past the last depth shown; -1: the whole A-scan
  int columnStep = 1;   // draw the surfaces on every n-th A-scan only (dotted, so the anatomy shows)
  int columnBegin = 0;  // first A-scan shown
  int columnEnd = -1;   // one past the last A-scan shown; -1: every A-scan
  int zoom = 1;         // each voxel becomes zoom x zoom pixels
};

// Writes B-scan `options.bscan` of `volume` (system convention: x = A-scan,
// y = B-scan, z = depth) as an 8-bit RGB PNG, A-scans across, depth down,
// optionally cropped and enlarged. Grey levels stretch the B-scan's own values between
// their 10th and 99.9th percentile (the noise floor dark, the brightest
// speckle white), as a viewer's automatic window would.
// Overlays are drawn in order, one pixel per surface and A-scan; where two
// overlays mark the same pixel it turns yellow. Returns false with a
// one-line reason in `error` for a B-scan or a range outside the volume
// or a file that cannot be written. Cost: two passes over the B-scan.
bool writeBScanPicture(const UIntImage* volume, const PictureOptions& options,
                       const std::vector<PictureOverlay>& overlays, const std::string& path, std::string* error);
