// strativo_score: compares a surfaces document with the true surfaces of a
// synthetic volume and prints, per surface, the mean unsigned, mean signed
// and 95th-percentile unsigned error in voxels (see tools/surface_score.h
// for which columns count), then the overall mean and the worst surface.
//
//   strativo_score TRUTH.xml RESULT.xml [--threshold T]
//
// Exit status: 0 every surface scored (and, with --threshold, none has a
// mean unsigned error above T); 1 a surface is missing, empty, of the wrong
// shape or above the threshold; 2 a file cannot be read or a bad command
// line.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/field_geometry.h"
#include "tools/surface_score.h"

namespace {

constexpr const char* kUsage = "usage: strativo_score TRUTH.xml RESULT.xml [--threshold VOXELS]\n";

bool read(const std::string& path, SurfacesDocument* document) {
  std::string error;
  if (readSurfacesDocument(path, document, &error)) return true;
  std::cerr << "strativo_score: " << error << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string paths[2];
  int pathCount = 0;
  double threshold = HUGE_VAL;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threshold" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      threshold = std::strtod(argv[++i], &end);
      if (errno != 0 || end == argv[i] || *end != '\0' || !(threshold >= 0)) {
        std::cerr << "strativo_score: --threshold takes a non-negative number of voxels\n" << kUsage;
        return 2;
      }
    } else if (pathCount < 2 && !arg.empty() && arg[0] != '-') {
      paths[pathCount++] = arg;
    } else {
      std::cerr << "strativo_score: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  if (pathCount != 2) {
    std::cerr << kUsage;
    return 2;
  }

  SurfacesDocument truth, result;
  if (!read(paths[0], &truth) || !read(paths[1], &result)) return 2;
  if (truth.surfaces.empty()) {
    std::cerr << "strativo_score: " << paths[0] << ": no surface to score against\n";
    return 2;
  }
  const ScoreReport report = scoreSurfaces(truth, result);
  std::cout << "columns inside the field of view (radius " << kFieldOfViewRadius * report.ascans / 2
            << "), outside the nerve head and its rim (radius " << kScoreExclusionRadius * report.ascans / 2
            << ") and the undefined region\n"
            << formatScoreReport(report);
  return scoreAcceptable(report, threshold) ? 0 : 1;
}
