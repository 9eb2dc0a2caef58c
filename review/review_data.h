#pragma once
// What StrativoReview shows: one volume and the surfaces document drawn over
// it, both read once at the start (the document's bytes kept, so that a
// correction changes only its own depths) and never written.
//
// The volume is kept as read, 4 bytes a sample (a 400 x 400 x 1024 scan
// takes 655 MB): the review checks look for edges in its samples, as the
// report's do. A B-scan is turned into 8-bit grey levels when it is asked
// for, through one window fixed for the whole volume (the 1st to 99.9th
// percentile of a sample of voxels of 32 B-scans spread through it, read
// before the page is served), so that a B-scan keeps its brightness as the
// reviewer moves through the volume. Until the whole volume is read, and
// while a re-segmentation holds it, a B-scan is read from the file on its
// own.
//
// The document's grid must be the volume's (A-scans x B-scans), and its
// depths must fit the volume's samples per A-scan. The voxel size follows
// StrativoReport's rules: --voxel-size, else the document's (for
// Strativo's own documents the upgrade's 3.5 x 3.5 x 1.53 um).

#include <string>
#include <vector>

#include "octvolume/bioptigen_reader.h"
#include "report/layer_document.h"
#include "report/report_run.h"
#include "report/volume_samples.h"

struct ReviewOptions {
  std::string volumePath;
  std::string surfacesPath;
  std::string outPath;          // where corrected surfaces go; empty: reviewedDocumentPath(surfacesPath)
  int port = 0;                 // 0: the system picks a free one
  bool voxelSizeGiven = false;  // voxelSize overrides the document's
  VoxelSize voxelSize;
  double discRadius = kDefaultDiscRadius;  // um
  bool restart = false;                    // start a fresh review even where one is saved at the output
};

// The samples shown as grey 0 and 255.
struct GreyWindow {
  unsigned low = 0, high = 1;
};

// The volume's samples.
struct ReviewVolume {
  UIntImage::Pointer image;
  VolumeSamples samples;  // a view of `image`
};

struct ReviewData {
  int ascans = 0, bscans = 0, depth = 0;  // the volume's, from its header
  VoxelSize voxelSize;                    // um
  double discRadius = kDefaultDiscRadius;
  std::string documentBytes;  // the document's file as read
  LayerDocument document;
  GreyWindow window;
  ReviewVolume volume;  // empty until loadReviewVolume
};

// Reads the document of `options` and the volume's header into `data`, and
// chooses the grey window: all that can be refused. Fails with one line in
// `error` for an unreadable volume or document, grids that differ, a depth
// the volume cannot hold, or no usable voxel size. Cost: the document's
// read; the header and 32 B-scans of the volume.
bool loadReviewDocument(const ReviewOptions& options, ReviewData* data, std::string* error);

// Reads the volume's samples. Fails with one line in `error` when the file
// cannot be read. Cost: the volume's read (about a second for 400 x 400 x
// 1024).
bool loadReviewVolume(const ReviewOptions& options, ReviewVolume* volume, std::string* error);

// Both of the above.
bool loadReviewData(const ReviewOptions& options, ReviewData* data, std::string* error);

// B-scan `bscan` as 8-bit grey levels through `window`, depth rows of
// A-scans bytes, top row first. 0 <= bscan < B-scans. Cost: one pass over
// the B-scan.
std::string bscanGreyBytes(const ReviewVolume& volume, const GreyWindow& window, int bscan);

// The same, read from the volume's file. Throws VolumeReadError. Cost: the
// B-scan's bytes read.
std::string bscanGreyBytesFromFile(const std::string& volumePath, const GreyWindow& window, int bscan);

// The mean of every A-scan through the grey window, B-scans rows of
// A-scans bytes. Cost: one pass over the volume.
std::string enfaceProjectionBytes(const ReviewVolume& volume, const GreyWindow& window);
