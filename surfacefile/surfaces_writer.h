#pragma once
// The version-3 surfaces document that Strativo writes.
//
// LayerSegmenter::writeSurfaces and writeSurfacesInDisc (declared in
// strativo/layer_segmenter.h) are defined by this library; this header adds
// the free function under them, also used by the tools to write truth files.

#include <string>

#include "strativo/surface_types.h"

// Writes `surfaces` (in the given order, labels and names 1, 2, ...) as a
// surfaces document, without an undefined region. Each surface is written
// with the number of rows of the first surface and the length of its first
// row. The document goes to a temporary file beside `path`, renamed over
// `path` when complete. Returns false after a message on standard error when
// the file cannot be written; nothing is left behind then.
bool saveSurfacesDocument(SurfaceList surfaces, std::string path);
