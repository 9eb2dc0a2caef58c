#include "report/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "report/report_run.h"

bool optionHasValues(const char* program, int argc, char** argv, int i, int count) {
  if (i + count < argc) return true;
  std::cerr << program << ": " << argv[i] << " needs " << count << " value(s)\n";
  return false;
}

bool parsePositiveNumber(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0) return false;
  *value = v;
  return true;
}

bool parseVoxelSizeOption(const char* program, char** values, VoxelSize* size) {
  double* sizes[3] = {&size->x, &size->y, &size->z};
  for (int k = 0; k < 3; ++k) {
    if (!parsePositiveNumber(values[k], sizes[k]) || !isPlausibleVoxelSize(*sizes[k])) {
      std::cerr << program << ": --voxel-size takes three numbers from " << kLeastVoxelMicrons << " to "
                << kMostVoxelMicrons << " (um), not '" << values[k] << "'\n";
      return false;
    }
  }
  return true;
}

bool parseDiscRadiusOption(const char* program, const char* value, double* radius) {
  if (parsePositiveNumber(value, radius)) return true;
  std::cerr << program << ": --disc-radius takes a positive number (um), not '" << value << "'\n";
  return false;
}
