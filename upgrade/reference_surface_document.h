#pragma once
// Reference-surface document: one surface of a scan, typically the surface
// a volume is flattened to.

#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "upgrade/document_header.h"
#include "upgrade/surface_body.h"
#include "upgrade/version3_source.h"

namespace upgrade {

class ReferenceSurfaceDocument {
public:
  // Empty header, a 0 x 0 grid, type 0.
  ReferenceSurfaceDocument() = default;

  // Reads a version-3 reference-surface document: the header, the grid
  // size from `surface_size` / `x` (columns) and `y` (rows), and the first
  // `surface`: its type from the abbreviation found in its `name` (type 0
  // and "Warning: Unknown surface name = '<name>'" on standard output when
  // none is found; type 0 silently without a name), `instance` ("NA" when
  // missing) and its depths: none when it has no `bscan` rows (every depth
  // -1), else exactly `y` rows of exactly `x` depths, a `z` without text
  // -1. Returns kReadOk (0), kReadLoadFailed (-1), kReadNoRoot (-2, "Error:
  // No reference_surface tag") or kReadInvalid (-3, one line on standard
  // error) for a version of 4.0.0 or later, a negative size or one the file
  // is too small to hold, rows that do not fill the grid, or a depth that
  // is not a whole number in the range of int. On failure the record keeps
  // its previous contents. Cost: linear in the grid and file.
  int readVersion3(const std::string& path);
  // The same from a parsed source, whose name stands for the path.
  int readVersion3(const Version3Source& source);

  // Replaces the whole record: `header` with its version text replaced by
  // `version`, the grid size and the surface. The surface's depths are
  // fitted to width * height entries (missing ones -1).
  void set(const std::string& version, const DocumentHeader& header, int width, int height, SurfaceEntry surface);

  // Writes the record as a version-4 reference-surface document
  // (`surface_size` with `x` and `z`, then the `surface`). Returns 0, or -1
  // after a message on standard error when the file cannot be written.
  int writeVersion4(const std::string& path) const;
  // Prints the same document into `printer`.
  void printVersion4(tinyxml2::XMLPrinter& printer) const;

  const DocumentHeader& header() const { return header_; }
  int surfaceWidth() const { return width_; }
  int surfaceHeight() const { return height_; }
  const SurfaceEntry& surface() const { return surface_; }
  // Moves the surface out of the record, which is left with an empty one:
  // a conversion hands it on uncopied.
  SurfaceEntry releaseSurface() { return std::move(surface_); }
  // Depth at row r (B-scan), column k (A-scan); the caller keeps r and k
  // inside the grid.
  int depthAt(int r, int k) const { return surface_.depths[static_cast<std::size_t>(r) * width_ + k]; }
  bool loaded() const { return loaded_; }

private:
  DocumentHeader header_;
  int width_ = 0;
  int height_ = 0;
  SurfaceEntry surface_;
  bool loaded_ = false;
};

}  // namespace upgrade
