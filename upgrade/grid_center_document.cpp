#include "upgrade/grid_center_document.h"

#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

int GridCenterDocument::readVersion3(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  long long fileBytes = 0;
  if (loadVersion3Document(path, document, fileBytes) != kReadOk) return kReadLoadFailed;
  const tinyxml2::XMLElement* root = findVersion3Root(document, "grid_center");
  if (root == nullptr) return kReadNoRoot;

  readVersion3Header(root, header_);
  const tinyxml2::XMLElement* center = root->FirstChildElement("center");
  center_.x = childInt(center, "x", -1);
  center_.z = childInt(center, "y", -1);
  loaded_ = true;
  return kReadOk;
}

void GridCenterDocument::set(const std::string& version, const DocumentHeader& header,
                             GridCenter center) {
  header_ = header;
  header_.version = version;
  center_ = center;
}

int GridCenterDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, "grid_center", header_, "pixel",
                              [this](tinyxml2::XMLPrinter& printer) {
                                printer.OpenElement("center");
                                printIntElement(printer, "x", center_.x);
                                printIntElement(printer, "z", center_.z);
                                printer.CloseElement();
                              });
}

}  // namespace upgrade
