#pragma once
// One review of one volume: the surfaces as corrected so far, the grade and
// notes, and what a save writes. The server (review_server.h) answers its
// routes from here, one request at a time; requests and answers are JSON
// texts (and bytes for the pictures).
//
// Files. The corrected document goes to the output path (--out, else
// reviewedDocumentPath of the input), made absolute; beside it its edit log,
// review table and state (saved_review.h names them and says how each names
// the document it belongs to).
//
// Where a review starts. The output may already hold a saved review:
// - when the output is the input document itself (--out names it), the
//   review saved there is continued, as is one saved beside the input when
//   the output holds nothing yet;
// - when the output holds a saved review that began from the same document
//   as this one (its state names that document's SHA-256), it is continued:
//   its depths, grade, notes, confirmed B-scans, corrected columns and edit
//   log are taken up;
// - anything else there (a review of another document, a file that is not
//   a saved review) is refused, naming the file and how to continue it or
//   start over, unless options.restart says to start over: the first save
//   then replaces it whole.
// A save refuses to replace an output that changed on disk since the review
// read or saved it.
//
// Every file is written whole to a fresh temporary beside it (O_EXCL); all
// four are complete on disk before the first is renamed into place, the
// document last, and the temporaries of a save killed earlier are removed
// first. A save refuses an output path that names the volume or the input
// document (the document itself may be the input only when --out says so),
// or an entry that is not a regular file.
//
// Cost: a correction touches its columns; the maps and the checks are
// computed again on the next request after a change (the checks read a few
// hundred samples per column: some 0.3 s on a 400 x 400 grid).

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "report/field_sectors.h"
#include "report/layer_thickness.h"
#include "report/review_flags.h"
#include "review/review_data.h"
#include "review/saved_review.h"
#include "review/surface_edits.h"
#include "strativo/resegmentation.h"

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

// A request that must wait for the work under way (a re-segmentation): its
// message is the one line the answer gives (HTTP 409).
class ReviewBusyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The search a re-segmentation runs: resegmentVolume, or a stand-in. It
// takes the input whole and releases its volume (ITK 4's smart pointer has
// no move: any copy of the input would keep the volume through the search).
using Resegmenter = ResegmentOutcome (*)(ResegmentInput&&, const ResegmentObserver&);

// A re-segmentation taken out of the session: what the search needs, the
// volume handed over with it.
struct ResegmentJob {
  ResegmentInput input;
};

// What it came back with, the volume read again included.
struct ResegmentResult {
  bool found = false;
  ResegmentOutcome outcome;
  std::string error;  // when not found: one line
  bool conflict = false;
  int surface = 0, bscan = 0, ascan = 0;  // a PinConflict's place
  ReviewVolume volume;                    // the samples read again; no image when they could not be
  std::string volumeError;
};

class ReviewSession {
public:
  // Takes the loaded data and finds where the review starts (see above).
  // `reportProgram` is the StrativoReport a report request runs. Throws
  // ReviewSaveError, with the one line to print, when a saved review there
  // cannot be read or must not be replaced.
  ReviewSession(ReviewData data, const ReviewOptions& options, std::string reportProgram);

  // Where the review started, for the program's start line: "continuing
  // the review saved in ...", "starting over: ...", or "" for a new one.
  const std::string& startNote() const { return startNote_; }
  // What a reopen found out of step in the saved review and mended, or "".
  const std::string& recoveryNote() const { return recoveryNote_; }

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
  std::string interpolateDrawn(const std::string& body);
  std::string undo();
  std::string redo();
  std::string confirm(const std::string& body);
  std::string grade(const std::string& body);
  std::string bscanNote(const std::string& body);
  std::string save();
  std::string report(std::unique_lock<std::mutex>& held);

  // Re-segmentation: the corrections become pins and the searches run
  // again on the volume, on a thread of the caller's, in three calls.
  // Pins: every column a draw or an interpolation in force set (changed
  // or not, the surfaces that followed a draw included), and every surface
  // over every column of a confirmed B-scan; each at its current depth,
  // never on an undefined column or a missing depth. A continued review
  // keeps its pins in its state. The band is the one the document's run
  // record names (else default).
  //
  // beginResegment, holding the lock: refuses (ReviewBusyError) while one
  // runs or a report is being made, and (ReviewRequestError) with no pin
  // at all or without Strativo's eight surfaces; brings the flags up to
  // date (letting the lock go meanwhile), then hands the volume over to the
  // job: until finishResegment, B-scans are read from the file, the checks
  // are those of the surfaces now, and every correction, save and report
  // is refused (ReviewBusyError).
  ResegmentJob beginResegment(std::unique_lock<std::mutex>& held);
  // Without the lock: the search, then the volume read again. Never throws;
  // the job's volume is handed on to the search.
  ResegmentResult runResegment(ResegmentJob& job) const;
  // Holding the lock: the surfaces found replace the review's as one step,
  // kind "resegment" (pinned columns keep their pins, undefined ones stay),
  // that undo takes back whole; the state says how it went.
  void finishResegment(ResegmentResult result);
  bool resegmentRunning() const { return resegmenting_.load(); }
  // For tests: the search to run instead of resegmentVolume.
  void setResegmenter(Resegmenter resegmenter) { resegmenter_ = resegmenter; }
  // Per surface (document index), y * ascans + x: the pin's depth, or -1.
  std::vector<std::vector<int>> pins() const;

