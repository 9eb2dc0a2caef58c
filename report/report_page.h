#pragma once
// The report's text files: the three tidy tables (thickness.csv,
// profile.csv, qc.csv) and report.html, one self-contained page with every
// picture embedded as a data URI, no scripts and no outside references, so
// that it opens offline in any browser and can be mailed as one file.
//
// Tables are comma-separated with a header row; numbers in micrometres or
// percent with two decimals; a text holding a comma, a quote or a line end
// is quoted, and a text beginning with =, +, -, @, a tab or a carriage
// return gets a leading single quote, so that a spreadsheet does not run it
// as a formula. Every text from the input (file and volume names, surface
// names) reaches the tables and the page as valid UTF-8: bytes that are
// not are replaced by U+FFFD. Cost: linear in what they hold. Nothing here
// fails.

#include <string>
#include <vector>

#include "report/field_sectors.h"
#include "report/layer_thickness.h"
#include "report/review_flags.h"

struct LayerResult {
  Layer layer;
  std::vector<ThicknessStats> sectors;  // in the order of reportSectors()
  std::vector<ProfileBin> profile;
};

// A picture of the report: its file name in OUTDIR, a caption, its PNG bytes.
struct Picture {
  std::string file;
  std::string caption;
  std::string png;
};

// Columns: volume, layer, sector, columns, mean_um, sd_um, min_um, max_um;
// one row per layer and sector. A sector without columns has NA statistics.
std::string thicknessCsv(const std::string& volume, const std::vector<LayerResult>& layers);

// Columns: volume, layer, direction, from_um, to_um, columns, mean_um.
std::string profileCsv(const std::string& volume, const std::vector<LayerResult>& layers);

// Columns: volume, check, value, threshold, flagged (yes / no), reason.
std::string qcCsv(const std::string& volume, const std::vector<ReviewFlag>& flags);

struct ReportPage {
  std::string volume;              // the name in the tables
  std::vector<std::string> facts;  // "label: text" lines describing the input and geometry
  std::vector<ReviewFlag> flags;
  std::vector<LayerResult> layers;
  std::vector<Picture> maps;
  Picture profile;
  std::vector<Picture> overlays;  // empty without a volume
  // The files the review of these surfaces opens, as the page names them in
  // its review command: absolute, so that the command runs from any folder.
  std::string reviewVolumePath;  // empty without a volume: the page shows a placeholder
  std::string reviewSurfacesPath;
  // What the page opens with, under its title (review_flags.h).
  BandAdvice bandAdvice = BandAdvice::none;
};

std::string reportHtml(const ReportPage& page);

// The command that segments the volume again with the adaptive outer band
// into the surfaces document, each path one word of a POSIX shell; an
// empty `volumePath` gives the placeholder VOLUME.OCT.
std::string adaptiveBandCommand(const std::string& volumePath, const std::string& surfacesPath);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD.
std::string validUtf8(const std::string& text);

// A text cell of a table: valid UTF-8, and a leading quote before a first
// character that a spreadsheet would take for the start of a formula.
// Numbers are written as they are.
std::string textCell(const std::string& text);

// One line of a table: the fields joined by commas, each quoted where it
// holds a comma, a quote or a line end.
std::string csvRow(const std::vector<std::string>& fields);

// Standard base64 of `bytes` (RFC 4648 alphabet, '=' padding).
std::string base64(const std::string& bytes);
