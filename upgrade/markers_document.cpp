/*
 * Turns a list of labelled points from version-3 XML into version-4 XML. Reading first settles
 * every ground for refusal, then replaces header and markers together. The y and z axes are
 * exchanged on the way in, so the stored positions are already in version-4 order and printing
 * copies them straight out.
 */
#include "upgrade/markers_document.h"

#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

int MarkersDocument::readVersion3(const std::string& path) { return readVersion3File(*this, path); }

int MarkersDocument::readVersion3(const Version3Source& source) {
  const XMLElement* root = findVersion3Root(source, "markers");
  if (root == nullptr) return kReadNoRoot;

  DocumentHeader header;
  readVersion3Header(root, header);
  std::string reason = checkVersion3(header);
  if (!reason.empty()) return reportInvalidDocument(source.name(), "markers", reason);
  const int count = childInt(root, "marker_num", 0);
  // The count sizes the vector below, so it has to be checked before anything is allocated from
  // it.
  reason = checkCount("marker_num", count, source.bytes());
  if (!reason.empty()) return reportInvalidDocument(source.name(), "markers", reason);

  header_ = std::move(header);
  markers_.assign(static_cast<std::size_t>(count), Marker());
  const XMLElement* element = root->FirstChildElement("marker");
  // Stops at whichever runs out first: with `marker_num` 3 and two elements the third marker keeps
  // its defaults, and elements past the announced count are ignored.
  for (int i = 0; i < count && element != nullptr; ++i, element = element->NextSiblingElement("marker")) {
    Marker& marker = markers_[i];
    marker.label = childTextOrNA(element, "label");
    // Reads z before y to exchange the axes: version-3 x 10, y 20, z 30 is stored as {10, 30, 20}.
    marker.position = {{childInt(element, "x", -1), childInt(element, "z", -1), childInt(element, "y", -1)}};
  }
  loaded_ = true;
  return kReadOk;
}

void MarkersDocument::set(const std::string& version, const DocumentHeader& header, std::vector<Marker> markers) {
  header_ = header;
  header_.version = version;
  markers_ = std::move(markers);
}

void MarkersDocument::printVersion4(tinyxml2::XMLPrinter& printer) const {
  printVersion4Document(printer, "markers", header_, "voxel", [this](tinyxml2::XMLPrinter& body) {
    // Written from the vector's size, so the count always matches the `marker` elements that
    // follow.
    printIntElement(body, "marker_num", markerCount());
    for (const Marker& marker : markers_) {
      body.OpenElement("marker");
      printTextElement(body, "label", marker.label.c_str());
      printIntElement(body, "x", marker.position[0]);
      printIntElement(body, "y", marker.position[1]);
      printIntElement(body, "z", marker.position[2]);
      body.CloseElement();
    }
  });
}

int MarkersDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, [this](tinyxml2::XMLPrinter& printer) { printVersion4(printer); });
}

}  // namespace upgrade
