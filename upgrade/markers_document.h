#pragma once
// Markers document: labelled points of a scan.

#include <array>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "upgrade/document_header.h"
#include "upgrade/version3_source.h"

namespace upgrade {

struct Marker {
  std::string label = "NA";
  std::array<int, 3> position{{-1, -1, -1}};  // x, y (depth), z (B-scan)
};

class MarkersDocument {
public:
  // Empty header, no markers.
  MarkersDocument() = default;

  // Reads a version-3 markers document: the header, then `marker_num`
  // markers from the root's `marker` elements in order, each with `label`
  // ("NA" when missing) and `x`, `y`, `z` (-1 when missing) stored with y
  // and z exchanged. When fewer `marker` elements exist than announced, the
  // remaining markers keep those defaults. Returns kReadOk (0),
  // kReadLoadFailed (-1), kReadNoRoot (-2, "Error: No markers tag") or
  // kReadInvalid (-3, on standard error) for a version of 4.0.0 or later,
  // a negative `marker_num` or one the file is too small to hold. On failure the record keeps its
  // previous contents.
  int readVersion3(const std::string& path);
  // The same from a parsed source, whose name stands for the path.
  int readVersion3(const Version3Source& source);

  // Replaces the whole record: `header` with its version text replaced by
  // `version`, and the markers.
  void set(const std::string& version, const DocumentHeader& header, std::vector<Marker> markers);

  // Writes the record as a version-4 markers document (`marker_num`, then
  // one `marker` with `label`, `x`, `y`, `z` per marker). Returns 0, or -1
  // after a message on standard error when the file cannot be written.
  int writeVersion4(const std::string& path) const;
  // Prints the same document into `printer`.
  void printVersion4(tinyxml2::XMLPrinter& printer) const;

  const DocumentHeader& header() const { return header_; }
  int markerCount() const { return static_cast<int>(markers_.size()); }
  const std::vector<Marker>& markers() const { return markers_; }
  bool loaded() const { return loaded_; }

private:
  DocumentHeader header_;
  std::vector<Marker> markers_;
  bool loaded_ = false;
};

}  // namespace upgrade
