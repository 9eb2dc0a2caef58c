#pragma once
// The surfaces as a NIfTI-1 label volume (.nii, or .nii.gz through zlib),
// for ITK-SNAP, with the scan and the labels' names beside it, and back.
//
// Labels. A voxel between surface k and surface k + 1 (surfaces numbered
// from 1), from the depth of surface k down to the voxel above surface
// k + 1, has label k; voxels above the first surface and from the last
// surface down have 0. Labels are uint8, uint16 beyond 255 of them.
// Coincident surfaces leave their label empty. A column whose surfaces
// cannot all be drawn as such runs is drawn as near as labels can: a
// missing depth (-1) takes the depth of the nearest surface above it that
// has one (the first one below, for missing depths at the top), a surface
// above the one before it is drawn at that one's depth, and a column
// without any depth, or whose surfaces all lie at one depth, is all 0.
//
// Layout and orientation. A single file: the 348-byte header, 4 bytes of
// no extensions, the voxels from byte 352, little-endian. Axis i runs
// across the A-scans of a B-scan, j in depth, k across the B-scans, so the
// file is written B-scan after B-scan. The affine (qform and sform alike,
// code 1) gives the voxel size in mm and points i to the patient's left, j
// to posterior (light enters the eye from the front) and k to inferior. In
// the radiological display of ITK-SNAP the axial view therefore shows
// B-scans upright, depth increasing downwards and A-scan 0 at the left; the
// coronal view shows en-face slices, B-scan 0 at the top and A-scan 0 at
// the left as in the report's maps; the sagittal view shows the scan across
// the B-scans, depth increasing to the right.
//
// Beside the labels. For OUT.nii[.gz], OUT_scan.nii[.gz] holds the scan's
// samples (uint16, the volume's values) on the same grid and affine, so
// that the labels lie over the B-scans they were drawn on; and
// OUT_labels.txt names the labels in ITK-SNAP's label description format
// (index, red, green, blue, opacity, visibility, mesh visibility, "name"):
// label k by the report's layer between surface k and k + 1, in the
// overlays' colour of surface k; 0 is "Clear Label".
//
// Reading back. A column whose labels are exactly those its surfaces in
// `like` are drawn as keeps `like`'s depths, so an unedited label volume
// gives back exactly the document it was made from, even where labels
// cannot hold its depths. Any other column, top to bottom, must read: 0s,
// then labels that never decrease, then 0s to at least the last voxel.
// Surface k is then the first voxel whose label is k or more (the top of
// label k, or of the next label present below it when label k is empty),
// and the last surface is the voxel below the last label, as are surfaces
// whose labels are all empty at the bottom. A column that does not read so
// (a label that decreases, a 0 between labels, a value that is no label, a
// label reaching the scan's last voxel, no label at all) gets -1 for every
// surface; when such columns exist and not one column of the volume reads
// (an all-0 volume, say), the import is refused instead.
//
// Throws ExportError; nothing is written then.

#include <iosfwd>
#include <string>

#include "export/export_input.h"

// Writes the label volume of `input`'s surfaces to `outPath`, which must end
// in .nii or .nii.gz (gzip at zlib's default level), its label
// descriptions beside it, and, when `input` has a volume, the scan (gzip
// stored: its samples hardly compress). All the files are written and
// synced before the first is renamed into place, the labels last; a
// failure before then leaves none of them. Memory: one B-scan of labels,
// then one of samples.
void writeNiftiLabels(const ExportInput& input, const std::string& outPath);

// Reads the label volume at `labelsPath` (.nii or .nii.gz; an edit saved by
// ITK-SNAP, say) and writes its surfaces into a document of the same
// version and layout as `like`, every other byte taken from it. Accepts
// integer voxels (uint8, int8, uint16, int16, uint32, int32) of either byte
// order, unscaled. The label volume's grid, voxel size (within 0.1%) and
// axes (within about 2.5 degrees) must be those writeNiftiLabels gives `like`,
// its orientation given by the sform, else the qform. The number of columns
// read as -1, with the first five of them, is printed on `progress`; a
// volume of which no column reads (when one would be -1) is refused. So is
// a header that puts more voxels after its vox_offset than the file can
// hold (a plain file by its size, a gzip stream by deflate's greatest
// expansion), before they are read. Memory: one B-scan of labels and the
// document's depths, whatever the header claims.
void importNiftiLabels(const ExportInput& like, const std::string& labelsPath, const std::string& outPath,
                       std::ostream& progress);
