#include "report/layer_document.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <expat.h>

#include "upgrade/surface_type_table.h"

namespace {

bool parseWholeNumber(const std::string& text, int* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (errno != 0 || end == begin || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool parseNumber(const std::string& text, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (errno != 0 || end == begin || *end != '\0') return false;
  *value = v;
  return true;
}

// The abbreviation of type `index`: the text between the last "(" and the
// last ")" of its name ("IS/OSJ" of "IS/OS junction (IS/OSJ)").
std::string typeAbbreviation(int index) {
  const std::string name = upgrade::surfaceType(index).name;
  const size_t open = name.rfind('('), close = name.rfind(')');
  return name.substr(open + 1, close - open - 1);
}

// Type of a version-3 surface at `position` as the upgrade types it: by its
// name, then Strativo's type of the position for positions 0 to 7.
int version3Type(const std::string& name, bool hasName, int position) {
  const int type = hasName ? upgrade::matchSurfacesName(name) : -1;
  if (type >= 0 && upgrade::positionalSurfaceType(position) >= 0) return upgrade::positionalSurfaceType(position);
  return type;
}

// Type of a version-4 surface: by its label code, else by its name.
int version4Type(const std::string& label, bool hasLabel, const std::string& name, bool hasName) {
  for (int i = 1; hasLabel && i < upgrade::kSurfaceTypeCount; ++i) {
    if (label == upgrade::surfaceType(i).labelCode) return i;
  }
  return hasName ? upgrade::matchReferenceSurfaceName(name) : -1;
}

// The elements the reader keeps, by their place in the document.
enum class Place {
  Other,
  Version,        // surfaces/version
  VoxelField,     // surfaces/scan_characteristics/voxel_size/(unit|x|y|z)
  SizeField,      // surfaces/surface_size/(x|y|z)
  ScanSizeField,  // surfaces/scan_characteristics/size/(x|y|z)
  SurfaceField,   // surfaces/surface/(label|name)
  Depth,          // surfaces/surface/bscan/(z|y)
  UndefinedField  // surfaces/undefined_region/ascan/(x|y|z)
};

// Streams a surfaces document into a LayerDocument. Texts are gathered
// only for the elements it keeps; depths are checked row by row.
class DocumentReader {
public:
  DocumentReader(const std::string& path, LayerDocument* document) : path_(path), document_(document) {}

  // Reads the file at the path given.
  // Reads the document's file; its bytes are appended to `kept` when given.
  bool readFile(std::string* error, std::string* kept = nullptr) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path_.c_str(), "rb"), std::fclose);
    if (!file) {
      *error = path_ + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    begin();
    std::vector<char> buffer(1 << 20);
    bool last = false;
    while (!last) {
      const size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
      if (std::ferror(file.get())) {
        *error = path_ + ": cannot be read: " + std::strerror(errno);
        return false;
      }
      last = count < buffer.size();
      if (kept) kept->append(buffer.data(), count);
      if (!parse(buffer.data(), count, last, error)) return false;
    }
    return end(error);
  }

  // Reads a document held in memory.
  bool readBytes(const char* bytes, size_t size, std::string* error) {
    begin();
    constexpr size_t kPiece = 1 << 30;  // expat takes the length as an int
    size_t done = 0;
    do {
      const size_t piece = std::min(kPiece, size - done);
      if (!parse(bytes + done, piece, done + piece == size, error)) return false;
      done += piece;
    } while (done < size);
    return end(error);
  }

private:
  using ParserHandle = std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)>;

  std::string path_;
  LayerDocument* document_;
  ParserHandle parserHandle_{nullptr, XML_ParserFree};
  XML_Parser parser_ = nullptr;
  std::vector<std::string> open_;  // names of the open elements, root first
  Place place_ = Place::Other;
  std::string text_;
  std::string problem_;  // why parsing stopped, when the content is wrong
  bool sawRoot_ = false;

  std::string version_;
  bool hasVersion_ = false;
  std::string voxelUnit_;
  double voxel_[3] = {0, 0, 0};
  int voxelFields_ = 0;
  int sizeX_ = 0, sizeZ_ = 0;
  int scanSizeY_ = 0, scanSizeZ_ = 0;  // scan_characteristics/size: depth in y (version 4) or z (version 3)

