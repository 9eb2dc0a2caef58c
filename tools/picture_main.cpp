// strativo_picture: one B-scan of a .OCT volume as a PNG picture, with the
// true surfaces (green) and a result's surfaces (red) drawn over it; yellow
// where both agree.
//
//   strativo_picture VOLUME.OCT --out PICTURE.png [--bscan N] [--truth TRUTH.xml]
//                    [--result SURFACES.xml] [--depth FIRST END] [--columns FIRST END]
//                    [--zoom N] [--every N]
//
// --bscan defaults to the central B-scan; --depth and --columns show depths
// or A-scans FIRST to END - 1 only; --zoom N enlarges every voxel to N x N
// pixels; --every N draws the surfaces on every N-th A-scan only.
// Exit status: 0 written, 1 unreadable input or unwritable picture, 2 bad
// command line.

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/bscan_picture.h"
#include "tools/surfaces_document.h"

namespace {

constexpr const char* kUsage =
    "usage: strativo_picture VOLUME.OCT --out PICTURE.png [--bscan N] [--truth TRUTH.xml]\n"
    "                        [--result SURFACES.xml] [--depth FIRST END] [--columns FIRST END]\n"
    "                        [--zoom N] [--every N]\n";

bool parseInt(const char* text, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < -1 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

struct CommandLine {
  std::string volume, out, truth, result;
  PictureOptions picture;
  bool bscanGiven = false;
};

bool parseCommandLine(int argc, char** argv, CommandLine* line) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](int* value) {
      if (i + 1 < argc && parseInt(argv[i + 1], value)) {
        ++i;
        return true;
      }
      std::cerr << "strativo_picture: " << arg << " needs a whole number\n";
      return false;
    };
    if (arg == "--out" || arg == "--truth" || arg == "--result") {
      if (i + 1 >= argc) {
        std::cerr << "strativo_picture: " << arg << " needs a path\n";
        return false;
      }
      (arg == "--out" ? line->out : arg == "--truth" ? line->truth : line->result) = argv[++i];
    } else if (arg == "--bscan") {
      if (!number(&line->picture.bscan)) return false;
      line->bscanGiven = true;
    } else if (arg == "--depth") {
      if (!number(&line->picture.depthBegin) || !number(&line->picture.depthEnd)) return false;
    } else if (arg == "--columns") {
      if (!number(&line->picture.columnBegin) || !number(&line->picture.columnEnd)) return false;
    } else if (arg == "--zoom") {
      if (!number(&line->picture.zoom)) return false;
    } else if (arg == "--every") {
      if (!number(&line->picture.columnStep)) return false;
    } else if (!arg.empty() && arg[0] != '-' && line->volume.empty()) {
      line->volume = arg;
    } else {
      std::cerr << "strativo_picture: unknown argument '" << arg << "'\n";
      return false;
    }
  }
  if (line->volume.empty() || line->out.empty()) {
    std::cerr << "strativo_picture: a volume and --out are required\n";
    return false;
  }
  return true;
}

// Adds the surfaces of the document at `path` (when given) in `rgb`.
bool addOverlay(const std::string& path, unsigned char r, unsigned char g, unsigned char b,
                std::vector<PictureOverlay>* overlays) {
  if (path.empty()) return true;
  SurfacesDocument document;
  std::string error;
  if (!readSurfacesDocument(path, &document, &error)) {
    std::cerr << "strativo_picture: " << error << "\n";
    return false;
  }
  PictureOverlay overlay{SurfaceList(), {r, g, b}};
  for (auto& entry : document.surfaces) overlay.surfaces.push_back(std::move(entry.second));
  overlays->push_back(std::move(overlay));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (!parseCommandLine(argc, argv, &line)) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<PictureOverlay> overlays;
  if (!addOverlay(line.truth, 0, 230, 0, &overlays) || !addOverlay(line.result, 255, 40, 40, &overlays)) return 1;

  UIntImage::Pointer volume;
  try {
    volume = readBioptigenVolume(line.volume.c_str());
  } catch (const VolumeReadError& e) {
    std::cerr << "strativo_picture: " << e.what() << "\n";
    return 1;
  }
  if (!line.bscanGiven) line.picture.bscan = static_cast<int>(volume->GetLargestPossibleRegion().GetSize()[1] / 2);

  std::string error;
  if (!writeBScanPicture(volume.GetPointer(), line.picture, overlays, line.out, &error)) {
    std::cerr << "strativo_picture: " << error << "\n";
    return 1;
  }
  std::cout << "wrote " << line.out << " (B-scan " << line.picture.bscan << ")\n";
  return 0;
}
