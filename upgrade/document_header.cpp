/*
 * Translates a scan's codes between version-3 keys and version-4 display texts through constant
 * tables. Reading lower-cases the text and searches key/code pairs, so several keys can share a
 * code; writing indexes an array directly by the code. A new code therefore needs its display text
 * at the matching position.
 */
#include "upgrade/document_header.h"

#include <cctype>
#include <cstddef>

namespace upgrade {
namespace {

struct KeyCode {
  const char* key;
  int code;
};

// Keys must be written in lower case here, since only the incoming text is lowered before the
// comparison.
const KeyCode kManufacturerKeys[] = {
    {"na", kManufacturerNA},
    {"carl zeiss meditec, inc.", kManufacturerZeiss},
    {"cirrus", kManufacturerZeiss},
    {"topcon", kManufacturerTopcon},
    {"heidelberg engineering", kManufacturerHeidelberg},
    {"spectralis", kManufacturerHeidelberg},
    {"optovue", kManufacturerOptovue},
    {"nidek", kManufacturerNidek},
    {"bioptigen", kManufacturerBioptigen},
    {"optos", kManufacturerOptos},
    {"metaimage", kManufacturerMetaImage},
    {"analyze", kManufacturerAnalyze},
};

const KeyCode kLateralityKeys[] = {{"na", kLateralityNA}, {"od", kLateralityOD}, {"os", kLateralityOS}};

const KeyCode kCenterTypeKeys[] = {{"na", kCenterNA}, {"macula", kCenterMacula}, {"onh", kCenterONH}};

// Position is the code: 8 gives "Optos", so Canon holds place 7 although no key above yields it.
const char* const kManufacturerTexts[] = {"NA",        "Carl Zeiss Meditec, Inc.",
                                          "Topcon",    "Heidelberg Engineering",
                                          "Optovue",   "Nidek",
                                          "Bioptigen", "Canon",
                                          "Optos",     "MetaImage",
                                          "Analyze",   "NIFTI",
                                          "TIFF"};
const char* const kLateralityTexts[] = {"NA", "OD", "OS"};
const char* const kCenterTypeTexts[] = {"NA", "macula", "ONH"};

template <std::size_t N>
int lookUp(const KeyCode (&table)[N], const std::string& text) {
  const std::string key = toLowerCase(text);
  for (const KeyCode& entry : table) {
    // The whole text must match; surrounding spaces are not trimmed, so "od " finds nothing.
    if (key == entry.key) return entry.code;
  }
  // 0 is the NA code in all three enums, so callers cannot tell an unknown text from "na".
  return 0;
}

template <std::size_t N>
const char* displayText(const char* const (&table)[N], int code) {
  if (code < 0 || static_cast<std::size_t>(code) >= N) return nullptr;
  return table[code];
}

}  // namespace

std::string toLowerCase(const std::string& text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // become.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

int manufacturerCodeOf(const std::string& text) { return lookUp(kManufacturerKeys, text); }
int lateralityCodeOf(const std::string& text) { return lookUp(kLateralityKeys, text); }
int centerTypeCodeOf(const std::string& text) { return lookUp(kCenterTypeKeys, text); }

const char* manufacturerDisplayText(int code) { return displayText(kManufacturerTexts, code); }
const char* lateralityDisplayText(int code) { return displayText(kLateralityTexts, code); }
const char* centerTypeDisplayText(int code) { return displayText(kCenterTypeTexts, code); }

}  // namespace upgrade
