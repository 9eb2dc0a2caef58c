#pragma once
// The header that every surface document carries, whatever its kind: which
// program wrote it, when it was last changed, and the scan it describes.
// Version 3 stores the scan's codes as lower-case keys ("bioptigen", "od",
// "onh"); version 4 stores display texts ("Bioptigen", "OD", "ONH"). The
// record holds the codes, so both directions go through the tables below.

#include <array>
#include <string>

namespace upgrade {

// Manufacturer codes. Version 3 has keys for 0-6 and 8-10; Canon, NIFTI and
// TIFF exist only on the writing side.
enum ManufacturerCode {
  kManufacturerNA = 0,
  kManufacturerZeiss = 1,
  kManufacturerTopcon = 2,
  kManufacturerHeidelberg = 3,
  kManufacturerOptovue = 4,
  kManufacturerNidek = 5,
  kManufacturerBioptigen = 6,
  kManufacturerCanon = 7,
  kManufacturerOptos = 8,
  kManufacturerMetaImage = 9,
  kManufacturerAnalyze = 10,
  kManufacturerNifti = 11,
  kManufacturerTiff = 12,
};

enum LateralityCode { kLateralityNA = 0, kLateralityOD = 1, kLateralityOS = 2 };
enum CenterTypeCode { kCenterNA = 0, kCenterMacula = 1, kCenterONH = 2 };

// The header fields of every document record. Coordinate triples are in
// version-4 axis order: x = A-scan, y = depth, z = B-scan number.
// A freshly constructed header holds empty texts and zero codes; a
// version-3 reader fills every text it cannot find with "NA".
struct DocumentHeader {
  std::string version;
  std::string executableName;
  std::string executableVersion;
  std::string executableDate;
  std::string configuration;
  std::string authors;
  std::string institute;
  std::string comment;
  std::string modificationDate;
  std::string modificationTime;
  std::string modifier;
  bool approved = false;
  int manufacturer = kManufacturerNA;
  std::array<int, 3> size{{0, 0, 0}};
  std::array<float, 3> voxelSize{{0.0f, 0.0f, 0.0f}};  // millimetres
  int laterality = kLateralityNA;
  int centerType = kCenterNA;
};

// --- Version-3 keys to codes -------------------------------------------
// Each takes the element's text as written (any case; it is compared in
// lower case) and returns the code, or 0 for a text not in the table.

int manufacturerCodeOf(const std::string& text);
int lateralityCodeOf(const std::string& text);
int centerTypeCodeOf(const std::string& text);

// Lower-case copy of `text` (ASCII letters only are changed).
std::string toLowerCase(const std::string& text);

// --- Codes to version-4 display texts ----------------------------------
// Each returns the display text of `code`, or nullptr for a code outside
// its table (the writer then leaves the element without text).

const char* manufacturerDisplayText(int code);
const char* lateralityDisplayText(int code);
const char* centerTypeDisplayText(int code);

}  // namespace upgrade
