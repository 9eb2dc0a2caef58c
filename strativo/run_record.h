#pragma once
// The run record: a small JSON file beside the surfaces document,
// NAME.xml.run.json, saying what one run of Strativo did: the program's
// version, its arguments and options, the scan's grid, the threads, the
// seconds of each step and the peak memory, and what the outer band
// assumed (in the adaptive mode the anatomy measured and the separations
// derived from it). The surfaces document itself is never marked: its
// layout is what readers of version-3 documents expect.
//
// Written when a run asks for it (--run-record) and always for an
// adaptive outer band, whose surfaces depend on what it measured. The
// record is in place before the document is renamed over its name: a run
// that cannot write it leaves no new document.
//
// A record stays beside its name when a later run without one replaces the
// document, so it names the document it describes:
//
//   "document": {"name": "ad.xml", "bytes": 1525135, "sha256": "<64 hex>"}
//
// the document's file name (without its folder), its size and the SHA-256
// of its bytes, lowercase, as written to the document's temporary. Readers
// (madeWithAdaptiveBand in report/review_flags.h) take a record only when
// the document on disk has that size and digest; the name is for people,
// so a document renamed with its record still matches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "digest/sha256.h"
#include "segmentation/outer/outer_surfaces.h"

// A graph search the run stopped before, for want of memory.
struct MemoryRefusalFact {
  std::string search;  // "" when the run was not refused
  uint64_t needBytes = 0;
  uint64_t limitBytes = 0;
  std::string limit;  // which limit: "--memory-limit", ...
};

struct RunFacts {
  std::vector<std::string> arguments;  // after the program's name, as given
  std::string volumePath;
  std::string surfacesPath;  // as given on the command line
  FileDigest document;       // of the bytes written to the document's temporary
  int ascans = 0;
  int bscans = 0;
  int samples = 0;
  unsigned threads = 0;
  std::string startedUtc;  // ISO 8601, seconds, "Z"
  double outerSeconds = 0;
  double innerSeconds = 0;
  double totalSeconds = 0;
  std::size_t peakMemoryBytes = 0;
  OuterBandChoice outerBand;
  MemoryRefusalFact memoryRefusal;  // a refused run has no document: "document" is null
};

// NAME.xml.run.json for the surfaces document NAME.xml.
std::string runRecordPath(const std::string& surfacesPath);

// Why the record may not be written at `recordPath`, or "" when it may: it
// must be new or a regular file (not a link, folder, device or pipe, which
// the rename would replace) and not the volume.
std::string whyRunRecordRefused(const std::string& recordPath, const std::string& volumePath);

// The record's JSON object.
nlohmann::ordered_json runRecord(const RunFacts& facts);

// Writes the record through a temporary file renamed into place; false
// after one line on standard error when it cannot be written (nothing is
// left behind then).
bool writeRunRecord(const std::string& recordPath, const nlohmann::ordered_json& record);

// The present time in UTC as ISO 8601 with seconds, "2026-12-18T07:40:00Z".
std::string utcNow();