  struct SurfaceInProgress {
    std::string label, name;
    bool hasLabel = false, hasName = false;
    // Version-3 (z) and version-4 (y) depth elements apart: the version,
    // known only at the end, says which of them are the surface's.
    std::vector<int> zDepths, yDepths;
    std::vector<int> zRowLengths, yRowLengths;
    int zInRow = 0, yInRow = 0;
  };
  std::vector<SurfaceInProgress> surfaces_;
  std::vector<std::array<int, 3>> ascans_;  // x, y, z of undefined_region (-1 when missing)
  std::array<int, 3> ascan_{{-1, -1, -1}};

  void begin() {
    parserHandle_.reset(XML_ParserCreate(nullptr));
    parser_ = parserHandle_.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &DocumentReader::onStart, &DocumentReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &DocumentReader::onText);
  }

  // Feeds `size` bytes to the parser; `last` for the document's end.
  bool parse(const char* bytes, size_t size, bool last, std::string* error) {
    if (XML_Parse(parser_, bytes, static_cast<int>(size), last) == XML_STATUS_OK) return true;
    *error = problem_.empty() ? path_ + ": cannot be read as XML (" + XML_ErrorString(XML_GetErrorCode(parser_)) +
                                    " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ")"
                              : path_ + ": " + problem_;
    return false;
  }

  bool end(std::string* error) {
    if (!sawRoot_) {
      *error = path_ + ": not a surfaces document (no surfaces element)";
      return false;
    }
    return finish(error);
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<DocumentReader*>(self)->start(name);
  }
  static void onEnd(void* self, const XML_Char* name) { static_cast<DocumentReader*>(self)->end(name); }
  static void onText(void* self, const XML_Char* text, int length) {
    DocumentReader* reader = static_cast<DocumentReader*>(self);
    if (reader->place_ != Place::Other) reader->text_.append(text, length);
  }

  // True when the open elements are exactly `path`.
  bool at(std::initializer_list<const char*> path) const {
    if (open_.size() != path.size()) return false;
    size_t i = 0;
    for (const char* name : path) {
      if (open_[i++] != name) return false;
    }
    return true;
  }
  // True when the innermost open element is a child of `parents`.
  bool childOf(std::initializer_list<const char*> parents) const {
    if (open_.size() != parents.size() + 1) return false;
    size_t i = 0;
    for (const char* name : parents) {
      if (open_[i++] != name) return false;
    }
    return true;
  }

  void start(const std::string& name) {
    if (open_.empty()) {
      if (name != "surfaces") {
        problem_ = "not a surfaces document (its root is " + name + ")";
        XML_StopParser(parser_, XML_FALSE);
      }
      sawRoot_ = true;
    }
    open_.push_back(name);
    text_.clear();
    place_ = Place::Other;
    if (at({"surfaces", "version"})) {
      place_ = Place::Version;
    } else if (childOf({"surfaces", "scan_characteristics", "voxel_size"})) {
      place_ = Place::VoxelField;
    } else if (childOf({"surfaces", "scan_characteristics", "size"})) {
      place_ = Place::ScanSizeField;
    } else if (childOf({"surfaces", "surface_size"})) {
      place_ = Place::SizeField;
    } else if (at({"surfaces", "surface"})) {
      surfaces_.emplace_back();
    } else if (at({"surfaces", "surface", "label"}) || at({"surfaces", "surface", "name"})) {
      place_ = Place::SurfaceField;
    } else if (at({"surfaces", "surface", "bscan"})) {
      surfaces_.back().zInRow = surfaces_.back().yInRow = 0;
    } else if (at({"surfaces", "surface", "bscan", "z"}) || at({"surfaces", "surface", "bscan", "y"})) {
      place_ = Place::Depth;
    } else if (at({"surfaces", "undefined_region", "ascan"})) {
      ascan_ = {{-1, -1, -1}};
    } else if (childOf({"surfaces", "undefined_region", "ascan"})) {
      place_ = Place::UndefinedField;
    }
  }

  void end(const std::string& name) {
    switch (place_) {
      case Place::Version:
        version_ = text_;
        hasVersion_ = true;
        break;
      case Place::VoxelField:
        keepVoxelField(name);
        break;
      case Place::SizeField:
        if (name == "x") parseWholeNumber(text_, &sizeX_);
        if (name == "z") parseWholeNumber(text_, &sizeZ_);
        break;
      case Place::ScanSizeField:
        if (name == "y") parseWholeNumber(text_, &scanSizeY_);
        if (name == "z") parseWholeNumber(text_, &scanSizeZ_);
        break;
      case Place::SurfaceField:
        (name == "label" ? surfaces_.back().label : surfaces_.back().name) = text_;
        (name == "label" ? surfaces_.back().hasLabel : surfaces_.back().hasName) = !text_.empty();
        break;
      case Place::Depth:
        keepDepth(name);
        break;
      case Place::UndefinedField: {
        const int axis = name == "x" ? 0 : name == "y" ? 1 : name == "z" ? 2 : -1;
        if (axis >= 0 && !parseWholeNumber(text_, &ascan_[axis])) ascan_[axis] = -1;
        break;
      }
      case Place::Other:
        if (at({"surfaces", "surface", "bscan"})) {
          surfaces_.back().zRowLengths.push_back(surfaces_.back().zInRow);
          surfaces_.back().yRowLengths.push_back(surfaces_.back().yInRow);
        }
        if (at({"surfaces", "undefined_region", "ascan"})) ascans_.push_back(ascan_);
        break;
    }
    place_ = Place::Other;
    text_.clear();
    open_.pop_back();
  }

  void keepVoxelField(const std::string& name) {
    if (name == "unit") {
      voxelUnit_ = text_;
      return;
    }
    const int axis = name == "x" ? 0 : name == "y" ? 1 : name == "z" ? 2 : -1;
    if (axis >= 0 && parseNumber(text_, &voxel_[axis])) ++voxelFields_;
  }

  void keepDepth(const std::string& name) {
    int depth;
    if (!parseWholeNumber(text_, &depth)) {
      problem_ = "surface " + std::to_string(surfaces_.size()) + " holds a " + name + " that is not a whole number";
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    SurfaceInProgress& surface = surfaces_.back();
    (name == "z" ? surface.zDepths : surface.yDepths).push_back(depth);
    ++(name == "z" ? surface.zInRow : surface.yInRow);
  }

  // Voxel size of `scan_characteristics`, in um. Version 3 orders it x, y
  // (B-scan), z (depth) and states micrometres with `unit` "um", millimetres
  // otherwise; version 4 orders it x, y (depth), z (B-scan), in millimetres.
  VoxelSize voxelSize(bool four) const {
    if (voxelFields_ != 3) return VoxelSize();
    const double scale = (!four && voxelUnit_ == "um") ? 1.0 : 1000.0;
    return four ? VoxelSize{voxel_[0] * scale, voxel_[2] * scale, voxel_[1] * scale}
                : VoxelSize{voxel_[0] * scale, voxel_[1] * scale, voxel_[2] * scale};
  }

  // Checks the rows of surface `s` (their depth elements of the form
  // `four` says) against the grid (set by the first surface of a version-3
  // document).
  bool checkShape(size_t s, bool four, std::string* error) {
    const std::vector<int>& rowLengths = four ? surfaces_[s].yRowLengths : surfaces_[s].zRowLengths;
    LayerDocument& d = *document_;
    if (d.width == 0 && d.height == 0) {
      d.height = static_cast<int>(rowLengths.size());
      d.width = rowLengths.empty() ? 0 : rowLengths[0];
    }
    std::string problem;
    for (size_t row = 0; row < rowLengths.size() && problem.empty(); ++row) {
      if (rowLengths[row] != d.width) {
        problem = "B-scan " + std::to_string(row) + " holds " + std::to_string(rowLengths[row]) + " depths, not " +
                  std::to_string(d.width);
      }
    }
    if (problem.empty() && static_cast<int>(rowLengths.size()) != d.height) {
      problem = "it holds " + std::to_string(rowLengths.size()) + " B-scans of depths, not " + std::to_string(d.height);
    }
    if (problem.empty() && (d.width == 0 || d.height == 0)) problem = "it holds no depths";
    if (problem.empty()) return true;
    *error =
        path_ + ": surface " + std::to_string(s + 1) + " (" + onOneLine(document_->surfaces[s].name) + "): " + problem;
    return false;
  }

  bool finish(std::string* error) {
    LayerDocument& d = *document_;
    const bool four = hasVersion_ && !version_.empty() && version_[0] == '4';
    d.formVersion = four ? 4 : 3;
    if (four) {
      if (sizeX_ <= 0 || sizeZ_ <= 0) {
        *error = path_ + ": a version-4 document without a valid surface_size";
        return false;
      }
      d.width = sizeX_;
      d.height = sizeZ_;
    }
    d.voxelSize = voxelSize(four);
    d.scanDepth = std::max(0, four ? scanSizeY_ : scanSizeZ_);
    if (!hasVersion_ && d.voxelSize.x == 0) {
      d.voxelSize = kStrativoVoxelSize;
      d.strativoDefaults = true;
    }
    for (size_t s = 0; s < surfaces_.size(); ++s) {
      SurfaceInProgress& in = surfaces_[s];
      const int position = static_cast<int>(s);
      const int type =
          four ? version4Type(in.label, in.hasLabel, in.name, in.hasName) : version3Type(in.name, in.hasName, position);
      DocumentSurface surface;
      surface.knownType = type > 0;
      surface.name = surface.knownType ? typeAbbreviation(type)
                                       : (in.hasName ? in.name : "surface " + std::to_string(position + 1));
      surface.depths = std::move(four ? in.yDepths : in.zDepths);
      d.surfaces.push_back(std::move(surface));
      if (!checkShape(s, four, error)) return false;
    }
    if (d.surfaces.size() < 2) {
      *error = path_ + ": holds " + std::to_string(d.surfaces.size()) + " surface(s); a report needs at least two";
      return false;
    }
    // Columns outside the grid are ignored: Strativo lists a fixed 400 x 400
    // grid whatever the scan's size.
    d.undefined.assign(static_cast<size_t>(d.width) * d.height, 0);
    for (const auto& ascan : ascans_) {
      const int x = ascan[0], y = ascan[four ? 2 : 1];
      if (x >= 0 && y >= 0 && x < d.width && y < d.height) d.undefined[static_cast<size_t>(y) * d.width + x] = 1;
    }
    return true;
  }
};

}  // namespace

