#pragma once
// The surfaces as a NIfTI-1 label volume (.nii, or .nii.gz through zlib),
// for ITK-SNAP, and back.
//
// A voxel between surface k and surface k + 1 (surfaces numbered from 1)
// has label k; voxels above the first surface and below the last have 0.
// The affine gives the voxel size in mm and orients the volume so that
// ITK-SNAP shows the B-scans as B-scans.
//
// Throws ExportError; nothing is written then.

#include <iosfwd>
#include <string>

#include "export/export_input.h"

void writeNiftiLabels(const ExportInput& input, const std::string& outPath);

// Reads the label volume at `labelsPath` (edited in ITK-SNAP, say) and
// writes its surfaces into a document of the same version and layout as
// `like`, every other byte taken from it: surface k is the top of label k in
// each column. Columns whose surfaces cannot be read get -1; their count is
// printed on `progress`. The label volume's grid, voxel size and
// orientation must be those writeNiftiLabels gives `like`.
void importNiftiLabels(const ExportInput& like, const std::string& labelsPath, const std::string& outPath,
                       std::ostream& progress);
