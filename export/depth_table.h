#pragma once
// The depths in long form, one row per surface and column, for R and
// spreadsheets: surface,bscan,ascan,depth_voxels,depth_um. A missing depth,
// or one on an undefined column, is NA. Throws ExportError; nothing is
// written then.

#include <string>

#include "export/export_input.h"

void writeDepthTable(const ExportInput& input, const std::string& outPath);
