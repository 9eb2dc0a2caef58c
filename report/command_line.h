#pragma once
// The options StrativoReport shares with the programs built on its library
// (StrativoReview, StrativoExport): the same words, the same checks and the
// same messages. Each function that reads an option returns false after
// one line on standard error, "<program>: ..."; the program then prints its
// usage and exits with status 2.

#include "report/layer_document.h"

// True when argv[i] (an option) is followed by at least `count` values;
// else false after "<program>: <option> needs <count> value(s)".
bool optionHasValues(const char* program, int argc, char** argv, int i, int count);

// A finite number above zero, the whole text (strtod).
bool parsePositiveNumber(const char* text, double* value);

// --voxel-size X Y Z: three numbers, each within the plausible range
// (report_run.h); `values` points at X.
bool parseVoxelSizeOption(const char* program, char** values, VoxelSize* size);

// --disc-radius UM: a positive number of micrometres.
bool parseDiscRadiusOption(const char* program, const char* value, double* radius);

// The scan's options every such program takes, read where argv[*i] is one
// of them: --voxel-size X Y Z (into *voxelSize, and *voxelSizeGiven set) or
// --disc-radius UM. *i moves past the option's values.
enum class ScanOptionRead { kNotScanOption, kRead, kRefused };
ScanOptionRead readScanOption(const char* program, int argc, char** argv, int* i, VoxelSize* voxelSize,
                              bool* voxelSizeGiven, double* discRadius);
