#include "surfacefile/surfaces_writer.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <tinyxml.h>

#include "segmentation/common/scan_geometry.h"
#include "segmentation/layer_segmenter.h"
#include "surfacefile/replace_file.h"

namespace {

// The header of every surfaces file: the viewer the document is meant for
// and a fixed stamp, the same whatever the scan.
constexpr const char* kExecutableName = "ScanLoupe";
constexpr const char* kExecutableVersion = "08/05/2010";
constexpr const char* kModificationDate = "02/27/2012";
constexpr const char* kModificationTime = "17:09:10";
constexpr const char* kScanType = "onh";
constexpr const char* kUnit = "voxel";

// Adds <name>text</name> to `parent` and returns the new element.
TiXmlElement* addTextElement(TiXmlNode* parent, const char* name, const std::string& text) {
  TiXmlElement* element = new TiXmlElement(name);
  element->LinkEndChild(new TiXmlText(text));
  parent->LinkEndChild(element);
  return element;
}

TiXmlElement* addElement(TiXmlNode* parent, const char* name) {
  TiXmlElement* element = new TiXmlElement(name);
  parent->LinkEndChild(element);
  return element;
}

// The top outer surface, every inner surface, then the other outer
// surfaces: the file lists the surfaces from the top of the retina down.
SurfaceList mergeSurfaces(const SurfaceList& outer, const SurfaceList& inner) {
  SurfaceList merged;
  merged.reserve(outer.size() + inner.size());
  if (!outer.empty()) merged.push_back(outer.front());
  merged.insert(merged.end(), inner.begin(), inner.end());
  if (outer.size() > 1) merged.insert(merged.end(), outer.begin() + 1, outer.end());
  return merged;
}

// Every surface is written with the shape of the first one. A shorter
// surface would have to be read past its end; such a list is refused.
bool haveCommonShape(const SurfaceList& surfaces, size_t rows, size_t columns) {
  for (const Surface& surface : surfaces) {
    if (surface.size() < rows) return false;
    for (size_t y = 0; y < rows; ++y) {
      if (surface[y].size() < columns) return false;
    }
  }
  return true;
}

// The document without the undefined region. Returns the root element.
TiXmlElement* buildSurfacesDocument(const SurfaceList& surfaces, size_t rows, size_t columns, TiXmlDocument& document) {
  document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  TiXmlElement* root = addElement(&document, "surfaces");

  TiXmlElement* executable = addElement(root, "executable");
  addTextElement(executable, "name", kExecutableName);
  addTextElement(executable, "version", kExecutableVersion);
  TiXmlElement* modification = addElement(root, "modification");
  addTextElement(modification, "date", kModificationDate);
  addTextElement(modification, "Time", kModificationTime);
  addTextElement(root, "type", kScanType);
  addTextElement(root, "unit", kUnit);

  for (size_t k = 0; k < surfaces.size(); ++k) {
    TiXmlElement* surfaceElement = addElement(root, "surface");
    const std::string number = std::to_string(k + 1);
    addTextElement(surfaceElement, "label", number);
    addTextElement(surfaceElement, "name", number);
    for (size_t y = 0; y < rows; ++y) {
      TiXmlElement* bscan = addElement(surfaceElement, "bscan");
      for (size_t x = 0; x < columns; ++x) addTextElement(bscan, "z", std::to_string(surfaces[k][y][x]));
    }
  }
  return root;
}

// Lists the points of the undefined region's grid on or outside its circle
// of `radius`, x in the outer loop.
void addUndefinedRegion(TiXmlElement* root, int radius) {
  const EnFaceCircle circle = ScanGeometry::undefinedRegionCircle(radius);
  TiXmlElement* region = addElement(root, "undefined_region");
  for (int x = 0; x < ScanGeometry::kUndefinedRegionGridSize; ++x) {
    for (int y = 0; y < ScanGeometry::kUndefinedRegionGridSize; ++y) {
      if (circle.strictlyInside(x, y)) continue;
      TiXmlElement* ascan = addElement(region, "ascan");
      addTextElement(ascan, "x", std::to_string(x));
      addTextElement(ascan, "y", std::to_string(y));
    }
  }
}

void reportWriteFailure(const std::string& path, const std::string& problem) {
  std::cerr << "Strativo: cannot write the surfaces file " << path << ": " << problem << std::endl;
}

// Prints the document to a temporary file beside `path` and renames it
// over `path` only when it is complete, so that a failed or interrupted
// write never leaves half a document or destroys an earlier one. A
// `beforeRename` that gives the document up has said why itself.
bool saveDocument(const TiXmlDocument& document, const std::string& path, const BeforeRename& beforeRename) {
  bool givenUp = false;
  const BeforeRename noting = [&beforeRename, &givenUp](const std::string& temporaryPath) {
    givenUp = !beforeRename(temporaryPath);
    return !givenUp;
  };
  const std::string problem = replaceFileThroughTemporary(
      path,
      [&document](std::FILE* file) {
        document.Print(file);
        return true;
      },
      beforeRename ? noting : nullptr);
  if (!problem.empty() && !givenUp) reportWriteFailure(path, problem);
  return problem.empty();
}

// Builds and saves the document; with `discRadius` >= 0 also the undefined
// region. The shape of every surface is that of the first one.
bool writeDocument(const SurfaceList& surfaces, const std::string& path, const int* discRadius,
                   const BeforeRename& beforeRename) {
  const size_t rows = surfaces.empty() ? 0 : surfaces.front().size();
  const size_t columns = rows == 0 ? 0 : surfaces.front().front().size();
  if (!haveCommonShape(surfaces, rows, columns)) {
    reportWriteFailure(path, "the surfaces differ in size");
    return false;
  }
  TiXmlDocument document;
  TiXmlElement* root = buildSurfacesDocument(surfaces, rows, columns, document);
  if (discRadius != nullptr) addUndefinedRegion(root, *discRadius);
  return saveDocument(document, path, beforeRename);
}

}  // namespace

bool saveSurfacesDocument(SurfaceList surfaces, std::string path) {
  return writeDocument(surfaces, path, nullptr, nullptr);
}

bool writeSurfaces(const LayerSegmenter& segmenter, std::string path, const BeforeRename& beforeRename) {
  return writeDocument(mergeSurfaces(segmenter.outerSurfaces(), segmenter.innerSurfaces()), path, nullptr,
                       beforeRename);
}

bool writeSurfacesInDisc(const LayerSegmenter& segmenter, std::string path, int radius,
                         const BeforeRename& beforeRename) {
  const SurfaceList merged = mergeSurfaces(segmenter.outerSurfaces(), segmenter.innerSurfaces());
  std::cout << merged.size() << std::endl;
  return writeDocument(merged, path, &radius, beforeRename);
}
