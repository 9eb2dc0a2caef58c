#pragma once
// One review of one volume: the surfaces as corrected so far, the grade and
// notes, and what a save writes. The server (review_server.h) answers its
// routes from here, one request at a time; requests and answers are JSON
// texts (and bytes for the pictures).
//
// Files. The corrected document goes to the output path (--out, else
// reviewedDocumentPath of the input), made absolute; beside it, named after it without its
// ".xml":
//   <stem>.edits.jsonl   the edit log: one JSON object a line for every
//                        B-scan a correction changed: time (UTC), kind
//                        (draw, interpolate), surface, B-scan, A-scan range,
//                        the depths before and after over that range
//   <stem>.review.csv    the review table: volume, grade, note, then one row
//                        per surface with its count of corrected columns
//   <stem>.review.json   the review's state: grade, notes, confirmed
//                        B-scans, corrected columns
// A review opened on a document that has such a state file beside it (a
// saved review) continues it: the grade, the notes, the confirmed B-scans
// and the columns corrected before are taken up, and the earlier edit log
// is kept at the head of the new one.
//
// Every file is written whole to a fresh temporary beside it (O_EXCL) and
// renamed into place, the document last. A save refuses an output path that
// names the volume, or an entry that is not a regular file; it names the
// input document only when --out says so.
//
// Cost: a correction touches its columns; the maps and the checks are
// computed again on the next request after a change (the checks read a few
// hundred samples per column: some 0.3 s on a 400 x 400 grid).

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/field_sectors.h"
#include "report/layer_thickness.h"
#include "report/review_flags.h"
#include "review/review_data.h"
#include "review/surface_edits.h"

// A request the session cannot take (malformed JSON, an index out of range):
// its message is the one line the answer gives (HTTP 400).
class ReviewRequestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A save or a report that failed; its message says why (HTTP 500).
class ReviewSaveError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "NAME.reviewed.xml" beside "NAME.xml" (any other name gets
// ".reviewed.xml" appended).
std::string reviewedDocumentPath(const std::string& surfacesPath);

struct ReviewFiles {
  std::string document, editLog, reviewTable, state;
};
// The files of a review saved to `documentPath` (see above).
ReviewFiles reviewFilesOf(const std::string& documentPath);

class ReviewSession {
public:
  // Takes the loaded data; resumes the review saved beside the input
  // document when there is one. `reportProgram` is the StrativoReport a
  // report request runs. Throws ReviewSaveError when an earlier state file
  // is there but unreadable.
  ReviewSession(ReviewData data, const ReviewOptions& options, std::string reportProgram);

  const ReviewData& data() const { return data_; }
  const std::string& volumePath() const { return options_.volumePath; }

  // Takes the volume's samples (loadReviewVolume). Until then the answers
  // that read them (the checks, a report) must wait: the server sees to it.
  void attachVolume(ReviewVolume volume);

  // GET answers (review_server.h lists their forms). Every call is made
  // holding the one lock on the session; flags lets it go while it reads
  // the samples, and holds it again when it returns.
  std::string info() const;
  std::string surfaces(int bscan) const;
  std::string thicknessMapBytes(int layer);
  std::string flags(std::unique_lock<std::mutex>& held);
  std::string state() const;
  int layerCount() const { return static_cast<int>(layers_.size()); }
  // Counts every change to the review (depths, grade, notes, confirmations,
  // a save, a report), so that a page can tell that another page changed
  // it; the state carries it as "revision".
  // Safe to read without the session's lock.
  long revision() const { return revision_.load(); }

  // POST answers: the state with "changedBscans". `body` is the request's
  // JSON object. Throw ReviewRequestError for a body they cannot take;
  // save and report throw ReviewSaveError when they fail. report lets the
  // lock go while StrativoReport runs.
  std::string draw(const std::string& body);
  std::string interpolate(const std::string& body);
  std::string undo();
  std::string redo();
  std::string confirm(const std::string& body);
  std::string grade(const std::string& body);
  std::string bscanNote(const std::string& body);
  std::string save();
  std::string report(std::unique_lock<std::mutex>& held);

private:
  struct LoggedStep {
    EditStep step;
    std::chrono::system_clock::time_point when;
  };
  struct SaveRecord {
    ReviewFiles files;
    double ms = 0;
  };
  struct ReportRecord {
    std::string folder, page;
    std::vector<std::string> raised;
    double ms = 0;
  };

  void resume(const std::string& stateFile, const std::string& editLog);
  std::string afterChange(const std::vector<int>& changedBscans);
  std::string edited(const EditStep& step);
  std::vector<int> bscansOf(const EditStep& step) const;
  nlohmann::json stateJson() const;
  std::vector<std::vector<float>> mapsOf(const LayerDocument& document) const;
  std::vector<ReviewFlag> flagsOf(const LayerDocument& document) const;
  std::vector<ReviewFlag> currentFlags(std::unique_lock<std::mutex>& held);
  std::string editLogText() const;
  std::string reviewTableText() const;
  std::string stateFileText() const;
  void checkOutputPath() const;

  ReviewData data_;
  ReviewOptions options_;
  std::string reportProgram_;
  ReviewFiles files_;
  FieldSectors field_;
  std::vector<Layer> layers_;
  SurfaceEditor editor_;

  std::vector<LoggedStep> log_;     // the steps in force, oldest first
  std::vector<LoggedStep> undone_;  // the steps undone, the next to redo last
  std::string earlierLog_;          // the edit log of the review resumed
  std::set<long> earlierEdits_;     // y * width + x + surface * columns, corrected before
  std::string grade_, note_;
  std::map<int, std::string> bscanNotes_;
  std::set<int> confirmed_;
  bool unsaved_ = false;
  std::atomic<long> revision_{0};
  long generation_ = 0;  // counts the changes to the depths
  long flagsGeneration_ = -1;
  std::vector<ReviewFlag> flags_;
  bool saved_ = false;
  LayerDocument savedDocument_;  // the depths of the last save
  SaveRecord lastSave_;
  bool reported_ = false;
  ReportRecord lastReport_;
};
