/*
 * Turns the tree of a parsed version-3 document into plain values and decides whether its declared
 * version and sizes can be accepted. Loading comes first, then the root lookup, and only then the
 * header, whose fields are read through small lookups that tolerate missing elements. The checks
 * share one convention: they return an empty string when satisfied and otherwise a reason that
 * fits the message of an invalid document. Numbers are clamped to their type's range, so that
 * later arithmetic starts from bounded values.
 */
#include "upgrade/version3_xml.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace upgrade {

using tinyxml2::XMLElement;

bool loadVersion3Source(const std::string& path, Version3Source& source) {
  if (source.load(path)) return true;
  std::fprintf(stderr, "%s\n", source.error().c_str());
  std::fflush(stderr);
  return false;
}

// Looks among the top-level elements only. The result belongs to the tree inside `source`, so it
// must not outlive it, and it has to be tested for null before readVersion3Header, which
// dereferences its root.
const XMLElement* findVersion3Root(const Version3Source& source, const char* kind) {
  const XMLElement* root = source.document().FirstChildElement(kind);
  if (root == nullptr) {
    std::printf("Error: No %s tag\n", kind);
    std::fflush(stdout);
  }
  return root;
}

// Returns kReadInvalid so that a caller can report and fail in one statement.
int reportInvalidDocument(const std::string& path, const char* kind, const std::string& reason) {
  std::fprintf(stderr, "%s: invalid %s document: %s\n", path.c_str(), kind, reason.c_str());
  std::fflush(stderr);
  return kReadInvalid;
}

// Makes text from a document fit on one line of a message: outer white space goes first, so the
// limit of 40 bytes is spent on content, and "..." is added only when something was cut.
std::string textForMessage(const std::string& text) {
  const std::size_t kLongest = 40;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  std::string shown = text.substr(begin, std::min(end - begin, kLongest));
  for (char& c : shown) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (end - begin > kLongest) shown += "...";
  return shown;
}

// Null covers three cases alike: no parent, no such child, or a child without text. Accepting a
// null parent lets callers pass on the result of a failed lookup unchecked. The text stays owned
// by the tree.
const char* childText(const XMLElement* parent, const char* name) {
  if (parent == nullptr) return nullptr;
  const XMLElement* child = parent->FirstChildElement(name);
  return child == nullptr ? nullptr : child->GetText();
}

std::string childTextOrNA(const XMLElement* parent, const char* name) {
  const char* text = childText(parent, name);
  return text == nullptr ? std::string("NA") : std::string(text);
}

