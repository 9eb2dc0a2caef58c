// libFuzzer target over the version-3 readers: every input is written to a
// file and read as each of the five kinds; documents that read cleanly and
// are small are also written as version 4, to exercise the setters and
// writers on whatever the readers accepted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "upgrade/grid_center_document.h"
#include "upgrade/markers_document.h"
#include "upgrade/reference_surface_document.h"
#include "upgrade/splines_document.h"
#include "upgrade/surfaces_document.h"

namespace {

const std::string& scratchFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/fuzz_upgrade_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return folder;
}

// Writing a large grid costs far more than reading it and finds nothing
// new; Strativo's completed 400 x 400 x 8 grids are left to the tests.
const long long kLargestWrittenCells = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = scratchFolder() + "/input.xml";
  const std::string output = scratchFolder() + "/output.xml";
  std::FILE* file = std::fopen(input.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  upgrade::GridCenterDocument gridCenter;
  if (gridCenter.readVersion3(input) == 0) gridCenter.writeVersion4(output);

  upgrade::MarkersDocument markers;
  if (markers.readVersion3(input) == 0 && markers.markerCount() < kLargestWrittenCells) {
    upgrade::MarkersDocument copy;
    copy.set("4.0.0", markers.header(), markers.markers());
    copy.writeVersion4(output);
  }

  upgrade::SplinesDocument splines;
  if (splines.readVersion3(input) == 0 && splines.splineCount() < kLargestWrittenCells) {
    upgrade::SplinesDocument copy;
    copy.set("4.0.0", splines.header(), splines.splines());
    copy.writeVersion4(output);
  }

  upgrade::ReferenceSurfaceDocument reference;
  if (reference.readVersion3(input) == 0 &&
      1LL * reference.surfaceWidth() * reference.surfaceHeight() < kLargestWrittenCells) {
    upgrade::ReferenceSurfaceDocument copy;
    copy.set("4.0.0", reference.header(), reference.surfaceWidth(), reference.surfaceHeight(),
             reference.surface());
    copy.writeVersion4(output);
  }

  upgrade::SurfacesDocument surfaces;
  if (surfaces.readVersion3(input) == 0 &&
      1LL * surfaces.surfaceWidth() * surfaces.surfaceHeight() * (surfaces.surfaceCount() + 1) <
          kLargestWrittenCells) {
    upgrade::SurfacesDocument copy;
    copy.set("4.0.0", surfaces.header(), surfaces.surfaceWidth(), surfaces.surfaceHeight(),
             surfaces.surfaces(), surfaces.undefinedMask());
    copy.writeVersion4(output);
  }
  return 0;
}
