#include "review/review_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "review/page_files.h"

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;
using Lock = std::unique_lock<std::mutex>;

// A page opens a few connections (a browser, some six to a server); each
// slow or idle client holds one more while it stays open.
constexpr size_t kMostConnections = 256;
constexpr int kListenBacklog = 128;

// The review's revision in every answer; a change that names one is
// made only at that revision.
const char* const kRevisionHeader = "X-Review-Revision";

const char* const kTextType = "text/plain; charset=utf-8";
const char* const kJsonType = "application/json";

// The page loads only its own script and the API; nothing from elsewhere,
// and no other site may frame it.
const char* const kPagePolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Where the page's script tag takes the token, so that the script can be
// fetched with it and can read it from its own address.
const char* const kTokenPlaceholder = "@TOKEN@";

// A connection holds its worker until it closes, or until the client
// keeps it waiting longer than the read timeout for the next bytes of a
// request (or the keep-alive timeout for the first bytes of the next one).
// The library's own pool has a fixed few workers, which a few clients that
// send their requests a line at a time, or a browser's idle connections,
// take all of, and the page's own requests then wait behind them. These
// workers are made as connections come, one for each connection at once up
// to `most`, and each is kept for the next connection when its own ends.
class ConnectionWorkers : public httplib::TaskQueue {
public:
  explicit ConnectionWorkers(size_t most) : most_(most) {}
  ~ConnectionWorkers() override { shutdown(); }

  void enqueue(std::function<void()> connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(connection));
    if (idle_ < waiting_.size() && workers_.size() < most_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had now: the workers already there take it in
        // their turn.
      }
    }
    changed_.notify_one();
  }

  // Serves the connections already taken, then ends every worker.
  void shutdown() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    changed_.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
      --idle_;
      if (waiting_.empty()) return;
      std::function<void()> connection = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      connection();
      lock.lock();
    }
  }

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

std::string randomToken() {
  std::random_device device("/dev/urandom");
  std::uniform_int_distribution<int> digit(0, 15);
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[digit(device)];
  return token;
}

// Compares in time that does not depend on where the texts differ, so that
// the token cannot be guessed digit by digit from the answer times.
bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The library adds a header beside any of the same name already there.
void setRevision(httplib::Response& res, long revision) {
  res.headers.erase(kRevisionHeader);
  res.set_header(kRevisionHeader, std::to_string(revision));
}

void refuse(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content("StrativoReview: " + line + "\n", kTextType);
}

// The one-line text of a refusal the library makes itself (or a route
// that matched nothing).
std::string refusalText(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "not found";
    case 413:
      return "request body too large (at most " + std::to_string(kMaxRequestBody) + " bytes)";
    case 414:
      return "request line too long";
    default:
      return "request refused (HTTP " + std::to_string(status) + ")";
  }
}

const PageFile* pageFile(const char* name) {
  for (size_t i = 0; i < kPageFileCount; ++i) {
    if (std::strcmp(kPageFiles[i].name, name) == 0) return &kPageFiles[i];
  }
  return nullptr;
}

// The library takes a route as a regular expression: a file name's dots
// must match only dots.
std::string escapedForRoute(const char* name) {
  std::string route;
  for (const char* c = name; *c; ++c) {
    if (std::strchr(".+*?()[]{}|^$\\", *c)) route += '\\';
    route += *c;
  }
  return route;
}

const char* contentTypeOf(const std::string& name) {
  auto endsWith = [&](const char* ending) {
    const size_t n = std::strlen(ending);
    return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
  };
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

void sendImage(httplib::Response& res, std::string bytes, int width, int height) {
  res.set_header("X-Image-Width", std::to_string(width));
  res.set_header("X-Image-Height", std::to_string(height));
  res.set_content(std::move(bytes), "application/octet-stream");
}

std::string pageText(const char* name) {
  const PageFile* file = pageFile(name);
  return file ? std::string(reinterpret_cast<const char*>(file->bytes), file->size) : std::string();
}

// An index from the route: a whole number from 0 to `count` - 1 written in
// decimal digits only; -1 otherwise.
int parseIndex(const std::string& text, int count) {
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value < count ? value : -1;
}

}  // namespace

ReviewServer::ReviewServer(ReviewSession& session)
    : session_(session), token_(randomToken()), server_(std::make_unique<httplib::Server>()) {
  route();
  if (session_.data().volume.image) volumeReady();
}

