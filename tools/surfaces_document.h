#pragma once
// Reading a surfaces document (the version-3 form Strativo writes and the
// generator's truth files share) into memory, for the scorer and the
// pictures.

#include <string>
#include <utility>
#include <vector>

#include "segmentation/common/surface_types.h"

struct SurfacesDocument {
  // One entry per `surface` element, in file order: its label (the text of
  // `label`, 0 when missing or not a number) and its depths, one row per
  // `bscan`, one value per `z`. Rows keep the length the file gives them.
  std::vector<std::pair<int, Surface>> surfaces;
  // The (x, y) of every `ascan` of `undefined_region`; empty when the
  // document has none.
  std::vector<std::pair<int, int>> undefinedColumns;

  // The surface labelled `label`, or nullptr.
  const Surface* find(int label) const;
};

// Reads the document at `path`. Elements other than the ones above are
// ignored. Returns false with a one-line reason in `error` when the file
// cannot be read or parsed, has no `surfaces` root, or holds a `z`, `x` or
// `y` that is not a whole number. Cost: the whole document in memory at
// once while it is parsed (about 20 bytes per element).
bool readSurfacesDocument(const std::string& path, SurfacesDocument* document, std::string* error);
