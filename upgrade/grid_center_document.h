#pragma once
// Grid-centre document: the en-face point (x = A-scan, z = B-scan) on which
// a scan's analysis grid is centred.

#include <string>

#include "upgrade/document_header.h"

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
  // (-1, reported with perror) or kReadNoRoot (-2, "Error: No grid_center
  // tag"). On failure the record keeps its previous contents.
  int readVersion3(const std::string& path);

  // Replaces the whole record: `header` with its version text replaced by
  // `version`, and the centre.
  void set(const std::string& version, const DocumentHeader& header, GridCenter center);

  // Writes the record as a version-4 grid-centre document (unit "pixel",
  // `center` with `x` and `z`). Returns 0, or -1 after perror when the file
  // cannot be written.
  int writeVersion4(const std::string& path) const;

  const DocumentHeader& header() const { return header_; }
  GridCenter center() const { return center_; }
  bool loaded() const { return loaded_; }

 private:
  DocumentHeader header_;
  GridCenter center_;
  bool loaded_ = false;
};

}  // namespace upgrade
