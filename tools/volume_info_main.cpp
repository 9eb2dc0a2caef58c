// strativo_volume_info: reads a Bioptigen .OCT volume's header only and
// prints its grid and the memory a Strativo run on it needs, as one JSON
// object on one line, for batch workflows and schedulers:
//
//   strativo_volume_info [--margin PERCENT] VOLUME.OCT
//   {"ascans": 400, "bscans": 400, "depth": 1024, "peak_mb": 8398, "bound_mb": 53353, "margin_percent": 50, "mem_mb":
//   12597}
//
// peak_mb is the usual peak resident memory of a run (the model measured on
// healthy retinas), bound_mb the most a run can touch whatever the volume
// holds, and mem_mb the first request: the usual peak with the margin, or
// the bound where that is less (strativo/run_memory.h); a margin below 0
// (down to -90) asks for less than the usual peak, for a site whose eyes or
// machines need less, or to see a too-small job stopped and tried again
// with more. All in
// megabytes of 10^6 bytes, rounded up: the unit of Snakemake's mem_mb
// resource. The file is checked as Strativo's reader checks it (the header
// describes an image, the file holds every frame it promises) without
// reading a sample.
//
// Exit status: 0 printed; 1 the volume cannot be read (one line on standard
// error naming the file and the problem); 2 bad command line.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "octvolume/bioptigen_reader.h"
#include "strativo/run_memory.h"

namespace {

constexpr const char* kUsage = "usage: strativo_volume_info [--margin PERCENT] VOLUME.OCT\n";
constexpr double kBytesPerMB = 1e6;

uint64_t wholeMegabytesAbove(double bytes) { return static_cast<uint64_t>(std::ceil(bytes / kBytesPerMB)); }

void printVolumeInfo(const VolumeGrid& grid, double marginPercent) {
  std::cout << "{\"ascans\": " << grid.ascans << ", \"bscans\": " << grid.bscans << ", \"depth\": " << grid.depth
            << ", \"peak_mb\": " << wholeMegabytesAbove(estimatedRunPeakBytes(grid))
            << ", \"bound_mb\": " << wholeMegabytesAbove(static_cast<double>(runMemoryBoundBytes(grid)))
            << ", \"margin_percent\": " << marginPercent
            << ", \"mem_mb\": " << wholeMegabytesAbove(static_cast<double>(runMemoryRequestBytes(grid, marginPercent)))
            << "}" << std::endl;
}

bool parseMargin(const char* text, double* percent) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= -90 && value <= 1000)) return false;
  *percent = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double marginPercent = kMemoryMarginPercent;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--margin" && i + 1 < argc) {
      if (!parseMargin(argv[++i], &marginPercent)) {
        std::cerr << "strativo_volume_info: --margin takes a percentage from -90 to 1000, not '" << argv[i] << "'\n"
                  << kUsage;
        return 2;
      }
    } else if (path.empty() && !arg.empty() && arg[0] != '-') {
      path = arg;
    } else {
      std::cerr << "strativo_volume_info: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  try {
    const BioptigenHeader header = readCheckedBioptigenHeader(path.c_str());
    const VolumeGrid grid{header.linesPerFrame, static_cast<uint64_t>(header.frameCount), header.samplesPerLine};
    printVolumeInfo(grid, marginPercent);
  } catch (const VolumeReadError& error) {
    std::cerr << "strativo_volume_info: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
