// StrativoReport: layer thickness in micrometres, thickness maps, B-scan
// overlays and a review page from a surfaces document.
//
//   StrativoReport [options] SURFACES.xml OUTDIR
//
// Exit status: 0 report written, 1 an input or the output folder is not
// usable (one line on standard error, OUTDIR as it was), 2 bad command line.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "report/command_line.h"
#include "report/figures.h"
#include "report/report_run.h"

namespace {

constexpr const char* kProgram = "StrativoReport";

constexpr const char* kUsage =
    "usage: StrativoReport [options] SURFACES.xml OUTDIR\n"
    "  --volume F.OCT      the scanned volume: adds the B-scan pictures and the intensity-edge checks\n"
    "  --voxel-size X Y Z  voxel size in micrometres across A-scans, between B-scans and in depth\n"
    "                      (0.01 to 1000; default: the document's; 3.5 3.5 1.53 for Strativo's own documents)\n"
    "  --disc-radius UM    radius of the nerve-head disc left out of every figure (default 250)\n"
    "  --name NAME         the volume's name in the tables (default: the document's file name)\n";

// Fills `options` from argv; false after a message on standard error.
bool parseCommandLine(int argc, char** argv, ReportOptions* options) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto needs = [&](int count) { return optionHasValues(kProgram, argc, argv, i, count); };
    const ScanOptionRead scan =
        readScanOption(kProgram, argc, argv, &i, &options->voxelSize, &options->voxelSizeGiven, &options->discRadius);
    if (scan == ScanOptionRead::kRefused) return false;
    if (scan == ScanOptionRead::kRead) continue;
    if (arg == "--volume" || arg == "--name") {
      if (!needs(1)) return false;
      (arg == "--volume" ? options->volumePath : options->name) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "StrativoReport: unknown option " << arg << "\n" << kUsage;
      return false;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    std::cerr << kUsage;
    return false;
  }
  options->surfacesPath = paths[0];
  options->outputFolder = paths[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ReportOptions options;
  if (!parseCommandLine(argc, argv, &options)) return 2;
  std::string error;
  const bool made = makeReport(options, std::cout, &error);
  releaseDrawingCaches();
  if (!made) {
    std::cerr << "StrativoReport: " << onOneLine(error) << std::endl;
    return 1;
  }
  return 0;
}
