/*
 * Loads the whole XML file into a tinyxml2 tree, then walks it once, copying labels, depths and
 * undefined columns into plain vectors. The numbers go through parseWholeNumber, which accepts
 * null text, so missing children and empty elements need no separate test. The target is cleared
 * first and filled as the walk proceeds; after a failure it can hold the surfaces read up to that
 * point.
 */
#include "tools/surfaces_document.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <tinyxml2.h>

namespace {

bool parseWholeNumber(const char* text, int* value) {
  if (!text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  // Refuses "12.5", where parsing stops at the point, and values that fit a long but not an int.
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

const char* childText(const tinyxml2::XMLElement* element, const char* name) {
  const tinyxml2::XMLElement* child = element->FirstChildElement(name);
  return child ? child->GetText() : nullptr;
}

}  // namespace

const Surface* SurfacesDocument::find(int label) const {
  // With repeated labels the first in file order wins. The pointer refers into `surfaces` and
  // holds only while that vector is unchanged.
  for (const auto& entry : surfaces) {
    if (entry.first == label) return &entry.second;
  }
  return nullptr;
}

bool readSurfacesDocument(const std::string& path, SurfacesDocument* document, std::string* error) {
  *document = SurfacesDocument();
  tinyxml2::XMLDocument xml;
  if (xml.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    *error = path + ": cannot be read as XML (" + xml.ErrorName() + ")";
    return false;
  }
  const tinyxml2::XMLElement* root = xml.FirstChildElement("surfaces");
  if (!root) {
    *error = path + ": no surfaces element";
    return false;
  }
  for (const tinyxml2::XMLElement* surface = root->FirstChildElement("surface"); surface;
       surface = surface->NextSiblingElement("surface")) {
    int label = 0;
    if (!parseWholeNumber(childText(surface, "label"), &label)) label = 0;
    Surface rows;
    for (const tinyxml2::XMLElement* bscan = surface->FirstChildElement("bscan"); bscan;
         bscan = bscan->NextSiblingElement("bscan")) {
      std::vector<int> row;
      for (const tinyxml2::XMLElement* z = bscan->FirstChildElement("z"); z; z = z->NextSiblingElement("z")) {
        int depth;
        if (!parseWholeNumber(z->GetText(), &depth)) {
          *error = path + ": surface " + std::to_string(label) + " holds a z that is not a whole number";
          return false;
        }
        row.push_back(depth);
      }
      // A bscan without any z still adds an empty row, so a row's index stays its position among
      // the bscan elements.
      rows.push_back(std::move(row));
    }
    document->surfaces.emplace_back(label, std::move(rows));
  }
  if (const tinyxml2::XMLElement* region = root->FirstChildElement("undefined_region")) {
    for (const tinyxml2::XMLElement* ascan = region->FirstChildElement("ascan"); ascan;
         ascan = ascan->NextSiblingElement("ascan")) {
      int x, y;
      if (!parseWholeNumber(childText(ascan, "x"), &x) || !parseWholeNumber(childText(ascan, "y"), &y)) {
        *error = path + ": an undefined_region ascan without whole-number x and y";
        return false;
      }
      document->undefinedColumns.emplace_back(x, y);
    }
  }
  return true;
}
