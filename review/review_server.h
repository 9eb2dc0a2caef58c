#pragma once
// StrativoReview's web server: the review page and the data of one volume,
// on the loopback interface only, to whoever holds the token.
//
// The port is the review's alone: its socket does not offer to share it
// (no SO_REUSEPORT, which would let the kernel hand some of its connections,
// tokens and all, to any later socket of the same user that asked for the
// port too), so a port another socket holds, another review's included, is
// refused by bind().
//
// Slow clients. On the loopback interface a page sends each request whole
// at once: a request left unfinished for 1 s is cut off, and a connection
// left idle for 1 s is closed. Each connection gets a worker of its own as
// it comes (up to 256 at once), and up to 128 wait to be taken, so clients
// that send their requests a line at a time, or a browser's idle
// connections, never keep the page's own requests waiting.
//
// Every request must
// - carry a Host header of 127.0.0.1:PORT or localhost:PORT, so that a web
//   page whose own name has been pointed at 127.0.0.1 (DNS rebinding)
//   cannot read the volume; otherwise 403;
// - carry the token, as the query parameter `token` or the header
//   X-Review-Token; otherwise 403;
// - when it is a change (any method but GET and HEAD), carry no Origin
//   header or exactly the review's own, http://127.0.0.1:PORT or
//   http://localhost:PORT, so that a page elsewhere that has the token
//   cannot send a change it cannot read the answer of; otherwise 403
//   ("null" included).
// The answers come from a fixed table of routes. Reading (GET):
//   /                     the page; /<file> each other file of review/page/
//   /api/info             the grid, voxel size, surfaces with their colours,
//                         layers with their map ranges, the colour map, the
//                         file the corrections go to (JSON)
//   /api/bscan/<y>        B-scan y as 8-bit grey bytes, depth rows of A-scans,
//                         size in X-Image-Width / X-Image-Height
//   /api/surfaces/<y>     every surface's current depths on B-scan y (JSON)
//   /api/enface/projection  the mean intensity of every column as 8-bit grey,
//                         B-scans rows of A-scans (bytes, size in headers)
//   /api/enface/thickness/<l>  layer l's current thickness map in um, B-scans
//                         rows of A-scans, float32 little-endian, NaN outside
//                         the valid area (bytes, size in headers)
//   /api/flags            the report's checks on the current surfaces, each
//                         with the places it counted, and "advice", the
//                         report's first line on the outer band or null (JSON)
//   /api/state            grade, notes, edited and confirmed B-scans, the
//                         B-scans drawn per surface ("drawnBscans"), undo
//                         and redo, unsaved changes, the last save and report
// Changing (POST, a JSON object in the body; every answer is the state,
// with "changedBscans" listing the B-scans whose depths moved):
//   /api/draw             {surface, bscan, first, depths: [z, ...], follow: true | false
//                         (optional: the surfaces below move with it)}
//   /api/interpolate      {surface, from, to, first, last}
//   /api/interpolate-drawn {surface}: between every two consecutive B-scans
//                         drawn on the surface
// The answers to draw and the interpolations also carry "clamped": where
// the correction stopped on a neighbour, [{surface, name, bscan, first,
// last}], empty when nowhere.
//   /api/undo, /api/redo  {}
//   /api/confirm          {bscan, confirmed: true | false}
//   /api/grade            {grade: "pass" | "borderline" | "fail" | "", note}
//   /api/bscan-note       {bscan, note}
//   /api/save             {}: the corrected document, its edit log, its
//                         review table and the review's state (review_session.h)
//   /api/report           {}: StrativoReport on the saved document, into its
//                         own folder
//   /api/resegment        {}: the segmentation run again under the
//                         corrections' pins (review_session.h); answers 202
//                         at once, and the state's "resegment" follows it:
//                         {state: idle | running | done | failed, message,
//                         changed (columns), steps (the searches run),
//                         notes (what they widened to admit the pins),
//                         step, done, total, seconds
//                         while running, conflict: {surface, name, bscan,
//                         ascan} or null}. No pin is 400; while it runs,
//                         another start and every correction, save and
//                         report are 409 (browsing stays).
// Revisions. Every answer, of every route and refusals included, carries
// X-Review-Revision: N, the review's revision (review_session.h; the
// state's "revision"). A change may carry X-Review-Revision, the revision
// the page that sends it shows: when the review has moved on since (a
// change from another page), it is refused with 409 and nothing changes,
// the revision compared under the same lock as the change is made, so of
// two pages that showed the same revision only one changes it. A value
// that is not one whole number is 400; a change without the header (a
// script's) is made whatever the revision. A report's revision is
// compared as it begins: it is of the document saved then.
// Anything else is 404; no part of a request is ever used as a path, and
// nothing is read from disk after the start but by a save or a report. A
// B-scan or layer index that is not a whole number in range is 400, and so
// is a body that is not the JSON object its route takes; a body over
// kMaxRequestBody is 413; a request the library cannot parse is 400 (it
// bounds the request line and the headers at 8 KiB each; longer is 414 or
// 400). Every refusal is one line of text.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "review/review_session.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The largest request body accepted: a B-scan's corrected depths, or a
// note, take a few KB.
constexpr size_t kMaxRequestBody = size_t{1} << 20;

class ReviewServer {
public:
  // Serves `session` (which must outlive the server) and makes the token
  // (32 hex digits from /dev/urandom).
  explicit ReviewServer(ReviewSession& session);
  ~ReviewServer();
  ReviewServer(const ReviewServer&) = delete;
  ReviewServer& operator=(const ReviewServer&) = delete;

  // The volume's samples, read after the server has started (the page loads
  // meanwhile): the answers that need them wait until one of these is
  // called. A session made with its volume needs neither.
  void volumeReady(ReviewVolume volume);
  void volumeFailed(const std::string& error);

  // Binds 127.0.0.1:`port`; port 0 lets the system pick a free one. False
  // with one line in `error` when the port cannot be bound.
  bool bind(int port, std::string* error);
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string address() const;

  // Answers requests until stop() is called (from another thread). Call
  // after bind().
  void serve();
  // Ends serve(), whether it has started yet or not, and returns once it
  // has; requests under way are answered first.
  void stop();

  // Waits for the change under way on the session (a save, say) to be
  // answered and keeps any other from starting while the lock is held: for
  // an exit that must not cut a save short.
  std::unique_lock<std::mutex> holdSession() { return std::unique_lock<std::mutex>(sessionMutex_); }

private:
  void route();
  void routeReading();
  void routeChanging();
  void routeResegment();
  // A change made on any revision (the request named none).
  static constexpr long kAnyRevision = -1;
  // `madeAt`: the revision a change was made on; another is 409.
  template <typename Answer>
  void answerJson(httplib::Response& res, Answer answer, long madeAt = kAnyRevision);
  bool revisionSent(const httplib::Request& req, httplib::Response& res, long* madeAt) const;
  void volumeReady();
  // Waits for the volume; false, having answered 503, when it failed.
  bool awaitVolume(httplib::Response& res);
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const httplib::Request& req) const;

  ReviewSession& session_;
  std::mutex sessionMutex_;  // one request at a time on the session

  enum class VolumeState { kLoading, kLoaded, kFailed };
  std::mutex volumeMutex_;
  std::condition_variable volumeChanged_;
  VolumeState volumeState_ = VolumeState::kLoading;
  std::string volumeError_;
  std::string projection_;  // the en-face projection, once the volume is there
  std::string token_;
  int port_ = 0;
  int listening_ = -1;  // the listening socket, once bound
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<httplib::Server> server_;
  std::thread resegmenting_;  // the last re-segmentation's search, joined before the next and at the end
};
