/*
 * Converts a document holding a single surface over a grid from version 3 to version 4. Reading
 * builds header, size and surface in locals, since a bad depth can still refuse the document at
 * the very end, and then moves them all into the record. Parsing and printing of the surface
 * element itself are left to the shared surface functions.
 */
#include "upgrade/reference_surface_document.h"

#include "upgrade/surface_type_table.h"
#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

int ReferenceSurfaceDocument::readVersion3(const std::string& path) { return readVersion3File(*this, path); }

int ReferenceSurfaceDocument::readVersion3(const Version3Source& source) {
  const XMLElement* root = findVersion3Root(source, "reference_surface");
  if (root == nullptr) return kReadNoRoot;

  DocumentHeader header;
  readVersion3Header(root, header);
  std::string reason = checkVersion3(header);
  if (!reason.empty()) return reportInvalidDocument(source.name(), "reference_surface", reason);
  const XMLElement* size = root->FirstChildElement("surface_size");
  const int width = childInt(size, "x", 0);
  const int height = childInt(size, "y", 0);
  // Comes before the surface is made, because that allocates width * height depths.
  reason = checkGrid(width, height, 1, source.bytes());
  if (!reason.empty()) return reportInvalidDocument(source.name(), "reference_surface", reason);

  // Starts as type 0 with every depth -1, and stays so when the document has no `surface` element,
  // which still counts as a successful read.
  SurfaceEntry surface = makeUnknownSurface(width, height);
  const XMLElement* element = root->FirstChildElement("surface");
  if (element != nullptr) {
    std::string name;
    if (readSurfaceName(element, name)) {
      const int type = matchReferenceSurfaceName(name);
      // Only a name that is present but not recognised warns; a missing name leaves type 0
      // silently.
      if (type < 0) warnUnknownSurfaceName(name);
      surface.type = type < 0 ? kUnknownSurfaceType : type;
    }
    surface.instance = childTextOrNA(element, "instance");
    // With `surface_size` x 4, y 3 an exact fit accepts three rows of four depths, or no rows at
    // all.
    reason = readVersion3Depths(source, element, width, height, RowFit::kExact, "the surface", surface.depths);
    if (!reason.empty()) return reportInvalidDocument(source.name(), "reference_surface", reason);
  }

  // Nothing below can refuse the document, so the old record is replaced as a whole.
  header_ = std::move(header);
  width_ = width;
  height_ = height;
  surface_ = std::move(surface);
  loaded_ = true;
  return kReadOk;
}

void ReferenceSurfaceDocument::set(const std::string& version, const DocumentHeader& header, int width, int height,
                                   SurfaceEntry surface) {
  header_ = header;
  header_.version = version;
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  surface_ = std::move(surface);
  // Uses the clamped sizes set just above: a width of -5 becomes 0 and leaves no depths.
  fitDepths(surface_.depths, width_, height_);
}

void ReferenceSurfaceDocument::printVersion4(tinyxml2::XMLPrinter& printer) const {
  printVersion4Document(printer, "reference_surface", header_, "voxel", [this](tinyxml2::XMLPrinter& body) {
    body.OpenElement("surface_size");
    printIntElement(body, "x", width_);
    printIntElement(body, "z", height_);
    body.CloseElement();
    printVersion4Surface(body, surface_, width_, height_);
  });
}

int ReferenceSurfaceDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, [this](tinyxml2::XMLPrinter& printer) { printVersion4(printer); });
}

}  // namespace upgrade
