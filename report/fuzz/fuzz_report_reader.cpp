// libFuzzer target over StrativoReport's document reader: every input is
// read from memory as a surfaces document. A refusal must be one line; a
// document read cleanly must hold a consistent grid (every surface a depth
// per column, the undefined mask the grid's size, at least two surfaces),
// and the steps that come right after reading (the depth check, the layers
// and their distinct map names) must take it.
//
// Only the reader and what it calls are instrumented (see
// report/CMakeLists.txt); this harness's own checks are not.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "report/layer_document.h"
#include "report/layer_thickness.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkDocument(const LayerDocument& document) {
  require(document.formVersion == 3 || document.formVersion == 4);
  require(document.width > 0 && document.height > 0 && document.surfaces.size() >= 2);
  const size_t columns = static_cast<size_t>(document.width) * document.height;
  require(document.undefined.size() == columns);
  for (const DocumentSurface& surface : document.surfaces) require(surface.depths.size() == columns);
  require(document.scanDepth >= 0);

  const DepthPlace bad = firstImpossibleDepth(document, kStrativoScanDepth);
  if (bad.surface >= 0) {
    require(bad.bscan >= 0 && bad.bscan < document.height && bad.ascan >= 0 && bad.ascan < document.width);
    require(document.depth(bad.surface, bad.ascan, bad.bscan) == bad.depth);
  }
  const std::vector<Layer> layers = reportLayers(document);
  const std::vector<std::string> files = mapFileNames(layers);
  require(files.size() == layers.size());
  require(std::set<std::string>(files.begin(), files.end()).size() == files.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LayerDocument document;
  std::string error;
  if (readLayerDocumentBytes(reinterpret_cast<const char*>(data), size, "input.xml", &document, &error)) {
    checkDocument(document);
  } else {
    require(!error.empty() && error.find('\n') == std::string::npos);
  }
  return 0;
}
