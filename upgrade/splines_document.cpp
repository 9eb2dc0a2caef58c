/*
 * Converts plane-bound point sequences from version 3 to version 4. Reading exchanges y and z in
 * two places, in the coordinates of each point and in the plane's code, and the two must stay in
 * step. The splines are gathered in a local vector and swapped into the record once all of them
 * have been accepted. Printing then needs no axis logic, only the text for each code.
 */
#include "upgrade/splines_document.h"

#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

int splinePlaneCodeOf(const std::string& text) {
  const std::string key = toLowerCase(text);
  // Exchanging y and z turns "yz" into ZY and "xy" into XZ. "xz" becomes XY and needs no test of
  // its own, because the fallback returns the same code.
  if (key == "yz") return kSplinePlaneZY;
  if (key == "xy") return kSplinePlaneXZ;
  return kSplinePlaneXY;
}

const char* splinePlaneDisplayText(int code) {
  static const char* const kTexts[] = {"NA", "XY", "ZY", "XZ"};
  // Keeps the index within the four texts, so codes 0 to 3 are the whole valid range.
  if (code < 0 || code > 3) return nullptr;
  return kTexts[code];
}

namespace {

// Reads one version-3 `spline` element; `pointCount` has been checked.
Spline readSpline(const XMLElement* element, int pointCount) {
  Spline spline;
  const char* plane = childText(element, "plane");
  spline.plane = plane == nullptr ? kSplinePlaneXY : splinePlaneCodeOf(plane);
  const XMLElement* point = element->FirstChildElement("point");
  // Points are appended rather than sized in advance: `point_num` 5 with three `point` elements
  // gives three points, and 3 is what gets written back.
  for (int i = 0; i < pointCount && point != nullptr; ++i, point = point->NextSiblingElement("point")) {
    // The z child is read into the second slot: x 1, y 2, z 3 is stored as {1, 3, 2}.
    spline.points.push_back({{childInt(point, "x", -1), childInt(point, "z", -1), childInt(point, "y", -1)}});
  }
  const char* closed = childText(element, "closed");
  // The whole text has to be "y" or "Y"; "yes" leaves the spline open.
  spline.closed = closed != nullptr && toLowerCase(closed) == "y";
  return spline;
}

}  // namespace

int SplinesDocument::readVersion3(const std::string& path) { return readVersion3File(*this, path); }

int SplinesDocument::readVersion3(const Version3Source& source) {
  const XMLElement* root = findVersion3Root(source, "splines");
  if (root == nullptr) return kReadNoRoot;

  DocumentHeader header;
  readVersion3Header(root, header);
  std::string reason = checkVersion3(header);
  if (!reason.empty()) return reportInvalidDocument(source.name(), "splines", reason);
  const int count = childInt(root, "spline_num", 0);
  reason = checkCount("spline_num", count, source.bytes());
  if (!reason.empty()) return reportInvalidDocument(source.name(), "splines", reason);

  // A local vector, because a later spline's `point_num` can still refuse the document after
  // earlier ones have been read.
  std::vector<Spline> splines(static_cast<std::size_t>(count));
  const XMLElement* element = root->FirstChildElement("spline");
  for (int i = 0; i < count && element != nullptr; ++i, element = element->NextSiblingElement("spline")) {
    const int pointCount = childInt(element, "point_num", 0);
    // Each spline's own count is checked before its points are read. Elements beyond `spline_num`
    // are never visited, so their counts cannot cause a refusal.
    reason = checkCount("point_num", pointCount, source.bytes());
    if (!reason.empty()) return reportInvalidDocument(source.name(), "splines", reason);
    splines[i] = readSpline(element, pointCount);
  }

  header_ = std::move(header);
  splines_.swap(splines);
  loaded_ = true;
  return kReadOk;
}

void SplinesDocument::set(const std::string& version, const DocumentHeader& header, std::vector<Spline> splines) {
  header_ = header;
  header_.version = version;
  splines_ = std::move(splines);
}

namespace {

void printSpline(tinyxml2::XMLPrinter& printer, const Spline& spline) {
  printer.OpenElement("spline");
  printTextElement(printer, "plane", splinePlaneDisplayText(spline.plane));
  // Taken from the points held, not from the number announced in the version-3 document.
  printIntElement(printer, "point_num", static_cast<int>(spline.points.size()));
  for (const std::array<int, 3>& point : spline.points) {
    printer.OpenElement("point");
    printIntElement(printer, "x", point[0]);
    printIntElement(printer, "y", point[1]);
    printIntElement(printer, "z", point[2]);
    printer.CloseElement();
  }
  printTextElement(printer, "closed", spline.closed ? "Y" : "N");
  printer.CloseElement();
}

}  // namespace

void SplinesDocument::printVersion4(tinyxml2::XMLPrinter& printer) const {
  printVersion4Document(printer, "splines", header_, "voxel", [this](tinyxml2::XMLPrinter& body) {
    printIntElement(body, "spline_num", splineCount());
    for (const Spline& spline : splines_) printSpline(body, spline);
  });
}

int SplinesDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, [this](tinyxml2::XMLPrinter& printer) { printVersion4(printer); });
}

}  // namespace upgrade
