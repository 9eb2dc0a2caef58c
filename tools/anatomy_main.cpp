// strativo_anatomy: measures the outer retina's anatomy of one volume (the
// ellipsoid band's depth and thickness, the outer segments, the RPE and the
// distance to the choroid's lower edge) below the top surface of a surfaces
// document, and with a truth document compares it with the true values.
//
//   strativo_anatomy [--truth TRUTH.xml] [--choroid-um UM] [--tile A-SCANS] [--axial-um UM]
//                    VOLUME.OCT SURFACES.xml
//
// SURFACES.xml gives the top surface: its first surface (a truth document's
// or Strativo's own ILM). The working volume is made as Strativo makes it.
// The truth of the first four quantities is the median over the scored
// columns of the truth document's surfaces; the choroid's lower edge is no
// surface, so its truth is the median distance from surface 7 to surface 8
// plus the choroid thickness the volume was drawn with (--choroid-um).
//
// Exit status: 0 measured (whatever fell back), 1 an input that cannot be
// read or does not match the volume, 2 bad command line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "imageops/image_ops.h"
#include "octvolume/bioptigen_reader.h"
#include "segmentation/outer/outer_anatomy.h"
#include "strativo/working_volume.h"
#include "tools/field_geometry.h"
#include "tools/surfaces_document.h"

namespace {

constexpr const char* kUsage =
    "usage: strativo_anatomy [--truth TRUTH.xml] [--choroid-um UM] [--tile A-SCANS] [--axial-um UM]\n"
    "                        VOLUME.OCT SURFACES.xml\n"
    "  SURFACES.xml: its first surface is the top surface (ILM)\n"
    "  --truth: the generator's truth document, for the true values and the differences\n"
    "  --choroid-um: the choroid thickness the volume was drawn with (default 17), for the choroid edge's truth\n"
    "  --tile: tile side in A-scans (default 25); --axial-um: axial voxel size (default 1.53)\n";

// The generator draws its anatomy for this many samples per A-scan and
// scales it down in shallower volumes.
constexpr int kDesignDepth = 512;

struct CommandLine {
  std::string volume, surfaces, truth;
  double choroidMicrons = 17;
  AnatomyOptions options;
};

bool parsePositive(const char* text, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 1e6) return false;
  *value = v;
  return true;
}

bool parseCommandLine(int argc, char** argv, CommandLine* line) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--truth" || arg == "--choroid-um" || arg == "--tile" || arg == "--axial-um") {
      if (i + 1 >= argc) {
        std::cerr << "strativo_anatomy: " << arg << " needs a value\n";
        return false;
      }
      const char* value = argv[++i];
      double number = 0;
      if (arg == "--truth") {
        line->truth = value;
        continue;
      }
      if (!parsePositive(value, &number)) {
        std::cerr << "strativo_anatomy: " << arg << " takes a positive number, not '" << value << "'\n";
        return false;
      }
      if (arg == "--choroid-um") line->choroidMicrons = number;
      if (arg == "--axial-um") line->options.axialMicrons = number;
      if (arg == "--tile") line->options.tileAscans = static_cast<int>(number);
      if (arg == "--tile" && line->options.tileAscans < 1) {
        std::cerr << "strativo_anatomy: --tile takes a whole number of at least 1\n";
        return false;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "strativo_anatomy: unknown option '" << arg << "'\n";
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::cerr << "strativo_anatomy: a volume and a surfaces document are needed\n";
    return false;
  }
  line->volume = positional[0];
  line->surfaces = positional[1];
  return true;
}

bool readDocument(const std::string& path, SurfacesDocument* document) {
  std::string error;
  if (readSurfacesDocument(path, document, &error) && !document->surfaces.empty()) return true;
  std::cerr << "strativo_anatomy: " << path << ": " << (error.empty() ? "no surfaces" : error) << "\n";
  return false;
}

