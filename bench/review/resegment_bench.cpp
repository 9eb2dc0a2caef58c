// A scripted user: draws the generator's true depths of some surfaces on
// every Nth B-scan (each drawn B-scan of a surface one stroke over its
// defined A-scans), then re-segments, and says what that cost and what
// error remains.
//
//   resegment_bench VOLUME.OCT DOCUMENT.xml TRUTH.xml OUT.xml --every N
//                   [--surfaces failing|all|i,j,...] [--band default|adaptive]
//                   [--interpolate]
//
// DOCUMENT is Strativo's own document of VOLUME (made with the band given),
// TRUTH the generator's truth of the same grid. The drawn B-scans are
// N/2, N/2 + N, ... (every drawn B-scan lies within N/2 of every other).
// "failing" (the default) draws the surfaces whose 95th percentile of error
// exceeds 3 voxels: those the segmentation lost somewhere, not those that
// only lie a voxel off the generator's edge convention everywhere. Prints, per surface, the mean and 95th percentile of
// |depth - truth| over the defined columns before and after, the strokes drawn, the B-scans a hand correction would
// redraw (those where the surface's 95th percentile of error exceeds 3 voxels), the seconds of the re-segmentation and
// the process's peak resident memory. Writes the surfaces after to OUT.xml. With --interpolate the user also
// interpolates between every two drawn B-scans of each surface, as the review's "interpolate between every drawn
// B-scan" does (linearly, to the nearest): those columns pin too.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "octvolume/bioptigen_reader.h"
#include "report/layer_document.h"
#include "strativo/process_stats.h"
#include "strativo/resegmentation.h"
#include "surfacefile/surfaces_writer.h"

namespace {

struct Arguments {
  std::string volume, document, truth, out;
  int every = 0;
  std::string surfaces = "failing";
  OuterBandMode band = OuterBandMode::Default;
  bool interpolate = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "resegment_bench: " << problem
            << "\nusage: resegment_bench VOLUME.OCT DOCUMENT.xml TRUTH.xml OUT.xml --every N"
               " [--surfaces failing|all|i,j,...] [--band default|adaptive]\n";
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--every")
      a.every = std::atoi(value().c_str());
    else if (arg == "--surfaces")
      a.surfaces = value();
    else if (arg == "--interpolate")
      a.interpolate = true;
    else if (arg == "--band")
      a.band = value() == "adaptive" ? OuterBandMode::Adaptive : OuterBandMode::Default;
    else
      files.push_back(arg);
  }
  if (files.size() != 4) usage("four files are needed");
  if (a.every < 1) usage("--every takes a whole number of B-scans, 1 or more");
  a.volume = files[0];
  a.document = files[1];
  a.truth = files[2];
  a.out = files[3];
  return a;
}

LayerDocument readOrExit(const std::string& path) {
  LayerDocument document;
  std::string error;
  if (!readLayerDocument(path, &document, &error)) {
    std::cerr << "resegment_bench: " << error << "\n";
    std::exit(1);
  }
  return document;
}

SurfaceList surfacesOf(const LayerDocument& document) {
  SurfaceList list;
  for (std::size_t s = 0; s < document.surfaces.size(); ++s) list.push_back(surfaceRows(document, static_cast<int>(s)));
  return list;
}

// |depth - truth| over the defined columns, of one B-scan or of all (-1).
std::vector<double> errors(const Surface& surface, const Surface& truth, const LayerDocument& grid, int bscan = -1) {
  std::vector<double> out;
  for (int y = 0; y < grid.height; ++y) {
    if (bscan >= 0 && y != bscan) continue;
    for (int x = 0; x < grid.width; ++x)
      if (!grid.isUndefined(x, y)) out.push_back(std::abs(surface[y][x] - truth[y][x]));
  }
  return out;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double e : v) sum += e;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

constexpr double kFailingP95 = 3.0;

