#include "upgrade/surfaces_document.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "upgrade/surface_type_table.h"
#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

namespace {

// Strativo's result files carry no version. Its usual scans are Bioptigen
// scans of 400 x 400 A-scans of 1024 samples centred on the optic nerve
// head, with eight surfaces on the full en-face grid.
const int kStrativoGridWidth = 400;
const int kStrativoGridHeight = 400;
const int kStrativoSurfaceCount = 8;
const int kStrativoScanDepth = 1024;

// A grid of surfaces: `count` surfaces of `height` rows of `width` depths.
struct SurfacesGrid {
  int width = 0;
  int height = 0;
  int count = 0;
  bool operator==(const SurfacesGrid& other) const {
    return width == other.width && height == other.height && count == other.count;
  }
};

const SurfacesGrid kUsualStrativoGrid{kStrativoGridWidth, kStrativoGridHeight, kStrativoSurfaceCount};

// The grid of one of Strativo's files, which give it only by their
// elements: the number of `surface` elements, the most `bscan` rows of any
// of them and the most `z` depths of any row, so that no depth of a scan of
// another size is cut off or padded in. A file without any depth gets the
// usual grid.
SurfacesGrid strativoGridOf(const Version3Source& source, const XMLElement* root) {
  SurfacesGrid grid;
  for (const XMLElement* surface = root->FirstChildElement("surface"); surface != nullptr;
       surface = surface->NextSiblingElement("surface")) {
    ++grid.count;
    const std::vector<DepthRow>& rows = source.rowsOf(surface);
    grid.height = std::max(grid.height, static_cast<int>(std::min<std::size_t>(rows.size(), INT_MAX)));
    for (const DepthRow& row : rows) {
      grid.width = std::max(grid.width, static_cast<int>(std::min<std::size_t>(row.count, INT_MAX)));
    }
  }
  return grid.width > 0 && grid.height > 0 ? grid : kUsualStrativoGrid;
}

// Completes the header of one of Strativo's files with the description of
// its scans, `width` A-scans by `height` B-scans of 1024 samples (Strativo's
// documents do not record the depth).
void completeStrativoScan(DocumentHeader& header, bool hasExecutable, int width, int height) {
  if (hasExecutable) {
    header.executableName = "Strativo";
    header.executableVersion = "1.0";
    header.authors = "Lenora J. Marwit";
    header.institute = "Layered Tissue Imaging Group, The University of Vorn";
  }
  header.manufacturer = kManufacturerBioptigen;
  header.size = {{width, kStrativoScanDepth, height}};
  header.voxelSize = {{0.0035f, 0.00153f, 0.0035f}};
  header.laterality = kLateralityNA;
  header.centerType = kCenterONH;
}

void convertMicrometres(const XMLElement* root, DocumentHeader& header) {
  const XMLElement* scan = root->FirstChildElement("scan_characteristics");
  const XMLElement* voxel = scan == nullptr ? nullptr : scan->FirstChildElement("voxel_size");
  const char* unit = childText(voxel, "unit");
  if (unit == nullptr || std::string(unit) != "um") return;  // exactly "um"
  for (float& size : header.voxelSize) size /= 1000.0f;
}

// The type of the surface at `position` with the given name, printing the
// unknown-name warning when nothing matches.
int surfaceTypeOfName(const std::string& name, int position) {
  const int matched = matchSurfacesName(name);
  if (matched < 0) {
    warnUnknownSurfaceName(name);
    return kUnknownSurfaceType;
  }
  const int positional = positionalSurfaceType(position);
  return positional >= 0 ? positional : matched;
}

void readUndefinedRegion(const Version3Source& source, const XMLElement* root, int width, int height,
                         std::vector<unsigned char>& mask) {
  const XMLElement* region = root->FirstChildElement("undefined_region");
  if (region == nullptr) return;
  for (const AscanPoint& point : source.pointsOf(region)) {
    if (!point.hasX || !point.hasY) continue;  // not a point
    if (point.x < 0 || point.x >= width || point.y < 0 || point.y >= height) continue;
    mask[static_cast<std::size_t>(point.y) * width + point.x] = 1;
  }
}

}  // namespace

int SurfacesDocument::readVersion3(const std::string& path) { return readVersion3File(*this, path); }

