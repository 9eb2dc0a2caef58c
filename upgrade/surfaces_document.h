#pragma once
// Surfaces document: the layer surfaces found in one scan, with the mask of
// the columns that lie outside the scanned area. Strativo's result files
// are surfaces documents of version 3 without a version element; reading
// one completes it with the description of Strativo's scans.

#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "upgrade/document_header.h"
#include "upgrade/surface_body.h"
#include "upgrade/version3_source.h"

namespace upgrade {

class SurfacesDocument {
public:
  // Empty header, a 0 x 0 grid, no surfaces.
  SurfacesDocument() = default;

  // Reads a version-3 surfaces document:
  // - the header; a document of version number 0 (no `version`, as in
  //   Strativo's files) is completed: with an `executable` it names
  //   Strativo 1.0 and its authors and institute, and the scan becomes
  //   Strativo's Bioptigen ONH scan of 400 x 1024 x 400 voxels with a
  //   400 x 400 grid of 8 surfaces. Such a document announces no grid: when
  //   its elements hold depths on another one (the number of `surface`
  //   elements, the most `bscan` rows of any, the most `z` of any row), the
  //   grid and the scan's A-scans and B-scans are taken from them (the
  //   depth stays 1024);
  // - voxel sizes given with `unit` "um" are converted to millimetres;
  // - `surface_num` surfaces of `surface_size` (or the grid of version 0)
  //   from the root's `surface` elements in order. A named surface takes
  //   the first type whose abbreviation occurs in its name or whose
  //   version-3 number equals it, but a matched surface at positions 0 to 7
  //   takes Strativo's type of that position; an unmatched name gives type
  //   0 and "Warning: Unknown surface name = '<name>'" on standard output.
  //   Surfaces and depths the document lacks stay type 0, "NA" and -1;
  // - the columns listed in `undefined_region` (an `ascan` outside the grid
  //   is ignored).
  // Returns kReadOk (0), kReadLoadFailed (-1), kReadNoRoot (-2, "Error: No
  // surfaces tag") or kReadInvalid (-3, one line on standard error naming
  // the path) for a document that must not be converted: a version of 4.0.0
  // or later, negative counts, a grid the file is too small to hold, a
  // surface whose rows do not fill `surface_size` exactly (a surface
  // without rows is one without depths; Strativo's documents only need
  // to fit their grid), or a depth that is not a whole number in the
  // range of int. On failure the record keeps its previous contents. The
  // usual 400 x 400 grid of 8 surfaces of version 0 is read whatever the
  // file's size. Cost: linear in the grid and file.
  int readVersion3(const std::string& path);
  // The same from a parsed source, whose name stands for the path.
  int readVersion3(const Version3Source& source);

  // Replaces the whole record: `header` with its version text replaced by
  // `version`, the grid size, the surfaces (depths fitted to width * height
  // entries, missing ones -1) and the undefined mask (height * width flags,
  // row-major, missing ones clear). Bodies passed as temporaries are moved
  // in rather than copied.
  void set(const std::string& version, const DocumentHeader& header, int width, int height,
           std::vector<SurfaceEntry> surfaces, std::vector<unsigned char> undefinedMask);

  // Writes the record as a version-4 surfaces document: `surface_size`,
  // `surface_num`, one `surface` per surface, and `undefined_region` (always
  // present) with an `ascan` (`x` column, `z` row) per set flag, row by
  // row. Returns 0, or -1 after a message on standard error when the file
  // cannot be written (see saveVersion4Document).
  int writeVersion4(const std::string& path) const;
  // Prints the same document into `printer`.
  void printVersion4(tinyxml2::XMLPrinter& printer) const;

  const DocumentHeader& header() const { return header_; }
  // The version number of the last successful read (0 for Strativo's files).
  long long versionNumber() const { return versionNumber_; }
  int surfaceWidth() const { return width_; }
  int surfaceHeight() const { return height_; }
  int surfaceCount() const { return static_cast<int>(surfaces_.size()); }
  const std::vector<SurfaceEntry>& surfaces() const { return surfaces_; }
  const std::vector<unsigned char>& undefinedMask() const { return undefinedMask_; }
  // Move the surfaces or the mask out of the record, which is left without
  // them (its grid size unchanged): a conversion hands them on uncopied.
  std::vector<SurfaceEntry> releaseSurfaces() { return std::move(surfaces_); }
  std::vector<unsigned char> releaseUndefinedMask() { return std::move(undefinedMask_); }
  // Depth of surface s at row r (B-scan), column k (A-scan), and whether
  // column (r, k) is undefined; the caller keeps s, r and k in range.
  int depthAt(int s, int r, int k) const { return surfaces_[s].depths[static_cast<std::size_t>(r) * width_ + k]; }
  bool isUndefined(int r, int k) const { return undefinedMask_[static_cast<std::size_t>(r) * width_ + k] != 0; }
  bool loaded() const { return loaded_; }

private:
  DocumentHeader header_;
  long long versionNumber_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<SurfaceEntry> surfaces_;
  std::vector<unsigned char> undefinedMask_;
  bool loaded_ = false;

  void printBody(tinyxml2::XMLPrinter& printer) const;
};

}  // namespace upgrade