// A search under way is waited for: its thread holds the session.
ReviewServer::~ReviewServer() {
  if (resegmenting_.joinable()) resegmenting_.join();
}

bool ReviewServer::bind(int port, std::string* error) {
  const char* const host = "127.0.0.1";
  // The library's own options ask for SO_REUSEPORT, with which the kernel
  // shares the port with any later socket of the same user that asks for it
  // too and splits the connections between them: a second review on the
  // port would answer half of this one's requests, and any program could
  // take a share of them, tokens included. SO_REUSEADDR alone lets a review
  // bind the port again at once after the last one ended, and is refused
  // while anything listens there.
  server_->set_socket_options([this](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening_ = sock;
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ > 0) {
    // The library listens with a backlog of 5: connections that come
    // faster than they are taken (a page's requests beside a burst of
    // others) beyond that are dropped, and their clients try again only a
    // second or more later. Listening again sets a longer one; should it
    // fail, the shorter one stays.
    ::listen(listening_, kListenBacklog);
    return true;
  }
  *error = std::string("cannot listen on ") + host + ":" + std::to_string(port) +
           (port == 0 ? " (no free port)" : " (in use, or not allowed)");
  return false;
}

std::string ReviewServer::address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void ReviewServer::serve() {
  serving_ = true;
  if (!stopRequested_) server_->listen_after_bind();
  serving_ = false;
}

// The library's stop does nothing until its loop has started, so a stop
// that comes first is repeated until the loop has seen it.
void ReviewServer::stop() {
  stopRequested_ = true;
  while (serving_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ReviewServer::hostAllowed(const std::string& host) const {
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

// No Origin, or exactly the review's own: scheme, host and port as the
// page's address has them ("null", an opaque origin, is someone else's).
bool ReviewServer::originAllowed(const httplib::Request& req) const {
  const size_t count = req.get_header_value_count("Origin");
  if (count == 0) return true;
  if (count > 1) return false;
  const std::string origin = req.get_header_value("Origin"), port = ":" + std::to_string(port_);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

void ReviewServer::route() {
  httplib::Server& s = *server_;
  s.set_payload_max_length(kMaxRequestBody);
  // A browser keeps idle connections open; a short wait lets Ctrl-C end
  // the program promptly, and frees their workers.
  s.set_keep_alive_timeout(1);
  // On the loopback interface a page sends each request whole at once: a
  // client that leaves a request unfinished for a second is cut off rather
  // than holding its worker.
  s.set_read_timeout(1, 0);
  s.new_task_queue = [] { return new ConnectionWorkers(kMostConnections); };
  s.set_default_headers(
      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host"))) {
      refuse(res, 403,
             "refused: the Host header must be 127.0.0.1:" + std::to_string(port_) +
                 " or localhost:" + std::to_string(port_));
      return HandlerResponse::Handled;
    }
    // A page elsewhere that has the token (leaked, or guessed from a
    // history) can still send a change without reading its answer (a
    // no-cors POST, a form); its browser names the page's origin, which
    // must then be the review's own. A request without Origin is a
    // script's, or a browser's that sends none for its own origin.
    if (req.method != "GET" && req.method != "HEAD" && !originAllowed(req)) {
      refuse(res, 403,
             "refused: a change must come from the review's own page (Origin http://127.0.0.1:" +
                 std::to_string(port_) + " or http://localhost:" + std::to_string(port_) + ")");
      return HandlerResponse::Handled;
    }
    const std::string given =
        req.has_header("X-Review-Token") ? req.get_header_value("X-Review-Token") : req.get_param_value("token");
    if (!sameText(given, token_)) {
      refuse(res, 403, "refused: the address's token is missing or wrong");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });
  // Every answer says the review's revision, refusals too, so that a page
  // can tell whether what it shows is still the review (the answers of
  // the session set it themselves, as their state has it).
  s.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (!res.has_header(kRevisionHeader)) setRevision(res, session_.revision());
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;  // a refusal of ours, already worded
    refuse(res, res.status, refusalText(res.status));
    return HandlerResponse::Handled;
  }));
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) { refuse(res, 500, "internal error"); });

  const std::string page = pageText("index.html");
  const size_t placeholder = page.find(kTokenPlaceholder);
  const std::string pageWithToken =
      placeholder == std::string::npos ? page
                                       : std::string(page).replace(placeholder, std::strlen(kTokenPlaceholder), token_);
  s.Get("/", [pageWithToken](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", kPagePolicy);
    res.set_content(pageWithToken, "text/html; charset=utf-8");
  });
  for (size_t i = 0; i < kPageFileCount; ++i) {
    const PageFile& file = kPageFiles[i];
    if (std::strcmp(file.name, "index.html") == 0) continue;
    s.Get(std::string("/") + escapedForRoute(file.name), [&file](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(reinterpret_cast<const char*>(file.bytes), file.size), contentTypeOf(file.name));
    });
  }
  routeReading();
  routeChanging();
  routeResegment();
}

