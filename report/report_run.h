#pragma once
// One run of StrativoReport: a surfaces document (and optionally its volume)
// in, a report folder out.
//
// The run reads the document, measures every layer, reviews the
// segmentation, reads the volume if one is given, draws the pictures and
// writes them with the tables and the page into the output folder in one
// go (output_folder.h). Every input is checked before anything is written:
// an unreadable or malformed document, fewer than two surfaces, an output
// folder that cannot be written, a volume that cannot be read or whose grid
// differs from the document's, a voxel size outside the plausible range, a
// depth below -1 or beyond the scan's depth (the lesser of the document's
// and the volume's; Strativo's 1024 samples when neither gives one), a
// nerve-head disc that leaves no valid area.
//
// Files written into the output folder:
//   report.html             the page: review flags, maps, profile, B-scans, sector table
//   thickness.csv           the sector table
//   profile.csv             the profile
//   qc.csv                  the review checks
//   map_<layer>.png         one thickness map per layer
//   profile.png             the profile picture
//   bscan_1.png..bscan_5.png  with a volume: B-scans in order of their number, bscan_3 through the centre
//
// Cost: for a 400 x 400 document of eight surfaces about half a second and
// some 30 MB at the peak: the document is streamed (layer_document.h), so
// memory holds its depths and the layers' maps, 4 bytes each per column,
// not the file. A 400 x 400 x 1024 volume adds its read time and 4 bytes
// per voxel.

#include <iosfwd>
#include <string>

#include "report/layer_document.h"

// Radius of the nerve-head disc left out of every figure: the mouse optic
// nerve head (some 120 um in radius) with the rim where the layers bend
// into it.
constexpr double kDefaultDiscRadius = 250;

// The voxel sizes a report accepts, in um per voxel along each axis: from
// a hundredth of a micrometre to a millimetre, far beyond any OCT scan's
// either way, so that thickness and distances stay finite numbers.
constexpr double kLeastVoxelMicrons = 0.01;
constexpr double kMostVoxelMicrons = 1000;

// True for a voxel size within that range (false for NaN).
bool isPlausibleVoxelSize(double microns);

struct ReportOptions {
  std::string surfacesPath;
  std::string outputFolder;
  std::string volumePath;       // empty: from the surfaces alone
  std::string name;             // empty: the document's file name without folder and ".xml"
  bool voxelSizeGiven = false;  // voxelSize overrides the document's
  VoxelSize voxelSize;
  double discRadius = kDefaultDiscRadius;
};

// The voxel size of a report or a review: `given` when the user gave one
// (source "--voxel-size"), else the document's (source "the document", or
// the description the upgrade gives Strativo's scans). Returns false with one
// line in `error`, naming `surfacesPath`, when the document gives none or
// one outside the plausible range.
bool chooseVoxelSize(const std::string& surfacesPath, const VoxelSize* given, const LayerDocument& document,
                     VoxelSize* voxel, std::string* source, std::string* error);

// Makes the report. Progress lines go to `progress`. Returns false with one
// line in `error` (and OUTDIR as it was) when the report cannot be made.
bool makeReport(const ReportOptions& options, std::ostream& progress, std::string* error);

// The name of the volume in the tables: `options.name`, else the
// document's file name without its folder and its ".xml" extension.
std::string reportVolumeName(const ReportOptions& options);

// `path` without a trailing ".xml" (as it is when it has none): the stem
// a document's companions and its volume's name are made from.
std::string withoutXmlExtension(const std::string& path);

// `path` as the commands a page names give it: absolute, so that a command
// runs from any folder (and never starts with '-', which a program would
// take for an option), without "." components. As given when the working
// folder is gone.
std::string absolutePathText(const std::string& path);
