#include "review/review_server.h"

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "review/page_files.h"

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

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

std::string pageText(const char* name) {
  const PageFile* file = pageFile(name);
  return file ? std::string(reinterpret_cast<const char*>(file->bytes), file->size) : std::string();
}

// A B-scan index from the route: a whole number from 0 to `count` - 1
// written in decimal digits only; -1 otherwise.
int parseBScanIndex(const std::string& text, int count) {
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value < count ? value : -1;
}

}  // namespace

ReviewServer::ReviewServer(ReviewData data)
    : data_(std::move(data)), token_(randomToken()), server_(std::make_unique<httplib::Server>()) {
  route();
}

ReviewServer::~ReviewServer() = default;

bool ReviewServer::bind(int port, std::string* error) {
  const char* const host = "127.0.0.1";
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ > 0) return true;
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

void ReviewServer::route() {
  httplib::Server& s = *server_;
  s.set_payload_max_length(kMaxRequestBody);
  // A browser keeps idle connections open; a short wait lets Ctrl-C end
  // the program promptly.
  s.set_keep_alive_timeout(1);
  s.set_default_headers(
      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host"))) {
      refuse(res, 403,
             "refused: the Host header must be 127.0.0.1:" + std::to_string(port_) +
                 " or localhost:" + std::to_string(port_));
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
  s.Get("/app.js", [script = pageText("app.js")](const httplib::Request&, httplib::Response& res) {
    res.set_content(script, "text/javascript; charset=utf-8");
  });
  s.Get("/api/info",
        [this](const httplib::Request&, httplib::Response& res) { res.set_content(infoJson(data_), kJsonType); });
  // Raw bytes rather than a PNG: the page puts them straight into an
  // ImageData, with nothing to compress here or to decode there, and on the
  // loopback interface the 400 KB of a full-size B-scan cost nothing.
  s.Get(R"(/api/bscan/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const int bscan = parseBScanIndex(req.matches[1], data_.bscans);
    if (bscan < 0)
      return refuse(res, 400, "the B-scan must be a whole number from 0 to " + std::to_string(data_.bscans - 1));
    res.set_header("X-Image-Width", std::to_string(data_.ascans));
    res.set_header("X-Image-Height", std::to_string(data_.depth));
    res.set_content(bscanGreyBytes(data_, bscan), "application/octet-stream");
  });
  s.Get(R"(/api/surfaces/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const int bscan = parseBScanIndex(req.matches[1], data_.bscans);
    if (bscan < 0)
      return refuse(res, 400, "the B-scan must be a whole number from 0 to " + std::to_string(data_.bscans - 1));
    res.set_content(surfacesJson(data_, bscan), kJsonType);
  });
}