// Runs `answer` on the session, one request at a time, and maps the
// session's refusals to their answers. The revision is compared under the
// same lock as the change is made, so that of two pages that showed the
// same revision only the first one's change is made.
template <typename Answer>
void ReviewServer::answerJson(httplib::Response& res, Answer answer, long madeAt) {
  try {
    std::unique_lock<std::mutex> lock(sessionMutex_);
    const long current = session_.revision();
    setRevision(res, current);
    if (madeAt != kAnyRevision && madeAt != current)
      return refuse(res, 409,
                    "this page is out of date: the review was changed from another page (revision " +
                        std::to_string(current) + "); showing the current state");
    res.set_content(answer(lock), kJsonType);
    // The revision the answer's state shows (flags and report let the lock
    // go meanwhile).
    setRevision(res, session_.revision());
  } catch (const ReviewRequestError& e) {
    refuse(res, 400, e.what());
    setRevision(res, session_.revision());
  } catch (const ReviewSaveError& e) {
    refuse(res, 500, e.what());
    setRevision(res, session_.revision());
  } catch (const ReviewBusyError& e) {
    refuse(res, 409, e.what());
    setRevision(res, session_.revision());
  }
}

void ReviewServer::routeReading() {
  httplib::Server& s = *server_;
  s.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
    answerJson(res, [this](Lock&) { return session_.info(); });
  });
  // Raw bytes rather than a PNG: the page puts them straight into an
  // ImageData, with nothing to compress here or to decode there, and on the
  // loopback interface the 400 KB of a full-size B-scan cost nothing. The
  // samples are never changed, so no lock on the session is taken.
  s.Get(R"(/api/bscan/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const ReviewData& data = session_.data();
    const int bscan = parseIndex(req.matches[1], data.bscans);
    if (bscan < 0)
      return refuse(res, 400, "the B-scan must be a whole number from 0 to " + std::to_string(data.bscans - 1));
    std::string bytes;
    // From the file until the whole volume is read, and while a
    // re-segmentation holds it.
    try {
      bytes = session_.bscanGrey(bscan);
    } catch (const VolumeReadError& e) {
      return refuse(res, 503, std::string("the volume could not be read: ") + e.what());
    }
    sendImage(res, bytes, data.ascans, data.depth);
  });
  s.Get("/api/enface/projection", [this](const httplib::Request&, httplib::Response& res) {
    if (!awaitVolume(res)) return;
    sendImage(res, projection_, session_.data().ascans, session_.data().bscans);
  });
  s.Get(R"(/api/enface/thickness/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const int layer = parseIndex(req.matches[1], session_.layerCount());
    if (layer < 0)
      return refuse(res, 400,
                    "the layer must be a whole number from 0 to " + std::to_string(session_.layerCount() - 1));
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      bytes = session_.thicknessMapBytes(layer);
    }
    sendImage(res, std::move(bytes), session_.data().ascans, session_.data().bscans);
  });
  s.Get(R"(/api/surfaces/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const int bscan = parseIndex(req.matches[1], session_.data().bscans);
    if (bscan < 0)
      return refuse(res, 400,
                    "the B-scan must be a whole number from 0 to " + std::to_string(session_.data().bscans - 1));
    answerJson(res, [this, bscan](Lock&) { return session_.surfaces(bscan); });
  });
  s.Get("/api/flags", [this](const httplib::Request&, httplib::Response& res) {
    if (!awaitVolume(res)) return;
    answerJson(res, [this](Lock& lock) { return session_.flags(lock); });
  });
  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    answerJson(res, [this](Lock&) { return session_.state(); });
  });
}

