#include "report/layer_document.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <tinyxml2.h>

#include "upgrade/surface_type_table.h"

namespace {

using tinyxml2::XMLElement;

bool parseWholeNumber(const char* text, int* value) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool parseNumber(const char* text, double* value) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

const char* childText(const XMLElement* element, const char* name) {
  const XMLElement* child = element ? element->FirstChildElement(name) : nullptr;
  return child ? child->GetText() : nullptr;
}

// The abbreviation of type `index`: the text between the last "(" and the
// last ")" of its name ("IS/OSJ" of "IS/OS junction (IS/OSJ)").
std::string typeAbbreviation(int index) {
  const std::string name = upgrade::surfaceType(index).name;
  const size_t open = name.rfind('('), close = name.rfind(')');
  return name.substr(open + 1, close - open - 1);
}

// Names surface `position` of a version-3 document as the upgrade types it.
void nameVersion3Surface(const XMLElement* surface, int position, DocumentSurface* out) {
  const char* name = childText(surface, "name");
  int type = name ? upgrade::matchSurfacesName(name) : -1;
  if (type >= 0 && upgrade::positionalSurfaceType(position) >= 0) type = upgrade::positionalSurfaceType(position);
  out->knownType = type > 0;
  out->name = out->knownType ? typeAbbreviation(type) : (name && *name ? name : "surface " + std::to_string(position + 1));
}

// Names a version-4 surface by its label code, else by its name.
void nameVersion4Surface(const XMLElement* surface, int position, DocumentSurface* out) {
  int type = -1;
  if (const char* label = childText(surface, "label")) {
    for (int i = 1; i < upgrade::kSurfaceTypeCount && type < 0; ++i) {
      if (std::strcmp(label, upgrade::surfaceType(i).labelCode) == 0) type = i;
    }
  }
  const char* name = childText(surface, "name");
  if (type < 0 && name) type = upgrade::matchReferenceSurfaceName(name);
  out->knownType = type > 0;
  out->name = out->knownType ? typeAbbreviation(type) : (name && *name ? name : "surface " + std::to_string(position + 1));
}

// Reads the rows (`bscan`) of depth elements `depthName` of `surface` into
// `out`, which must come to `width` x `height` unless they are 0, in which
// case the first surface's shape sets them.
bool readDepthRows(const XMLElement* surface, const char* depthName, int* width, int* height,
                   std::vector<int>* out, std::string* error) {
  int rows = 0;
  for (const XMLElement* bscan = surface->FirstChildElement("bscan"); bscan;
       bscan = bscan->NextSiblingElement("bscan"), ++rows) {
    int columns = 0;
    for (const XMLElement* z = bscan->FirstChildElement(depthName); z; z = z->NextSiblingElement(depthName)) {
      int depth;
      if (!parseWholeNumber(z->GetText(), &depth)) {
        *error = std::string("a ") + depthName + " that is not a whole number";
        return false;
      }
      out->push_back(depth);
      ++columns;
    }
    if (*width == 0 && rows == 0) *width = columns;
    if (columns != *width) {
      *error = "B-scan " + std::to_string(rows) + " holds " + std::to_string(columns) + " depths, not " +
               std::to_string(*width);
      return false;
    }
  }
  if (*height == 0) *height = rows;
  if (rows != *height || rows == 0 || *width == 0) {
    *error = "it holds " + std::to_string(rows) + " B-scans of depths, not " + std::to_string(*height);
    return false;
  }
  return true;
}

// Voxel size of `scan_characteristics`, in um. Version 3 orders it x, y
// (B-scan), z (depth) and states micrometres with `unit` "um", millimetres
// otherwise; version 4 orders it x, y (depth), z (B-scan), in millimetres.
VoxelSize documentVoxelSize(const XMLElement* root, int formVersion) {
  const XMLElement* voxel = root->FirstChildElement("scan_characteristics");
  voxel = voxel ? voxel->FirstChildElement("voxel_size") : nullptr;
  double x = 0, y = 0, z = 0;
  if (!voxel || !parseNumber(childText(voxel, "x"), &x) || !parseNumber(childText(voxel, "y"), &y) ||
      !parseNumber(childText(voxel, "z"), &z)) {
    return VoxelSize();
  }
  const char* unit = childText(voxel, "unit");
  const double scale = (formVersion == 3 && unit && std::strcmp(unit, "um") == 0) ? 1.0 : 1000.0;
  if (formVersion == 4) std::swap(y, z);
  return VoxelSize{x * scale, y * scale, z * scale};
}

void markUndefinedColumns(const XMLElement* root, const char* rowName, LayerDocument* document) {
  document->undefined.assign(static_cast<size_t>(document->width) * document->height, 0);
  const XMLElement* region = root->FirstChildElement("undefined_region");
  for (const XMLElement* ascan = region ? region->FirstChildElement("ascan") : nullptr; ascan;
       ascan = ascan->NextSiblingElement("ascan")) {
    int x, y;
    if (!parseWholeNumber(childText(ascan, "x"), &x) || !parseWholeNumber(childText(ascan, rowName), &y)) continue;
    if (x < 0 || y < 0 || x >= document->width || y >= document->height) continue;
    document->undefined[static_cast<size_t>(y) * document->width + x] = 1;
  }
}

}  // namespace

bool readLayerDocument(const std::string& path, LayerDocument* document, std::string* error) {
  *document = LayerDocument();
  tinyxml2::XMLDocument xml;
  if (xml.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    *error = path + ": cannot be read as XML (" + xml.ErrorName() + ")";
    return false;
  }
  const XMLElement* root = xml.FirstChildElement("surfaces");
  if (!root) {
    *error = path + ": not a surfaces document (no surfaces element)";
    return false;
  }
  const char* version = childText(root, "version");
  document->formVersion = (version && version[0] == '4') ? 4 : 3;
  const bool four = document->formVersion == 4;
  if (four) {
    const XMLElement* size = root->FirstChildElement("surface_size");
    if (!size || !parseWholeNumber(childText(size, "x"), &document->width) ||
        !parseWholeNumber(childText(size, "z"), &document->height) || document->width <= 0 ||
        document->height <= 0) {
      *error = path + ": a version-4 document without a valid surface_size";
      return false;
    }
  }
  document->voxelSize = documentVoxelSize(root, document->formVersion);
  if (!version && document->voxelSize.x == 0) {
    document->voxelSize = kStrativoVoxelSize;
    document->strativoDefaults = true;
  }

  int position = 0;
  for (const XMLElement* surface = root->FirstChildElement("surface"); surface;
       surface = surface->NextSiblingElement("surface"), ++position) {
    DocumentSurface entry;
    if (four) {
      nameVersion4Surface(surface, position, &entry);
    } else {
      nameVersion3Surface(surface, position, &entry);
    }
    std::string problem;
    if (!readDepthRows(surface, four ? "y" : "z", &document->width, &document->height, &entry.depths, &problem)) {
      *error = path + ": surface " + std::to_string(position + 1) + " (" + entry.name + "): " + problem;
      return false;
    }
    document->surfaces.push_back(std::move(entry));
  }
  if (document->surfaces.size() < 2) {
    *error = path + ": holds " + std::to_string(document->surfaces.size()) +
             " surface(s); a report needs at least two";
    return false;
  }
  markUndefinedColumns(root, four ? "z" : "y", document);
  return true;
}
