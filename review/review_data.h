#pragma once
// What StrativoReview shows: one volume as 8-bit grey levels and the
// surfaces document drawn over it, both read once at the start and never
// written.
//
// The grey levels come from one window fixed for the whole volume (its 1st
// to 99.9th percentile, from a sample of voxels), so that a B-scan keeps
// its brightness as the reviewer moves through the volume. Only the 8-bit
// volume is kept: a 400 x 400 x 1024 scan takes 164 MB instead of the
// reader's 655 MB.
//
// The document's grid must be the volume's (A-scans x B-scans), and its
// depths must fit the volume's samples per A-scan. The voxel size follows
// StrativoReport's rules: --voxel-size, else the document's (for
// Strativo's own documents the upgrade's 3.5 x 3.5 x 1.53 um).

#include <string>
#include <vector>

#include "report/layer_document.h"
#include "report/report_run.h"

struct ReviewOptions {
  std::string volumePath;
  std::string surfacesPath;
  std::string outPath;          // where corrected surfaces go; empty: none given
  int port = 0;                 // 0: the system picks a free one
  bool voxelSizeGiven = false;  // voxelSize overrides the document's
  VoxelSize voxelSize;
  double discRadius = kDefaultDiscRadius;  // um
};

struct ReviewData {
  int ascans = 0, bscans = 0, depth = 0;
  VoxelSize voxelSize;  // um
  double discRadius = kDefaultDiscRadius;
  LayerDocument document;
  unsigned windowLow = 0, windowHigh = 1;  // samples at grey 0 and 255
  std::vector<unsigned char> grey;         // (x, y, z) at x + ascans * (y + bscans * z)
};

// Reads the volume and the document of `options` into `data`. Fails with
// one line in `error` for an unreadable volume or document, grids that
// differ, a depth the volume cannot hold, or no usable voxel size. Cost:
// the volume's read plus one pass over its voxels.
bool loadReviewData(const ReviewOptions& options, ReviewData* data, std::string* error);

// B-scan `bscan` as 8-bit grey levels, `depth` rows of `ascans` bytes, top
// row first. 0 <= bscan < bscans.
std::string bscanGreyBytes(const ReviewData& data, int bscan);

// {"ascans":..,"bscans":..,"depth":..,"voxelSizeUm":{"x":..,"y":..,"z":..},
//  "discRadiusUm":..,"version":3|4,"surfaces":["ILM",...]}
std::string infoJson(const ReviewData& data);

// {"bscan":y,"surfaces":[{"name":"ILM","depths":[z or null, ...]}, ...]},
// one depth per A-scan; null where the document gives none and on the
// columns of its undefined region. 0 <= bscan < bscans.
std::string surfacesJson(const ReviewData& data, int bscan);
