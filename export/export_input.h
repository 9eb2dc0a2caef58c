#pragma once
// What StrativoExport exports: one surfaces document, its voxel size and the
// depth of its scan, and optionally the volume it was found in.
//
// The document is read by the report's reader (version 3 or 4), and the
// voxel size follows the report's rules: --voxel-size, else the document's
// (for Strativo's own documents the upgrade's 3.5 x 3.5 x 1.53 um). The
// scan's depth in samples is the volume's, else the document's, else
// Strativo's 1024. A volume must have the document's grid (A-scans x
// B-scans); only its header is read here (BioptigenFrames reads the
// samples a frame at a time as they are written out).
//
// Failure: ExportError, whose text is the one line the program prints.

#include <string>

#include "export/export_error.h"
#include "report/layer_document.h"
#include "report/report_run.h"

struct ExportOptions {
  std::string format;        // --to: npz, eye, nifti, csv; or --from: nifti
  bool importing = false;    // --from
  std::string surfacesPath;  // the document exported, or --like when importing
  std::string labelsPath;    // --from nifti LABELS
  std::string volumePath;    // --volume; empty: none
  std::string outPath;
  bool voxelSizeGiven = false;
  VoxelSize voxelSize;
  double discRadius = kDefaultDiscRadius;  // um, for the thickness maps
};

struct ExportInput {
  LayerDocument document;
  std::string surfacesPath;   // the document's path
  std::string documentBytes;  // the document's file as read
  std::string name;           // the document's file name without folder and ".xml"
  VoxelSize voxel;            // um
  int depth = 0;              // samples per A-scan
  std::string volumePath;     // empty: no volume
  double discRadius = kDefaultDiscRadius;
};

// Reads and checks everything `options` names before anything is written:
// the document, the voxel size, the volume's header and grid, every depth
// against the scan's depth, and an output path that is none of the inputs
// and, where it exists, a regular file. Throws ExportError.
ExportInput loadExportInput(const ExportOptions& options);