  // B-scan `bscan` as grey bytes (bscanGreyBytes), from the samples when
  // the session holds them, else from the file. Safe without the lock.
  // Throws VolumeReadError.
  std::string bscanGrey(int bscan) const;

private:
  struct LoggedStep {
    EditStep step;
    std::chrono::system_clock::time_point when;
    std::string band = {};                   // a re-segmentation's band ...
    std::vector<std::string> stepsRun = {};  // ... the searches it ran
    std::vector<std::string> notes = {};     // ... and what they widened for the pins
    bool wasSaved = false;                   // undone after a save had logged it, its undoing not saved yet
    bool undoLogged = false;                 // its undoing is in the saved log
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

  void start();
  void takeUp(const FoundReview& found, const std::string& savedIn);
  void continueOutput(const FoundReview& found);
  std::string refusalToReplace(const std::string& why) const;
  ReviewState currentState(const FileDigest& document, std::size_t logLines) const;
  void checkOutputUnchanged() const;
  std::string afterChange(const std::vector<int>& changedBscans);
  std::string edited(const EditStep& step);
  std::vector<int> bscansOf(const EditStep& step) const;
  std::vector<std::pair<int, int>> placesOf(const EditStep& step) const;
  nlohmann::json stateJson() const;
  std::vector<std::vector<float>> mapsOf(const LayerDocument& document) const;
  std::vector<ReviewFlag> flagsOf(const LayerDocument& document, const ReviewVolume& volume) const;
  std::vector<ReviewFlag> currentFlags(std::unique_lock<std::mutex>& held);
  std::string editLogText(const std::string& documentDigest) const;
  std::string reviewTableText(const std::string& documentDigest) const;
  void checkOutputPaths() const;
  void refuseWhileResegmenting() const;
  ReviewVolume heldVolume() const;
  std::set<long> pinnedColumns() const;
  nlohmann::json resegmentJson() const;
  std::string resegmentLogLine(const LoggedStep& logged, const std::string& documentDigest) const;

  ReviewData data_;
  ReviewOptions options_;
  std::string reportProgram_;
  ReviewFiles files_;
  ReviewGrid grid_;
  FieldSectors field_;
  std::vector<Layer> layers_;
  SurfaceEditor editor_;

  std::string startNote_, recoveryNote_, startKind_ = "new";
  FileDigest input_;        // the document under review, as read
  FileDigest source_;       // the document the review began from
  std::string sourceName_;  // its file name
  std::string volumeName_;  // the volume's name in the review table
  // Of the document under review, read once: the flags are asked for after
  // every correction.
  BandFacts bandFacts_;
  bool outputExpected_ = false;  // a document at the output that a save may replace ...
  FileDigest expectedOutput_;    // ... namely this one
  bool diskStateKnown_ = false;  // the state of the review saved at the output
  ReviewState diskState_;

  // The edit log only grows: savedLog_ is the log as last saved (or taken
  // up), and a save adds to it the saved steps undone since (pendingUndos_,
  // kind "undo") and the steps in force that it does not hold yet (those of
  // log_ after its first savedSteps_).
  std::vector<LoggedStep> log_;     // the steps in force, oldest first
  std::vector<LoggedStep> undone_;  // the steps undone, the next to redo last
  std::vector<LoggedStep> pendingUndos_;
  std::size_t savedSteps_ = 0;
  std::string savedLog_;
  std::set<long> earlierEdits_;  // y * width + x + surface * columns, corrected before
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
  bool reporting_ = false;  // a report runs, the lock let go

  // The samples (data_.volume) are read without the session's lock by
  // B-scan requests, and handed over to a re-segmentation: this guards them.
  mutable std::mutex volumeMutex_;
  std::set<long> earlierPins_;  // surface * columns + y * ascans + x, pinned by a review saved before
  Resegmenter resegmenter_ = resegmentVolume;
  std::atomic<bool> resegmenting_{false};
  // The last re-segmentation: its state, and while it runs its progress,
  // written by the search's thread under progressMutex_.
  std::string resegmentState_ = "idle", resegmentMessage_;
  long resegmentChanged_ = 0;
  std::vector<std::string> resegmentSteps_;  // the searches it ran
  std::vector<std::string> resegmentNotes_;  // what they widened to admit the pins
  bool resegmentConflict_ = false;
  int conflictSurface_ = 0, conflictBscan_ = 0, conflictAscan_ = 0;
  std::chrono::steady_clock::time_point resegmentStart_;
  double resegmentSeconds_ = 0;
  mutable std::mutex progressMutex_;
  std::shared_ptr<ResegmentProgress> progress_ = std::make_shared<ResegmentProgress>();
};
