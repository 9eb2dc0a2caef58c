#pragma once
// One surface of a surface document (its type, instance and depth grid),
// and the reading and writing of its element, shared by the reference-
// surface and the surfaces documents.

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "upgrade/version3_source.h"

namespace upgrade {

// A surface on a grid of `height` rows (B-scans) of `width` columns
// (A-scans). `depths` holds row r, column k at r * width + k; -1 marks a
// column whose depth is unknown.
struct SurfaceEntry {
  int type = 0;  // index into the surface type table
  std::string instance = "NA";
  std::vector<int> depths;
};

// A surface of the given grid with type 0, instance "NA" and every depth -1.
SurfaceEntry makeUnknownSurface(int width, int height);

// How the rows of a surface must fill its grid.
enum class RowFit {
  // The grid is the document's `surface_size`: a surface holds no rows or
  // exactly `height` rows of exactly `width` depths.
  kExact,
  // The grid is the largest extent of Strativo's own rows (its documents
  // announce none): shorter rows and fewer rows leave -1 behind them.
  kWithinGrid,
};

// Reads the depths of a version-3 `surface` element, captured by `source`,
// into `depths` (sized height * width, every entry -1): row r takes the `z`
// depths of the surface's r-th `bscan`; a `z` without text stays -1.
// Returns the reason to refuse the document, naming the surface by `label`
// ("surface 2"), the B-scan and the A-scan (both counted from 0), when the
// rows do not fit the grid as `fit` asks or a depth is not a whole number
// in the range of int; empty otherwise.
std::string readVersion3Depths(const Version3Source& source, const tinyxml2::XMLElement* surface, int width, int height,
                               RowFit fit, const std::string& label, std::vector<int>& depths);

// The text of a version-3 surface's `name` element: returns
// false when the surface has no name (missing or without text), else stores
// the text in `name`.
bool readSurfaceName(const tinyxml2::XMLElement* surface, std::string& name);

// Prints "Warning: Unknown surface name = '<name>'" on standard output and
// flushes.
void warnUnknownSurfaceName(const std::string& name);

// Prints a version-4 `surface` element: `label` (the type's label code),
// `name` (the type's name), `instance`, then per row a `bscan` holding per
// column a `y` with the depth ("%d"); depths beyond `surface.depths` are
// printed -1.
void printVersion4Surface(tinyxml2::XMLPrinter& printer, const SurfaceEntry& surface, int width, int height);

// Brings `depths` to exactly width * height entries, missing ones -1, so
// that a record never indexes outside its grid.
void fitDepths(std::vector<int>& depths, int width, int height);

}  // namespace upgrade
