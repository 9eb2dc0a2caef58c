#pragma once
// A review as saved on disk: the corrected document and its three
// companions (edit log, review table, state), how each names the document
// it belongs to, and what a reopen makes of them.
//
// Every companion names the document of its save by SHA-256: the state in
// "document" (with its size), each log line in "document", the table in
// its document_sha256 column. The state also holds the state of the save
// before it ("previous") and the edit log's length at its save (the log
// only grows), so that a save cut short between its renames (the document
// is renamed last) is taken back exactly on the next reopen: the state and
// the log lines of the document on disk are found again.
//
// Cost: the document's digest (a full-size document, some 20 MB, in well
// under a second); the state and log are read whole.
// Failure: false with one line naming the file in `error`.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "digest/sha256.h"

// "NAME.reviewed.xml" beside "NAME.xml" (any other name gets
// ".reviewed.xml" appended).
std::string reviewedDocumentPath(const std::string& surfacesPath);

struct ReviewFiles {
  std::string document, editLog, reviewTable, state;
};
// The files of a review saved to `documentPath`: beside it, named after it
// without its ".xml", <stem>.edits.jsonl, <stem>.review.csv, <stem>.review.json.
ReviewFiles reviewFilesOf(const std::string& documentPath);

// "NAME" for "/some/where/NAME.xml".
std::string documentStem(const std::string& path);

// The grid a state must fit.
struct ReviewGrid {
  int ascans = 0, bscans = 0;
  std::size_t surfaces = 0;
  std::size_t columns() const { return static_cast<std::size_t>(ascans) * bscans; }
};

// What one save's state file holds. A digest whose sha256 is empty is
// unknown (a state written before states named their documents).
struct ReviewState {
  std::string grade, note;
  std::map<int, std::string> bscanNotes;
  std::set<int> confirmed;
  std::set<long> corrected;  // surface * columns + y * ascans + x, for every column corrected so far
  std::set<long> pinned;     // the same, for every column a draw or interpolation set (a re-segmentation's pins)
  std::size_t logLines = 0;  // the edit log's lines at this save
  bool logLinesKnown = false;
  FileDigest document;     // the document saved with this state
  FileDigest source;       // the document the review began from
  std::string sourceName;  // its file name, for messages
  std::string volume;      // the volume's name in the review table
};

// The state file's text: `state`, and `previous` (the state of the save
// it replaces; null for a first save) inside it.
std::string stateFileText(const ReviewState& state, const ReviewState* previous, const ReviewGrid& grid);

// Parses a state file's text. `previous` is filled when the text holds
// one (`hasPrevious` says so). False with what is wrong in `error` (which
// field, which value), without the file's name.
bool parseStateFile(const std::string& text, const ReviewGrid& grid, ReviewState* state, ReviewState* previous,
                    bool* hasPrevious, std::string* error);

// The bytes of the regular file `path`, opened without waiting (a pipe or
// device is refused, not read). Returns 1 when read, 0 when there is no
// such file, -1 with one line in `error` otherwise.
int readRegularFile(const std::string& path, std::string* bytes, std::string* error);

// What a reopen finds at `files`.
struct FoundReview {
  bool documentExists = false;
  FileDigest document;      // of the document on disk
  bool stateFound = false;  // a state that belongs to the document (or an old one that names none)
  ReviewState state;
  ReviewState stateOnDisk;  // the state as on disk (the next save keeps it as "previous")
  std::string editLog;      // the log lines that belong to the document, each ending in a newline
  std::string notice;       // what was out of step and what was done about it; empty when all agreed
};

// Reads the review saved at `files` and takes, of its companions, what
// belongs to the document on disk: the state whose digest is the
// document's (the state's own, or the previous one after a save cut short),
// and the first logLines lines of the log. A state that names another
// document is still taken (its grade and notes are the reviewer's), and
// the notice says so. Without the document nothing is read. False when the
// state or log cannot be read or the state is not a review's state.
bool findSavedReview(const ReviewFiles& files, const ReviewGrid& grid, FoundReview* found, std::string* error);