std::string onOneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

std::vector<std::vector<int>> depthRows(const std::vector<int>& depths, int width, int height) {
  std::vector<std::vector<int>> rows(height);
  for (int y = 0; y < height; ++y)
    rows[y].assign(depths.begin() + static_cast<std::ptrdiff_t>(y) * width,
                   depths.begin() + static_cast<std::ptrdiff_t>(y + 1) * width);
  return rows;
}

std::vector<std::vector<int>> surfaceRows(const LayerDocument& document, int surface) {
  return depthRows(document.surfaces[surface].depths, document.width, document.height);
}

bool readLayerDocument(const std::string& path, LayerDocument* document, std::string* error) {
  *document = LayerDocument();
  DocumentReader reader(path, document);
  return reader.readFile(error);
}

bool readLayerDocumentKeepingBytes(const std::string& path, LayerDocument* document, std::string* bytes,
                                   std::string* error) {
  *document = LayerDocument();
  bytes->clear();
  DocumentReader reader(path, document);
  return reader.readFile(error, bytes);
}

bool readLayerDocumentBytes(const char* bytes, size_t size, const std::string& name, LayerDocument* document,
                            std::string* error) {
  *document = LayerDocument();
  DocumentReader reader(name, document);
  return reader.readBytes(bytes, size, error);
}

DepthPlace firstImpossibleDepth(const LayerDocument& document, int samples) {
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    const std::vector<int>& depths = document.surfaces[s].depths;
    for (size_t i = 0; i < depths.size(); ++i) {
      const int z = depths[i];
      if (z < kMissingDepth || z >= samples) {
        return DepthPlace{static_cast<int>(s), static_cast<int>(i / document.width),
                          static_cast<int>(i % document.width), z};
      }
    }
  }
  return DepthPlace();
}
