#include "report/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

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

ScanOptionRead readScanOption(const char* program, int argc, char** argv, int* i, VoxelSize* voxelSize,
                              bool* voxelSizeGiven, double* discRadius) {
  const std::string option = argv[*i];
  if (option == "--voxel-size") {
    if (!optionHasValues(program, argc, argv, *i, 3) || !parseVoxelSizeOption(program, argv + *i + 1, voxelSize))
      return ScanOptionRead::kRefused;
    *voxelSizeGiven = true;
    *i += 3;
    return ScanOptionRead::kRead;
  }
  if (option == "--disc-radius") {
    if (!optionHasValues(program, argc, argv, *i, 1) || !parseDiscRadiusOption(program, argv[*i + 1], discRadius))
      return ScanOptionRead::kRefused;
    *i += 1;
    return ScanOptionRead::kRead;
  }
  return ScanOptionRead::kNotScanOption;
}
