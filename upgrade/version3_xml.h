#pragma once
// Reading helpers shared by the five version-3 readers: loading a file,
// finding the root of a kind, element texts with their defaults, the
// standard numeric conversions, the common header and its version, and the
// plausibility of the counts a document announces.

#include <string>

#include <tinyxml2.h>

#include "upgrade/document_header.h"
#include "upgrade/version3_source.h"

namespace upgrade {

// Results of every readVersion3.
constexpr int kReadOk = 0;
constexpr int kReadLoadFailed = -1;  // file missing or not well-formed
constexpr int kReadNoRoot = -2;      // the kind's root element is missing
constexpr int kReadInvalid = -3;     // a document that must not be converted

// --- Loading -------------------------------------------------------------

// Loads and parses the file at `path` into `source`. On failure prints the
// source's error (the path and the system's error text, or the path, the
// line and column, and the parser's error) as one line on standard error
// and returns false.
bool loadVersion3Source(const std::string& path, Version3Source& source);

// Loads the file at `path` and has `document` read it from the source:
// kReadLoadFailed when it cannot be loaded, else what the document's
// readVersion3(source) returns. One body for every kind's reader of a file.
template <typename Document>
int readVersion3File(Document& document, const std::string& path) {
  Version3Source source;
  if (!loadVersion3Source(path, source)) return kReadLoadFailed;
  return document.readVersion3(source);
}

// The top-level element named `kind`. When there is none, prints
// "Error: No <kind> tag" on standard output, flushes, and returns nullptr.
const tinyxml2::XMLElement* findVersion3Root(const Version3Source& source, const char* kind);

// Prints "<path>: invalid <kind> document: <reason>" on standard error and
// returns kReadInvalid.
int reportInvalidDocument(const std::string& path, const char* kind, const std::string& reason);

// `text` fit for a one-line message: white space at either end dropped,
// control characters made spaces, cut after 40 characters ("..." added).
std::string textForMessage(const std::string& text);

// --- Element texts and numbers ------------------------------------------

// Text of the child `name` of `parent`, or nullptr when `parent` is null,
// the child is missing, or it holds no text. Every caller treats nullptr as
// a missing element, so an empty element never reaches a string or printf.
const char* childText(const tinyxml2::XMLElement* parent, const char* name);

// Text of the child, or "NA" when childText gives nullptr.
std::string childTextOrNA(const tinyxml2::XMLElement* parent, const char* name);

// atoi semantics (leading blanks, optional sign, digits up to the first
// other character, 0 without digits), except that values beyond the range
// of int are clamped instead of being undefined.
int parseInt(const char* text);

// atof semantics, narrowed to float; values beyond the float range become
// infinities instead of being undefined.
float parseFloat(const char* text);

// parseInt of the child's text, or `fallback` when it is missing or empty.
int childInt(const tinyxml2::XMLElement* parent, const char* name, int fallback);

// parseFloat of the child's text, or `fallback` when it is missing or empty.
float childFloat(const tinyxml2::XMLElement* parent, const char* name, float fallback);

// --- Header ----------------------------------------------------------------

// Fills every field of `header` from the version-3 root: texts "NA" when
// missing, codes from their tables (0 when missing or unknown), sizes and
// voxel sizes with y and z exchanged into version-4 order (0 when missing).
void readVersion3Header(const tinyxml2::XMLElement* root, DocumentHeader& header);

// The version number of a version text: "NA" gives 0; otherwise the text
// is split at its first two "." into up to three parts (missing parts "0")
// and the number is 10000 * major + 100 * minor + patch (each by atoi), so
// "3.1.2" gives 30102 and "3" gives 30000.
long long versionNumber(const std::string& versionText);

// Version 4.0.0 orders the axes differently and names other elements: read
// as version 3, such a document would lose its depths and exchange sizes.
constexpr long long kFirstVersion4 = 40000;

// Empty when `header` is of a version before 4.0.0 (or none); otherwise the
// reason to refuse the document.
std::string checkVersion3(const DocumentHeader& header);

// --- Plausibility of counts -------------------------------------------------

// The most items a file of `fileBytes` bytes can hold: every item takes at
// least one element, and no element is shorter than "<z/>". Counts above it
// are impossible and are rejected before anything is allocated for them.
long long itemCapacity(long long fileBytes);

// Empty when `count` is neither negative nor above itemCapacity(fileBytes);
// otherwise the reason, naming the count by `what`.
std::string checkCount(const char* what, long long count, long long fileBytes);

// Empty when a grid of `height` rows of `width` columns for each of
// max(`surfaceCount`, 1) surfaces fits in itemCapacity(fileBytes) cells (and
// none of the three is negative); otherwise the reason.
std::string checkGrid(long long width, long long height, long long surfaceCount, long long fileBytes);

}  // namespace upgrade
