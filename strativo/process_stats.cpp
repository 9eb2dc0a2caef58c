#include "strativo/process_stats.h"

#include <sys/resource.h>

std::size_t peakResidentBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

float bytesToGigabytes(std::size_t bytes) {
  const float perKilo = 1.0f / 1024.0f;
  float value = static_cast<float>(bytes);
  value *= perKilo;
  value *= perKilo;
  value *= perKilo;
  return value;
}