// The revision a change was made on, from X-Review-Revision: a page
// sends the one it shows; a request without it (a script's) is taken
// whatever the revision. False, having answered 400, when it is not one
// whole number.
bool ReviewServer::revisionSent(const httplib::Request& req, httplib::Response& res, long* madeAt) const {
  const size_t count = req.get_header_value_count(kRevisionHeader);
  if (count == 0) return true;
  const std::string text = req.get_header_value(kRevisionHeader);
  // At most 18 digits, so that it fits in a long.
  const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
  if (count > 1 || !digits) {
    refuse(res, 400, std::string(kRevisionHeader) + " must be one whole number: the revision the page shows");
    return false;
  }
  *madeAt = std::stol(text);
  return true;
}

void ReviewServer::routeChanging() {
  httplib::Server& s = *server_;
  using Change = std::string (ReviewSession::*)(const std::string&);
  const std::pair<const char*, Change> withBody[] = {
      {"/api/draw", &ReviewSession::draw},
      {"/api/interpolate", &ReviewSession::interpolate},
      {"/api/interpolate-drawn", &ReviewSession::interpolateDrawn},
      {"/api/confirm", &ReviewSession::confirm},
      {"/api/grade", &ReviewSession::grade},
      {"/api/bscan-note", &ReviewSession::bscanNote},
  };
  for (const auto& [path, change] : withBody) {
    s.Post(path, [this, change = change](const httplib::Request& req, httplib::Response& res) {
      long madeAt = kAnyRevision;
      if (!revisionSent(req, res, &madeAt)) return;
      answerJson(
          res, [&](Lock&) { return (session_.*change)(req.body); }, madeAt);
    });
  }
  using Action = std::string (ReviewSession::*)();
  const std::pair<const char*, Action> withoutBody[] = {
      {"/api/undo", &ReviewSession::undo},
      {"/api/redo", &ReviewSession::redo},
      {"/api/save", &ReviewSession::save},
  };
  for (const auto& [path, action] : withoutBody) {
    s.Post(path, [this, action = action](const httplib::Request& req, httplib::Response& res) {
      long madeAt = kAnyRevision;
      if (!revisionSent(req, res, &madeAt)) return;
      answerJson(
          res, [&](Lock&) { return (session_.*action)(); }, madeAt);
    });
  }
  // The report is of the document as saved when it begins: the revision
  // is compared then, though the lock is let go while it runs.
  s.Post("/api/report", [this](const httplib::Request& req, httplib::Response& res) {
    long madeAt = kAnyRevision;
    if (!revisionSent(req, res, &madeAt) || !awaitVolume(res)) return;
    answerJson(
        res, [this](Lock& lock) { return session_.report(lock); }, madeAt);
  });
}

// Answers at once (202); the search runs on a thread of its own, without
// the session's lock, and takes the lock again to lay its surfaces in.
void ReviewServer::routeResegment() {
  server_->Post("/api/resegment", [this](const httplib::Request& req, httplib::Response& res) {
    long madeAt = kAnyRevision;
    if (!revisionSent(req, res, &madeAt) || !awaitVolume(res)) return;
    answerJson(
        res,
        [this, &res](Lock& lock) {
          ResegmentJob job = session_.beginResegment(lock);
          // The one before has finished (it is not running): only its
          // thread's last return is left.
          if (resegmenting_.joinable()) resegmenting_.join();
          resegmenting_ = std::thread([this, job = std::move(job)]() mutable {
            ResegmentResult result = session_.runResegment(job);
            Lock held(sessionMutex_);
            session_.finishResegment(std::move(result));
          });
          res.status = 202;
          return session_.state();
        },
        madeAt);
  });
}

void ReviewServer::volumeReady(ReviewVolume volume) {
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    session_.attachVolume(std::move(volume));
  }
  volumeReady();
}

void ReviewServer::volumeReady() {
  std::string projection = enfaceProjectionBytes(session_.data().volume, session_.data().window);
  std::lock_guard<std::mutex> lock(volumeMutex_);
  projection_ = std::move(projection);
  volumeState_ = VolumeState::kLoaded;
  volumeChanged_.notify_all();
}

void ReviewServer::volumeFailed(const std::string& error) {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  volumeError_ = error;
  volumeState_ = VolumeState::kFailed;
  volumeChanged_.notify_all();
}

bool ReviewServer::awaitVolume(httplib::Response& res) {
  std::unique_lock<std::mutex> lock(volumeMutex_);
  volumeChanged_.wait(lock, [this] { return volumeState_ != VolumeState::kLoading; });
  if (volumeState_ == VolumeState::kLoaded) return true;
  refuse(res, 503, "the volume could not be read: " + volumeError_);
  return false;
}