bool fitsGrid(const Surface& surface, int ascans, int bscans) {
  if (static_cast<int>(surface.size()) != bscans) return false;
  return std::all_of(surface.begin(), surface.end(),
                     [&](const auto& row) { return static_cast<int>(row.size()) == ascans; });
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The true values (voxels) from the truth document's surfaces 1 and 5 to
// 8, medians over the scored columns; false when it lacks them.
bool trueValues(const SurfacesDocument& truth, int ascans, int bscans, int depth, double choroidVoxels,
                double values[kAnatomyQuantities]) {
  if (truth.surfaces.size() < 8) return false;
  const Surface* s[8];
  for (int k = 0; k < 8; ++k) {
    s[k] = &truth.surfaces[k].second;
    if (!fitsGrid(*s[k], ascans, bscans)) return false;
  }
  std::vector<double> distance[kAnatomyQuantities];
  for (int y = 0; y < bscans; ++y)
    for (int x = 0; x < ascans; ++x) {
      if (!isScoredColumn(x, y, ascans, bscans)) continue;
      auto at = [&](int k) { return static_cast<double>((*s[k])[y][x]); };
      distance[0].push_back(at(4) - at(0));
      distance[1].push_back(at(5) - at(4));
      distance[2].push_back(at(6) - at(5));
      distance[3].push_back(at(7) - at(6));
    }
  for (int q = 0; q < 4; ++q) values[q] = median(distance[q]);
  values[4] = values[3] + choroidVoxels * std::min(1.0, static_cast<double>(depth) / kDesignDepth);
  return true;
}

// The quantity's key with hyphens, as the family's scripts read it.
std::string shortName(int q) {
  std::string name = anatomyQuantityKey(static_cast<AnatomyQuantity>(q));
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

int decidedTiles(const OuterAnatomy& anatomy, int q) {
  int count = 0;
  for (const AnatomyTile& t : anatomy.tiles) count += t.values[q].decided ? 1 : 0;
  return count;
}

void printEstimates(const OuterAnatomy& a, const double* truth, double axialMicrons) {
  std::printf("%-20s %9s %9s %-22s %7s", "quantity", "voxels", "um", "decided", "tiles");
  if (truth) std::printf(" %9s %9s %9s", "true_vox", "true_um", "diff_um");
  std::printf("\n");
  for (int q = 0; q < kAnatomyQuantities; ++q) {
    const AnatomyValue& v = a.volume[q];
    std::printf("%-20s %9.2f %9.2f %-22s %3d/%-3d", shortName(q).c_str(), v.voxels, v.microns,
                v.decided ? "yes" : anatomyFallbackName(v.reason), decidedTiles(a, q),
                static_cast<int>(a.tiles.size()));
    if (truth)
      std::printf(" %9.2f %9.2f %+9.2f", truth[q], truth[q] * axialMicrons, v.microns - truth[q] * axialMicrons);
    std::printf("\n");
  }
  std::printf("tiles finding the RPE's lower edge: %d, and the choroid's edge below it: %d\n", a.tilesWithRpe,
              a.tilesWithChoroidEdge);
}

void printFallbacks(const OuterAnatomy& a) {
  std::printf("\ntiles that fell back (%d x %d tiles):\n", a.tilesX, a.tilesY);
  int lines = 0;
  for (int ty = 0; ty < a.tilesY; ++ty)
    for (int tx = 0; tx < a.tilesX; ++tx) {
      const AnatomyTile& t = a.tile(tx, ty);
      for (int q = 0; q < kAnatomyQuantities; ++q) {
        if (t.values[q].decided) continue;
        std::printf("  tile %d,%d (A-scans %d-%d, B-scans %d-%d): %s: %s\n", tx, ty, t.x0, t.x1 - 1, t.y0, t.y1 - 1,
                    shortName(q).c_str(), anatomyFallbackName(t.values[q].reason));
        ++lines;
      }
    }
  if (lines == 0) std::printf("  none\n");
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (!parseCommandLine(argc, argv, &line)) {
    std::cerr << kUsage;
    return 2;
  }
  SurfacesDocument surfaces, truth;
  if (!readDocument(line.surfaces, &surfaces)) return 1;
  if (!line.truth.empty() && !readDocument(line.truth, &truth)) return 1;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  DoubleImage::Pointer volume;
  try {
    volume = workingVolume(readBioptigenVolume(line.volume.c_str()));
  } catch (const VolumeReadError& error) {
    std::cerr << "strativo_anatomy: " << error.what() << "\n";
    return 1;
  }
  const DoubleImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  const int ascans = static_cast<int>(size[0]), bscans = static_cast<int>(size[1]), depth = static_cast<int>(size[2]);
  const Surface& top = surfaces.surfaces.front().second;
  if (!fitsGrid(top, ascans, bscans)) {
    std::cerr << "strativo_anatomy: " << line.surfaces << ": the first surface is not " << bscans << " rows of "
              << ascans << " depths, the volume's grid\n";
    return 1;
  }

  const Clock::time_point prepared = Clock::now();
  const OuterAnatomy anatomy = estimateOuterAnatomy(volume, top, line.options);
  const Clock::time_point estimated = Clock::now();
  double trueValue[kAnatomyQuantities];
  const bool compared = !line.truth.empty();
  if (compared &&
      !trueValues(truth, ascans, bscans, depth, line.choroidMicrons / line.options.axialMicrons, trueValue)) {
    std::cerr << "strativo_anatomy: " << line.truth << ": eight surfaces on the volume's grid are needed\n";
    return 1;
  }
  printEstimates(anatomy, compared ? trueValue : nullptr, line.options.axialMicrons);
  printFallbacks(anatomy);
  std::printf("\nseconds: working volume %.2f, estimate %.3f\n",
              std::chrono::duration<double>(prepared - start).count(),
              std::chrono::duration<double>(estimated - prepared).count());
  return 0;
}