// Reads leading digits and ignores what follows; text without a number gives 0. Clamping before
// the cast keeps "3000000000" at INT_MAX instead of wrapping where long is wider than int.
int parseInt(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

float parseFloat(const char* text) {
  const double value = std::strtod(text, nullptr);
  // Converting a double beyond float's range is undefined behaviour, so "1e39" becomes infinity
  // here before the cast.
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

// The fallback stands for missing text only; text that is present but not numeric gives 0.
int childInt(const XMLElement* parent, const char* name, int fallback) {
  const char* text = childText(parent, name);
  return text == nullptr ? fallback : parseInt(text);
}

float childFloat(const XMLElement* parent, const char* name, float fallback) {
  const char* text = childText(parent, name);
  return text == nullptr ? fallback : parseFloat(text);
}

void readVersion3Header(const XMLElement* root, DocumentHeader& header) {
  header.version = childTextOrNA(root, "version");

  const XMLElement* executable = root->FirstChildElement("executable");
  header.executableName = childTextOrNA(executable, "name");
  header.executableVersion = childTextOrNA(executable, "version");
  header.executableDate = childTextOrNA(executable, "date");
  header.configuration = childTextOrNA(executable, "configuration");
  header.authors = childTextOrNA(executable, "authors");
  header.institute = childTextOrNA(executable, "institute");
  header.comment = childTextOrNA(executable, "comment");

  const XMLElement* modification = root->FirstChildElement("modification");
  header.modificationDate = childTextOrNA(modification, "date");
  header.modificationTime = childTextOrNA(modification, "time");
  header.modifier = childTextOrNA(modification, "modifier");
  const char* approval = childText(modification, "approval");
  header.approved = approval != nullptr && toLowerCase(approval) == "y";

  const XMLElement* scan = root->FirstChildElement("scan_characteristics");
  const char* manufacturer = childText(scan, "manufacturer");
  header.manufacturer = manufacturer == nullptr ? 0 : manufacturerCodeOf(manufacturer);

  // Version 3 has z as depth and y as B-scan; the record is in version-4
  // order, so y and z change places here.
  const XMLElement* size = scan == nullptr ? nullptr : scan->FirstChildElement("size");
  header.size = {{childInt(size, "x", 0), childInt(size, "z", 0), childInt(size, "y", 0)}};
  const XMLElement* voxel = scan == nullptr ? nullptr : scan->FirstChildElement("voxel_size");
  header.voxelSize = {{childFloat(voxel, "x", 0.0f), childFloat(voxel, "z", 0.0f), childFloat(voxel, "y", 0.0f)}};

  const char* laterality = childText(scan, "laterality");
  header.laterality = laterality == nullptr ? 0 : lateralityCodeOf(laterality);
  const char* centerType = childText(scan, "center_type");
  header.centerType = centerType == nullptr ? 0 : centerTypeCodeOf(centerType);
}

// Packs major, minor and patch into one comparable number: "3.2.1" gives 30201, and "3.2" gives
// 30200 because absent parts stay "0".
long long versionNumber(const std::string& versionText) {
  if (versionText == "NA") return 0;
  std::string parts[3] = {"0", "0", "0"};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? versionText.find('.', start) : std::string::npos;
    parts[i] = versionText.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return 10000LL * parseInt(parts[0].c_str()) + 100LL * parseInt(parts[1].c_str()) + parseInt(parts[2].c_str());
}

std::string checkVersion3(const DocumentHeader& header) {
  if (versionNumber(header.version) < kFirstVersion4) return std::string();
  return "version " + textForMessage(header.version) + "; only documents before version 4.0.0 are converted";
}

// Upper bound on the elements a file can hold, rounded down: 4000 bytes give 1000.
long long itemCapacity(long long fileBytes) {
  const long long kSmallestElementBytes = 4;  // "<z/>"
  return fileBytes < 0 ? 0 : fileBytes / kSmallestElementBytes;
}

std::string checkCount(const char* what, long long count, long long fileBytes) {
  if (count < 0) return std::string(what) + " " + std::to_string(count) + " is negative";
  if (count > itemCapacity(fileBytes)) {
    return std::string(what) + " " + std::to_string(count) + " is more than a file of " + std::to_string(fileBytes) +
           " bytes can hold";
  }
  return std::string();
}

std::string checkGrid(long long width, long long height, long long surfaceCount, long long fileBytes) {
  if (width < 0 || height < 0) {
    return "surface_size " + std::to_string(width) + " x " + std::to_string(height) + " is negative";
  }
  std::string reason = checkCount("surface_num", surfaceCount, fileBytes);
  if (!reason.empty()) return reason;
  const long long capacity = itemCapacity(fileBytes);
  // A count of zero is treated as one, so that the grid itself is still bounded.
  const long long surfaces = surfaceCount > 0 ? surfaceCount : 1;
  // Divisions instead of products, so that no intermediate value overflows.
  // Each side is bounded on its own too: an empty grid of many rows would
  // still be written row by row.
  const bool fits = width <= capacity && height <= capacity && (width == 0 || height <= capacity / width) &&
                    (width * height == 0 || surfaces <= capacity / (width * height));
  if (fits) return std::string();
  return "surface_size " + std::to_string(width) + " x " + std::to_string(height) + " with " +
         std::to_string(surfaceCount) + " surfaces is more than a file of " + std::to_string(fileBytes) +
         " bytes can hold";
}

}  // namespace upgrade
