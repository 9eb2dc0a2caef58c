#pragma once
// StrativoReview's web server: the review page and the data of one volume,
// on the loopback interface only, to whoever holds the token.
//
// Every request must
// - carry a Host header of 127.0.0.1:PORT or localhost:PORT, so that a web
//   page whose own name has been pointed at 127.0.0.1 (DNS rebinding)
//   cannot read the volume; otherwise 403;
// - carry the token, as the query parameter `token` or the header
//   X-Review-Token; otherwise 403.
// The answers come from a fixed table of routes (GET):
//   /                the page          /app.js           its script
//   /api/info        the grid, voxel size, surface names and version (JSON)
//   /api/bscan/<y>   B-scan y as 8-bit grey bytes (review_data.h), size in headers
//   /api/surfaces/<y> every surface's depths on B-scan y (JSON)
// Anything else is 404; no part of a request is ever used as a path, and
// nothing is read from disk after the start. A B-scan index that is not a
// whole number from 0 to B-scans - 1 is 400; a body over kMaxRequestBody
// is 413; a request the library cannot parse is 400 (it bounds the request
// line and the headers at 8 KiB each; longer is 414 or 400). Every refusal
// is one line of text.

#include <atomic>
#include <memory>
#include <string>

#include "review/review_data.h"

namespace httplib {
class Server;
}

// The largest request body accepted. The page sends none yet; corrected
// surfaces of one B-scan will fit easily.
constexpr size_t kMaxRequestBody = size_t{1} << 20;

class ReviewServer {
public:
  // Takes the data and makes the token (32 hex digits from /dev/urandom).
  explicit ReviewServer(ReviewData data);
  ~ReviewServer();
  ReviewServer(const ReviewServer&) = delete;
  ReviewServer& operator=(const ReviewServer&) = delete;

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

private:
  void route();
  bool hostAllowed(const std::string& host) const;

  ReviewData data_;
  std::string token_;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<httplib::Server> server_;
};
