#include "upgrade/surface_body.h"

#include <algorithm>
#include <cstdio>

#include "upgrade/surface_type_table.h"
#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

namespace {

std::size_t cellCount(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

SurfaceEntry makeUnknownSurface(int width, int height) {
  SurfaceEntry surface;
  surface.depths.assign(cellCount(width, height), -1);
  return surface;
}

void readVersion3Depths(const Version3Source& source, const XMLElement* surface, int width,
                        int height, std::vector<int>& depths) {
  if (depths.size() < cellCount(width, height)) return;
  const std::vector<DepthRow>& rows = source.rowsOf(surface);
  const std::size_t rowCount = std::min(rows.size(), static_cast<std::size_t>(height));
  for (std::size_t r = 0; r < rowCount; ++r) {
    const DepthRow& row = rows[r];
    const std::size_t count = std::min(row.count, static_cast<std::size_t>(width));
    for (std::size_t k = 0; k < count; ++k) {
      const int depth = source.depth(row.first + k);
      if (depth != -1) depths[r * static_cast<std::size_t>(width) + k] = depth;
    }
  }
}

bool readSurfaceName(const XMLElement* surface, std::string& name) {
  const char* text = childText(surface, "name");
  if (text == nullptr) return false;
  name = text;
  return true;
}

void warnUnknownSurfaceName(const std::string& name) {
  std::printf("Warning: Unknown surface name = '%s'\n", name.c_str());
  std::fflush(stdout);
}

void printVersion4Surface(tinyxml2::XMLPrinter& printer, const SurfaceEntry& surface, int width,
                          int height) {
  const SurfaceType& type = surfaceType(surface.type);
  printer.OpenElement("surface");
  printTextElement(printer, "label", type.labelCode);
  printTextElement(printer, "name", type.name);
  printTextElement(printer, "instance", surface.instance.c_str());
  const std::size_t cells = surface.depths.size();
  for (int r = 0; r < height; ++r) {
    printer.OpenElement("bscan");
    for (int k = 0; k < width; ++k) {
      const std::size_t at = static_cast<std::size_t>(r) * width + k;
      printIntElement(printer, "y", at < cells ? surface.depths[at] : -1);
    }
    printer.CloseElement();
  }
  printer.CloseElement();
}

void fitDepths(std::vector<int>& depths, int width, int height) {
  depths.resize(cellCount(width, height), -1);
}

}  // namespace upgrade
