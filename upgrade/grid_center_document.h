#pragma once
// Grid-centre document: the en-face point (x = A-scan, z = B-scan) on which
// a scan's analysis grid is centred.

#include <string>

#include <tinyxml2.h>

#include "upgrade/document_header.h"
#include "upgrade/version3_source.h"

namespace upgrade {

struct GridCenter {
  int x = -1;
  int z = -1;
};

class GridCenterDocument {
public:
  // Empty header, centre (-1, -1).
  GridCenterDocument() = default;

  // Reads a version-3 grid-centre document: the header, and `center` / `x`
  // and `y` (version 3 names the B-scan axis y) into the centre's x and z;
  // a missing coordinate gives -1. Returns kReadOk (0), kReadLoadFailed
  // (-1, reported on standard error), kReadNoRoot (-2, "Error: No
  // grid_center tag") or kReadInvalid (-3, on standard error) for a version
  // of 4.0.0 or later. On failure the record keeps its previous contents.
  int readVersion3(const std::string& path);
  // The same from a parsed source, whose name stands for the path.
  int readVersion3(const Version3Source& source);

  // Replaces the whole record: `header` with its version text replaced by
  // `version`, and the centre.
  void set(const std::string& version, const DocumentHeader& header, GridCenter center);

  // Writes the record as a version-4 grid-centre document (unit "pixel",
  // `center` with `x` and `z`). Returns 0, or -1 after a message on standard
  // error when the file cannot be written (see saveVersion4Document).
  int writeVersion4(const std::string& path) const;
  // Prints the same document into `printer`.
  void printVersion4(tinyxml2::XMLPrinter& printer) const;

  const DocumentHeader& header() const { return header_; }
  GridCenter center() const { return center_; }
  bool loaded() const { return loaded_; }

private:
  DocumentHeader header_;
  GridCenter center_;
  bool loaded_ = false;
};

}  // namespace upgrade
