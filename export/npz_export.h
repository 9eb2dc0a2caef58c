#pragma once
// The surfaces as NumPy arrays: a .npz archive (a zip of .npy files) that
// numpy.load reads as it is.
//
// Entries:
//   heights.npy         float32 [surfaces, B-scans, A-scans], depth in voxels
//                       from the top of the A-scan; NaN where the document
//                       gives none and on undefined columns
//   names.npy           the surfaces' names, in order
//   voxel_size_um.npy   float64 [3]: x (across A-scans), y (between B-scans),
//                       z (depth)
//   undefined.npy       bool [B-scans, A-scans], the document's undefined region
//   thickness_<layer>.npy  float32 [B-scans, A-scans], the report's thickness
//                       map of each layer in um (NaN outside its valid area)
//   volume.npy          with a volume: uint16 [B-scans, A-scans, depth]
//
// Cost: the arrays in memory (some 6 MB for 8 surfaces on 400 x 400) and the
// volume streamed one B-scan at a time. Throws ExportError; nothing is
// written then.

#include <string>

#include "export/export_input.h"

void writeNpz(const ExportInput& input, const std::string& outPath);
