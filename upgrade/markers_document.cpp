#include "upgrade/markers_document.h"

#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

int MarkersDocument::readVersion3(const std::string& path) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  long long fileBytes = 0;
  if (loadVersion3Document(path, document, fileBytes) != kReadOk) return kReadLoadFailed;
  const XMLElement* root = findVersion3Root(document, "markers");
  if (root == nullptr) return kReadNoRoot;

  const int count = childInt(root, "marker_num", 0);
  const std::string reason = checkCount("marker_num", count, fileBytes);
  if (!reason.empty()) return reportInvalidDocument(path, "markers", reason);

  readVersion3Header(root, header_);
  markers_.assign(static_cast<std::size_t>(count), Marker());
  const XMLElement* element = root->FirstChildElement("marker");
  for (int i = 0; i < count && element != nullptr;
       ++i, element = element->NextSiblingElement("marker")) {
    Marker& marker = markers_[i];
    marker.label = childTextOrNA(element, "label");
    marker.position = {{childInt(element, "x", -1), childInt(element, "z", -1),
                        childInt(element, "y", -1)}};
  }
  loaded_ = true;
  return kReadOk;
}

void MarkersDocument::set(const std::string& version, const DocumentHeader& header,
                          const std::vector<Marker>& markers) {
  header_ = header;
  header_.version = version;
  markers_ = markers;
}

int MarkersDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, "markers", header_, "voxel",
                              [this](tinyxml2::XMLPrinter& printer) {
                                printIntElement(printer, "marker_num", markerCount());
                                for (const Marker& marker : markers_) {
                                  printer.OpenElement("marker");
                                  printTextElement(printer, "label", marker.label.c_str());
                                  printIntElement(printer, "x", marker.position[0]);
                                  printIntElement(printer, "y", marker.position[1]);
                                  printIntElement(printer, "z", marker.position[2]);
                                  printer.CloseElement();
                                }
                              });
}

}  // namespace upgrade
