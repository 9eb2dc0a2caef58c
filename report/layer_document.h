#pragma once
// A surfaces document as the report sees it: a grid of columns, the depth of
// every surface at every column, the columns the document declares
// undefined, and the voxel size in micrometres.
//
// Two forms are read, told apart by the document's `version`:
// - version 3, as Strativo writes it (no `version`, surfaces named "1" to
//   "8", `bscan` rows of `z` depths, `undefined_region` of `ascan` x/y), or
//   any version-3 document of that shape. Strativo's own documents carry no
//   voxel size; they get the one the upgrade gives Strativo's scans.
// - version 4, as StrativoUp writes it (`surface_size` x/z, `bscan` rows of
//   `y` depths, `undefined_region` of `ascan` x/z, voxel size in mm).
// Surface types come from the upgrade's table: a version-3 name by its
// version-3 number or abbreviation (positions 0 to 7 of a matched name take
// Strativo's types, as the upgrade does), a version-4 surface by its label
// code, else by its name's abbreviation. The scan's depth in samples per
// A-scan, where the document gives it, is `scan_characteristics`/`size`/`z`
// in version 3 and its `y` in version 4 (the axes of version 4 put depth
// in y).
//
// Cost: one streaming pass over the file (no tree of it is built), 4 bytes
// per depth. Failure: one line in `error`, nothing else.

#include <cstddef>
#include <string>
#include <vector>

// Micrometres per voxel: x across the A-scans of a B-scan, y between
// B-scans, z in depth.
struct VoxelSize {
  double x = 0, y = 0, z = 0;
};

// The voxel size the upgrade gives Strativo's scans: 3.5 um across A-scans
// and B-scans, 1.53 um in depth.
constexpr VoxelSize kStrativoVoxelSize{3.5, 3.5, 1.53};

// Samples per A-scan of Strativo's scans: the depth of a document that
// gives none.
constexpr int kStrativoScanDepth = 1024;

// The depth that marks a column where a surface has none; every other
// depth lies from 0 to the scan's depth - 1.
constexpr int kMissingDepth = -1;

struct DocumentSurface {
  std::string name;         // the type's abbreviation ("ILM", "IS/OSJ"), or the document's own name
  bool knownType = false;   // the name is one of the surface type table's
  std::vector<int> depths;  // y * width + x; kMissingDepth where the document gives none
};

struct LayerDocument {
  int formVersion = 0;            // 3 or 4
  int width = 0;                  // columns per row: A-scans per B-scan
  int height = 0;                 // rows: B-scans
  VoxelSize voxelSize;            // all zero when the document gives none
  int scanDepth = 0;              // samples per A-scan of scan_characteristics/size; 0 when the document gives none
  bool strativoDefaults = false;  // voxelSize is kStrativoVoxelSize because the document is Strativo's own
  std::vector<DocumentSurface> surfaces;  // in document order, shallowest first
  std::vector<unsigned char> undefined;   // y * width + x; 1 for a column of undefined_region

  int depth(int surface, int x, int y) const { return surfaces[surface].depths[static_cast<size_t>(y) * width + x]; }
  bool isUndefined(int x, int y) const { return undefined[static_cast<size_t>(y) * width + x] != 0; }
};

// Reads the document at `path`. Fails for a file that cannot be read or
// parsed, a root other than `surfaces`, rows or columns of different lengths
// (version 3) or counts that disagree with `surface_size` (version 4), a
// depth that is not a whole number, and fewer than two surfaces. Columns of
// `undefined_region` outside the grid are ignored (Strativo lists a fixed
// 400 x 400 grid whatever the scan's size).
bool readLayerDocument(const std::string& path, LayerDocument* document, std::string* error);

// The same, keeping the file's bytes in `bytes` (read once, for a program
// that writes the document again with some depths changed).
bool readLayerDocumentKeepingBytes(const std::string& path, LayerDocument* document, std::string* bytes,
                                   std::string* error);

// The same for a document held in memory; `name` stands for its path in
// the messages.
bool readLayerDocumentBytes(const char* bytes, size_t size, const std::string& name, LayerDocument* document,
                            std::string* error);

// The depths of surface `surface` as rows of B-scans, each `width` depths
// across its A-scans (kMissingDepth where the document gives none): the
// form the segmentation's surfaces take.
std::vector<std::vector<int>> surfaceRows(const LayerDocument& document, int surface);

// The same for any depths laid out as a document's (y * width + x).
std::vector<std::vector<int>> depthRows(const std::vector<int>& depths, int width, int height);

// `text` (a name from a document or the command line) fit for a one-line
// message: control characters, line ends among them, become spaces.
std::string onOneLine(const std::string& text);

// Where a depth of a document lies: surface index, B-scan (row), A-scan
// (column) and the depth; surface -1 for none.
struct DepthPlace {
  int surface = -1, bscan = 0, ascan = 0, depth = 0;
};

// The first depth, surface by surface and row by row, that no scan of
// `samples` samples per A-scan can hold: below kMissingDepth, or `samples`
// or deeper. Columns of undefined_region count too (the B-scan pictures
// draw them). Cost: one pass over the depths.
DepthPlace firstImpossibleDepth(const LayerDocument& document, int samples);
