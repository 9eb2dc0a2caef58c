// libFuzzer target over the version-3 readers. Every input is parsed once
// from memory and read as each of the five kinds; records that read
// cleanly and are small are also printed as version 4 into memory, to
// exercise the setters and writers on whatever the readers accepted.
//
// The parse streams the document instead of building TinyXML-2's tree, so
// each input it accepts is also parsed by TinyXML-2 and the two compared:
// TinyXML-2 must accept it too, with the same elements and texts, and the
// captured depths and points must be those its texts give. A difference
// aborts, so that libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tinyxml2.h>

#include "upgrade/grid_center_document.h"
#include "upgrade/markers_document.h"
#include "upgrade/reference_surface_document.h"
#include "upgrade/splines_document.h"
#include "upgrade/surfaces_document.h"
#include "upgrade/version3_source.h"
#include "upgrade/version3_xml.h"

namespace {

using tinyxml2::XMLElement;
using upgrade::Version3Source;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "streamed reading differs from TinyXML-2: %s\n", what);
  std::abort();
}

bool sameText(const char* mine, const char* theirs) {
  if (mine == nullptr || theirs == nullptr) return mine == theirs;
  return std::strcmp(mine, theirs) == 0;
}

// Where an element lies, which decides what of it the source captures.
enum class Place { kTop, kSurfacesRoot, kReferenceRoot, kSurface, kRegion, kOther };

Place childPlace(Place parent, const char* name) {
  const std::string child = name;
  switch (parent) {
    case Place::kTop:
      if (child == "surfaces") return Place::kSurfacesRoot;
      return child == "reference_surface" ? Place::kReferenceRoot : Place::kOther;
    case Place::kSurfacesRoot:
      if (child == "undefined_region") return Place::kRegion;
      return child == "surface" ? Place::kSurface : Place::kOther;
    case Place::kReferenceRoot:
      return child == "surface" ? Place::kSurface : Place::kOther;
    default:
      return Place::kOther;
  }
}

// A captured row against the `z` children of TinyXML-2's `bscan`.
void compareRow(const Version3Source& source, const upgrade::DepthRow& row, const XMLElement* bscan) {
  std::size_t k = 0;
  for (const XMLElement* z = bscan->FirstChildElement("z"); z != nullptr; z = z->NextSiblingElement("z"), ++k) {
    require(k < row.count, "a row holds more depths");
    const char* text = z->GetText();
    int value = -1;
    const bool whole = text == nullptr || upgrade::parseDepthText(text, value) == upgrade::DepthText::kWhole;
    require((source.firstFlaw(row.first + k, 1) == nullptr) == whole, "a depth is flawed in one only");
    require(source.depth(row.first + k) == (whole ? value : -1), "a depth differs");
  }
  require(k == row.count, "a row holds fewer depths");
}

// A captured point against TinyXML-2's `ascan`.
void comparePoint(const upgrade::AscanPoint& point, const XMLElement* ascan) {
  const char* x = upgrade::childText(ascan, "x");
  const char* y = upgrade::childText(ascan, "y");
  require(point.hasX == (x != nullptr) && point.hasY == (y != nullptr), "a point's coordinates differ");
  require(x == nullptr || point.x == upgrade::parseInt(x), "a point's x differs");
  require(y == nullptr || point.y == upgrade::parseInt(y), "a point's y differs");
}

void compareChildren(const Version3Source& source, const tinyxml2::XMLNode* mine, const tinyxml2::XMLNode* theirs,
                     Place place) {
  const XMLElement* next = mine->FirstChildElement();
  std::size_t rows = 0;
  std::size_t points = 0;
  for (const XMLElement* child = theirs->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
    if (place == Place::kSurface && std::strcmp(child->Name(), "bscan") == 0) {
      const auto& captured = source.rowsOf(mine->ToElement());
      require(rows < captured.size(), "a surface holds more rows");
      compareRow(source, captured[rows++], child);
      continue;
    }
    if (place == Place::kRegion) {
      if (std::strcmp(child->Name(), "ascan") != 0) continue;  // read by no one
      const auto& captured = source.pointsOf(mine->ToElement());
      require(points < captured.size(), "a region holds more points");
      comparePoint(captured[points++], child);
      continue;
    }
    require(next != nullptr && std::strcmp(next->Name(), child->Name()) == 0, "an element differs");
    require(sameText(next->GetText(), child->GetText()), "a text differs");
    compareChildren(source, next, child, childPlace(place, child->Name()));
    next = next->NextSiblingElement();
  }
  require(next == nullptr, "an element is left over");
  if (place == Place::kSurface) {
    require(rows == source.rowsOf(mine->ToElement()).size(), "a row is left over");
  }
  if (place == Place::kRegion) {
    require(points == source.pointsOf(mine->ToElement()).size(), "a point is left over");
  }
}

void compareWithTinyXml2(const Version3Source& source, const std::uint8_t* data, std::size_t size) {
  tinyxml2::XMLDocument theirs(true, tinyxml2::PRESERVE_WHITESPACE);
  require(theirs.Parse(reinterpret_cast<const char*>(data), size) == tinyxml2::XML_SUCCESS,
          "TinyXML-2 refuses a document the stream accepts");
  compareChildren(source, &source.document(), &theirs, Place::kTop);
}

// Printing a large grid costs far more than reading it and finds nothing
// new; Strativo's completed 400 x 400 x 8 grids are left to the tests.
const long long kLargestPrintedCells = 20000;

template <typename Document>
void printVersion4(const Document& document) {
  tinyxml2::XMLPrinter printer;
  document.printVersion4(printer);
}

void readEveryKind(const Version3Source& source) {
  upgrade::GridCenterDocument gridCenter;
  if (gridCenter.readVersion3(source) == upgrade::kReadOk) printVersion4(gridCenter);

  upgrade::MarkersDocument markers;
  if (markers.readVersion3(source) == upgrade::kReadOk && markers.markerCount() < kLargestPrintedCells) {
    upgrade::MarkersDocument copy;
    copy.set("4.0.0", markers.header(), markers.markers());
    printVersion4(copy);
  }

  upgrade::SplinesDocument splines;
  if (splines.readVersion3(source) == upgrade::kReadOk && splines.splineCount() < kLargestPrintedCells) {
    upgrade::SplinesDocument copy;
    copy.set("4.0.0", splines.header(), splines.splines());
    printVersion4(copy);
  }

  upgrade::ReferenceSurfaceDocument reference;
  if (reference.readVersion3(source) == upgrade::kReadOk &&
      1LL * reference.surfaceWidth() * reference.surfaceHeight() < kLargestPrintedCells) {
    upgrade::ReferenceSurfaceDocument copy;
    copy.set("4.0.0", reference.header(), reference.surfaceWidth(), reference.surfaceHeight(), reference.surface());
    printVersion4(copy);
  }

  upgrade::SurfacesDocument surfaces;
  if (surfaces.readVersion3(source) == upgrade::kReadOk &&
      1LL * surfaces.surfaceWidth() * surfaces.surfaceHeight() * (surfaces.surfaceCount() + 1) < kLargestPrintedCells) {
    upgrade::SurfacesDocument copy;
    copy.set("4.0.0", surfaces.header(), surfaces.surfaceWidth(), surfaces.surfaceHeight(), surfaces.surfaces(),
             surfaces.undefinedMask());
    printVersion4(copy);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Version3Source source;
  if (!source.parse("input", reinterpret_cast<const char*>(data), size)) return 0;
  compareWithTinyXml2(source, data, size);
  readEveryKind(source);
  return 0;
}