std::vector<int> chosenSurfaces(const Arguments& a, const SurfaceList& current, const SurfaceList& truth,
                                const LayerDocument& grid) {
  std::vector<int> chosen;
  if (a.surfaces == "all" || a.surfaces == "failing") {
    for (int s = 0; s < kDocumentSurfaces; ++s)
      if (a.surfaces == "all" || p95(errors(current[s], truth[s], grid)) > kFailingP95) chosen.push_back(s);
    return chosen;
  }
  std::stringstream list(a.surfaces);
  std::string item;
  while (std::getline(list, item, ',')) chosen.push_back(std::atoi(item.c_str()));
  return chosen;
}

// Every B-scan strictly between two drawn ones (first, first + every, ...)
// takes, column by column, the depth between theirs (rounded to the
// nearest); columns either end leaves without a depth stay so.
void interpolateBetweenDrawn(Surface& pins, int first, int every) {
  for (int from = first; from + every < static_cast<int>(pins.size()); from += every) {
    const int to = from + every;
    for (int y = from + 1; y < to; ++y)
      for (std::size_t x = 0; x < pins[y].size(); ++x) {
        if (pins[from][x] < 0 || pins[to][x] < 0) continue;
        const double t = static_cast<double>(y - from) / every;
        pins[y][x] = static_cast<int>(std::lround(pins[from][x] + t * (pins[to][x] - pins[from][x])));
      }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments a = parse(argc, argv);
  const LayerDocument document = readOrExit(a.document);
  const LayerDocument truthDocument = readOrExit(a.truth);
  const SurfaceList current = surfacesOf(document);
  const SurfaceList truth = surfacesOf(truthDocument);
  if (current.size() != static_cast<std::size_t>(kDocumentSurfaces) || truth.size() != current.size()) {
    std::cerr << "resegment_bench: both documents need " << kDocumentSurfaces << " surfaces\n";
    return 1;
  }
  const std::vector<int> drawn = chosenSurfaces(a, current, truth, document);

  ResegmentInput input;
  input.band = a.band;
  input.current = current;
  input.pins = SurfaceList(kDocumentSurfaces, Surface(document.height, std::vector<int>(document.width, -1)));
  int strokes = 0;
  for (int s : drawn)
    for (int y = a.every / 2; y < document.height; y += a.every) {
      ++strokes;
      for (int x = 0; x < document.width; ++x)
        if (!document.isUndefined(x, y)) input.pins[s][y][x] = truth[s][y][x];
    }
  if (a.interpolate)
    for (int s : drawn) interpolateBetweenDrawn(input.pins[s], a.every / 2, a.every);
  input.volume = readBioptigenVolume(a.volume.c_str());

  const auto start = std::chrono::steady_clock::now();
  ResegmentOutcome outcome;
  try {
    outcome = resegmentVolume(std::move(input));
  } catch (const std::exception& error) {
    std::cerr << "resegment_bench: " << error.what() << "\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!saveSurfacesDocument(outcome.surfaces, a.out)) return 1;

  std::printf("every %d%s: %d strokes on surfaces", a.every, a.interpolate ? " and interpolated" : "", strokes);
  for (int s : drawn) std::printf(" %d", s + 1);
  std::printf("; %.2f s; peak %.3f GB; searched:", seconds, static_cast<double>(peakResidentBytes()) / 1e9);
  for (const std::string& step : outcome.stepsRun) std::printf(" [%s]", step.c_str());
  std::printf("\nsurface  mean_before  p95_before  hand_bscans  mean_after  p95_after\n");
  for (int s = 0; s < kDocumentSurfaces; ++s) {
    int hand = 0;
    for (int y = 0; y < document.height; ++y)
      if (p95(errors(current[s], truth[s], document, y)) > kFailingP95) ++hand;
    const std::vector<double> before = errors(current[s], truth[s], document);
    const std::vector<double> after = errors(outcome.surfaces[s], truth[s], document);
    std::printf("%7d  %11.2f  %10.0f  %11d  %10.2f  %9.0f\n", s + 1, mean(before), p95(before), hand, mean(after),
                p95(after));
  }
  return 0;
}
