#pragma once
// The volume and its surfaces in the .eye format of the eyepy library (and
// the annotation tool built on it): a zip of the volume as .npy, its
// metadata as JSON, and the surfaces as layer annotations. Needs the volume.
// Throws ExportError; nothing is written then.
//
// The layout follows what eyepy 0.20.1's EyeVolume.load reads (and what its
// save writes), all entries stored:
//   raw_volume.npy                   uint8, (B-scans, depth, A-scans): the
//                                    .OCT samples through one window for the
//                                    whole volume (below), row 0 the top
//   meta.json                        scale_x (across A-scans), scale_y (in
//                                    depth), scale_z (between B-scans) in mm
//                                    per voxel; one bscan_meta entry per
//                                    B-scan with its start and end on the
//                                    localizer in mm; the window as
//                                    sample_window [low, high]
//   annotations/layers/layer_heights.npy
//                                    float32, (surfaces, B-scans, A-scans):
//                                    the depth in voxels from the top row,
//                                    NaN where the document has none or the
//                                    column is undefined
//   annotations/layers/meta.json     one {"name", "current_color"} per surface
//   localizer/localizer.npy          uint8, (B-scans, A-scans): the mean of
//                                    every A-scan, stretched from its least
//                                    to its greatest
//   localizer/meta.json              its pixel size in mm (one A-scan across,
//                                    one B-scan down)
//   localizer/transform_params.npy   the 3 x 3 affine from eyepy's en-face
//                                    projection to the localizer
// B-scan 0 lies at the top of the localizer, as in the report's maps (y
// grows downwards with the B-scan's number); eyepy takes the placement from
// the B-scans' positions. Grey level g of sample s is
// round(255 (s - low) / (high - low)) within 0 to 255, where low and high are
// the volume's 10th and 99.9th percentile (nearest rank), the window a
// viewer would choose, fixed for the volume so that B-scans compare.
//
// Cost: two passes over the volume a frame at a time (the window and the
// localizer first, then the samples as they are written), memory of one
// frame and one double per A-scan.

#include <string>

#include "export/export_input.h"

void writeEye(const ExportInput& input, const std::string& outPath);