int SurfacesDocument::readVersion3(const Version3Source& source) {
  const XMLElement* root = findVersion3Root(source, "surfaces");
  if (root == nullptr) return kReadNoRoot;

  DocumentHeader header;
  readVersion3Header(root, header);
  std::string reason = checkVersion3(header);
  if (!reason.empty()) return reportInvalidDocument(source.name(), "surfaces", reason);
  const long long number = upgrade::versionNumber(header.version);
  const bool strativoFile = number == 0;
  convertMicrometres(root, header);

  const XMLElement* size = root->FirstChildElement("surface_size");
  SurfacesGrid grid{childInt(size, "x", 0), childInt(size, "y", 0), childInt(root, "surface_num", 0)};
  if (strativoFile) {
    grid = strativoGridOf(source, root);
    completeStrativoScan(header, root->FirstChildElement("executable") != nullptr, grid.width, grid.height);
  }
  // The usual grid of Strativo's files is read whatever the file's size.
  if (!(strativoFile && grid == kUsualStrativoGrid)) {
    reason = checkGrid(grid.width, grid.height, grid.count, source.bytes());
    if (!reason.empty()) return reportInvalidDocument(source.name(), "surfaces", reason);
  }
  const int width = grid.width;
  const int height = grid.height;
  const int count = grid.count;

  std::vector<SurfaceEntry> surfaces(static_cast<std::size_t>(count), makeUnknownSurface(width, height));
  const XMLElement* element = root->FirstChildElement("surface");
  for (int i = 0; i < count && element != nullptr; ++i, element = element->NextSiblingElement("surface")) {
    SurfaceEntry& surface = surfaces[i];
    std::string name;
    if (readSurfaceName(element, name)) surface.type = surfaceTypeOfName(name, i);
    surface.instance = childTextOrNA(element, "instance");
    // Strativo's documents take their grid from their longest rows.
    const RowFit fit = strativoFile ? RowFit::kWithinGrid : RowFit::kExact;
    reason =
        readVersion3Depths(source, element, width, height, fit, "surface " + std::to_string(i + 1), surface.depths);
    if (!reason.empty()) return reportInvalidDocument(source.name(), "surfaces", reason);
  }

  std::vector<unsigned char> mask(static_cast<std::size_t>(width) * height, 0);
  readUndefinedRegion(source, root, width, height, mask);

  header_ = std::move(header);
  versionNumber_ = number;
  width_ = width;
  height_ = height;
  surfaces_.swap(surfaces);
  undefinedMask_.swap(mask);
  loaded_ = true;
  return kReadOk;
}

void SurfacesDocument::set(const std::string& version, const DocumentHeader& header, int width, int height,
                           std::vector<SurfaceEntry> surfaces, std::vector<unsigned char> undefinedMask) {
  header_ = header;
  header_.version = version;
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  surfaces_ = std::move(surfaces);
  for (SurfaceEntry& surface : surfaces_) fitDepths(surface.depths, width_, height_);
  undefinedMask_ = std::move(undefinedMask);
  undefinedMask_.resize(static_cast<std::size_t>(width_) * height_, 0);
}

void SurfacesDocument::printBody(tinyxml2::XMLPrinter& printer) const {
  printer.OpenElement("surface_size");
  printIntElement(printer, "x", width_);
  printIntElement(printer, "z", height_);
  printer.CloseElement();
  printIntElement(printer, "surface_num", surfaceCount());
  for (const SurfaceEntry& surface : surfaces_) printVersion4Surface(printer, surface, width_, height_);

  // Always present, empty when no column is undefined.
  printer.OpenElement("undefined_region");
  for (int r = 0; r < height_; ++r) {
    for (int k = 0; k < width_; ++k) {
      if (!isUndefined(r, k)) continue;
      printer.OpenElement("ascan");
      printIntElement(printer, "x", k);
      printIntElement(printer, "z", r);
      printer.CloseElement();
    }
  }
  printer.CloseElement();
}

void SurfacesDocument::printVersion4(tinyxml2::XMLPrinter& printer) const {
  printVersion4Document(printer, "surfaces", header_, "voxel",
                        [this](tinyxml2::XMLPrinter& bodyPrinter) { printBody(bodyPrinter); });
}

int SurfacesDocument::writeVersion4(const std::string& path) const {
  return saveVersion4Document(path, [this](tinyxml2::XMLPrinter& printer) { printVersion4(printer); });
}

}  // namespace upgrade
