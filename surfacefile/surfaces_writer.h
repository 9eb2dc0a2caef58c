#pragma once
// The version-3 surfaces document that Strativo writes: the run's two
// writers, and the free function under them that the tools also use to
// write truth files.

#include <string>

#include "segmentation/common/surface_types.h"
#include "segmentation/layer_segmenter.h"
#include "surfacefile/replace_file.h"

// Write the segmenter's surfaces document: the top outer surface, the inner
// surfaces, then the remaining outer surfaces. writeSurfacesInDisc also
// lists the points of the 400 x 400 grid on or outside the disc of `radius`
// around (200, 200) as undefined, and prints the number of surfaces first.
// The file is written to a temporary name beside `path` and renamed over it
// when complete; `beforeRename`, when given, is called with the complete
// temporary first and may give the document up. Return false (after a
// message on standard error, from `beforeRename` when it gave up) when the
// file is not written; nothing is left behind then and `path` is untouched.
bool writeSurfaces(const LayerSegmenter& segmenter, std::string path, const BeforeRename& beforeRename = nullptr);
bool writeSurfacesInDisc(const LayerSegmenter& segmenter, std::string path, int radius,
                         const BeforeRename& beforeRename = nullptr);

// Writes `surfaces` (in the given order, labels and names 1, 2, ...) as a
// surfaces document, without an undefined region. Each surface is written
// with the number of rows of the first surface and the length of its first
// row. The document goes to a temporary file beside `path`, renamed over
// `path` when complete. Returns false after a message on standard error when
// the file cannot be written; nothing is left behind then.
bool saveSurfacesDocument(SurfaceList surfaces, std::string path);
