#pragma once
// Splines document: point sequences drawn in one plane of a scan.

#include <array>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "upgrade/document_header.h"
#include "upgrade/version3_source.h"

namespace upgrade {

// Plane codes in version-4 axes. Version 3 calls the same planes "xz",
// "yz" and "xy", because its y and z are exchanged.
enum SplinePlane {
  kSplinePlaneNA = 0,
  kSplinePlaneXY = 1,  // version 3 "xz", written "XY"
  kSplinePlaneZY = 2,  // version 3 "yz", written "ZY"
  kSplinePlaneXZ = 3,  // version 3 "xy", written "XZ"
};

struct Spline {
  int plane = kSplinePlaneXY;
  std::vector<std::array<int, 3>> points;  // x, y (depth), z (B-scan)
  bool closed = false;
};

// Plane code of a version-3 `plane` text (any case); a text not in the
// table counts as a missing plane, code 1.
int splinePlaneCodeOf(const std::string& text);

// Version-4 text of a plane code, nullptr outside the table.
const char* splinePlaneDisplayText(int code);

class SplinesDocument {
public:
  // Empty header, no splines.
  SplinesDocument() = default;

  // Reads a version-3 splines document: the header, then `spline_num`
  // splines from the root's `spline` elements in order. Each takes its
  // plane (code 1 when missing), then up to `point_num` points from its
  // `point` elements (`x`, `y`, `z`, -1 when missing, stored with y and z
  // exchanged), then `closed` ("y" true, anything else false). Splines
  // beyond the `spline` elements present keep the defaults; a spline holds
  // only the points actually present, so that no invented point is drawn.
  // Returns kReadOk (0), kReadLoadFailed (-1), kReadNoRoot (-2, "Error: No
  // splines tag") or kReadInvalid (-3, on standard error) for a version of
  // 4.0.0 or later, a negative count or one the file is too small to hold. On failure the record
  // keeps its previous contents.
  int readVersion3(const std::string& path);
  // The same from a parsed source, whose name stands for the path.
  int readVersion3(const Version3Source& source);

  // Replaces the whole record: `header` with its version text replaced by
  // `version`, and the splines.
  void set(const std::string& version, const DocumentHeader& header, std::vector<Spline> splines);

  // Writes the record as a version-4 splines document (`spline_num`, then
  // per spline `plane`, `point_num`, the points and `closed`). Returns 0, or
  // -1 after a message on standard error when the file cannot be written
  // (see saveVersion4Document).
  int writeVersion4(const std::string& path) const;
  // Prints the same document into `printer`.
  void printVersion4(tinyxml2::XMLPrinter& printer) const;

  const DocumentHeader& header() const { return header_; }
  int splineCount() const { return static_cast<int>(splines_.size()); }
  const std::vector<Spline>& splines() const { return splines_; }
  bool loaded() const { return loaded_; }

private:
  DocumentHeader header_;
  std::vector<Spline> splines_;
  bool loaded_ = false;
};

}  // namespace upgrade
