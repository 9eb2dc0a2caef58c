#pragma once
// A scanned volume's samples as the report reads them: the review checks
// look for intensity edges in them and the B-scan overlays draw them, so
// they live apart from both.

#include <cstddef>

// A volume's samples in the system's convention: (x, y, z) at
// x + width * (y + height * z).
struct VolumeSamples {
  const unsigned int* samples = nullptr;
  int width = 0, height = 0, depth = 0;
  unsigned int at(int x, int y, int z) const {
    return samples[static_cast<size_t>(x) + static_cast<size_t>(width) * (y + static_cast<size_t>(height) * z)];
  }
};
