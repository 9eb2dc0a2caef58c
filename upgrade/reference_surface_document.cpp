#include "upgrade/reference_surface_document.h"

#include "upgrade/surface_type_table.h"
#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

int ReferenceSurfaceDocument::readVersion3(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  long long fileBytes = 0;
  if (loadVersion3Document(path, document, fileBytes) != kReadOk) return kReadLoadFailed;
  const XMLElement* root = findVersion3Root(document, "reference_surface");
  if (root == nullptr) return kReadNoRoot;

  const XMLElement* size = root->FirstChildElement("surface_size");
  const int width = childInt(size, "x", 0);
  const int height = childInt(size, "y", 0);
  const std::string reason = checkGrid(width, height, 1, fileBytes);
  if (!reason.empty()) return reportInvalidDocument(path, "reference_surface", reason);

  SurfaceEntry surface = makeUnknownSurface(width, height);
  const XMLElement* element = root->FirstChildElement("surface");
  if (element != nullptr) {
    std::string name;
    if (readSurfaceName(element, name)) {
      const int type = matchReferenceSurfaceName(name);
      if (type < 0) warnUnknownSurfaceName(name);
      surface.type = type < 0 ? kUnknownSurfaceType : type;
    }
    surface.instance = childTextOrNA(element, "instance");
    readVersion3Depths(element, width, height, surface.depths);
  }

  readVersion3Header(root, header_);
  width_ = width;
  height_ = height;
  surface_ = std::move(surface);
  loaded_ = true;
  return kReadOk;
}

void ReferenceSurfaceDocument::set(const std::string& version, const DocumentHeader& header,
                                   int width, int height, const SurfaceEntry& surface) {
  header_ = header;
  header_.version = version;
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  surface_ = surface;
  surface_.depths = fitDepths(surface.depths, width_, height_);
}

int ReferenceSurfaceDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, "reference_surface", header_, "voxel",
                              [this](tinyxml2::XMLPrinter& printer) {
                                printer.OpenElement("surface_size");
                                printIntElement(printer, "x", width_);
                                printIntElement(printer, "z", height_);
                                printer.CloseElement();
                                printVersion4Surface(printer, surface_, width_, height_);
                              });
}

}  // namespace upgrade
