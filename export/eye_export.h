#pragma once
// The volume and its surfaces in the .eye format of the eyepy library (and
// the annotation tool built on it): a zip of the volume as .npy, its
// metadata as JSON, and the surfaces as layer annotations. Needs the volume.
// Throws ExportError; nothing is written then.

#include <string>

#include "export/export_input.h"

void writeEye(const ExportInput& input, const std::string& outPath);
