/*
 * Carries a grid centre from version-3 XML to version-4 XML, with the record held in between.
 * Reading parses the header into a local and touches the members only once the version check has
 * passed. Printing emits whatever the members hold, so a read or `set` comes first.
 */
#include "upgrade/grid_center_document.h"

#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

int GridCenterDocument::readVersion3(const std::string& path) { return readVersion3File(*this, path); }

int GridCenterDocument::readVersion3(const Version3Source& source) {
  const tinyxml2::XMLElement* root = findVersion3Root(source, "grid_center");
  if (root == nullptr) return kReadNoRoot;

  DocumentHeader header;
  readVersion3Header(root, header);
  const std::string reason = checkVersion3(header);
  if (!reason.empty()) return reportInvalidDocument(source.name(), "grid_center", reason);
  header_ = std::move(header);
  const tinyxml2::XMLElement* center = root->FirstChildElement("center");
  center_.x = childInt(center, "x", -1);
  // Version 3 calls the B-scan axis y, so that value lands in z: x 256, y 64 gives the centre
  // (256, 64), written as x 256, z 64.
  center_.z = childInt(center, "y", -1);
  loaded_ = true;
  return kReadOk;
}

void GridCenterDocument::set(const std::string& version, const DocumentHeader& header, GridCenter center) {
  header_ = header;
  // Must follow the header copy, which would otherwise bring back the old version text. `loaded_`
  // stays as it was, since only a version-3 read sets it.
  header_.version = version;
  center_ = center;
}

void GridCenterDocument::printVersion4(tinyxml2::XMLPrinter& printer) const {
  printVersion4Document(printer, "grid_center", header_, "pixel", [this](tinyxml2::XMLPrinter& body) {
    body.OpenElement("center");
    printIntElement(body, "x", center_.x);
    printIntElement(body, "z", center_.z);
    body.CloseElement();
  });
}

int GridCenterDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, [this](tinyxml2::XMLPrinter& printer) { printVersion4(printer); });
}

}  // namespace upgrade
