// StrativoReview's server: who it answers, what it refuses, and the data it
// serves, on a hand-made 32 x 8 x 64 volume and version-3 document; and the
// program's one line and clean stop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "digest/sha256.h"
#include "review/review_server.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int kAscans = 32, kBScans = 8, kDepth = 64;

// A sample that rises with depth, so that every column of a B-scan runs
// from dark to bright.
int sampleAt(int x, int y, int z) { return 100 + 50 * z + 3 * x + y; }

// Surface 0 has no depth at (5, 2); column (7, 3) is in the undefined region.
constexpr int kMissingX = 5, kMissingY = 2, kUndefinedX = 7, kUndefinedY = 3;
const char* const kNames[] = {"ILM", "IPL-INL"};
int depthAt(int s, int x, int y) {
  if (s == 0 && x == kMissingX && y == kMissingY) return -1;
  return 10 + 30 * s + (x + y) % 5;
}

// A Bioptigen file: header fields after runs of 18, 19, 18 and 19
// non-blank bytes, frame 0 at 160 (data offset 0), frames of A-scans of
// big-endian samples, 130 bytes between frames.
void writeVolume(const fs::path& path) {
  std::string bytes(160, 'h');
  auto field = [&](size_t at, int value) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
  };
  field(18, 0);
  field(39, kBScans);
  field(59, kAscans);
  field(80, kDepth);
  for (int y = 0; y < kBScans; ++y) {
    for (int x = 0; x < kAscans; ++x) {
      for (int z = 0; z < kDepth; ++z) {
        bytes += static_cast<char>(sampleAt(x, y, z) >> 8);
        bytes += static_cast<char>(sampleAt(x, y, z) & 0xff);
      }
    }
    bytes += std::string(130, 'g');
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// The tiny document, its depths from `depth` (surface, A-scan, B-scan);
// `undefined` adds the one undefined column; `names`, the surfaces'.
void writeDocument(const fs::path& path, const std::function<int(int, int, int)>& depth = depthAt,
                   bool undefined = true, const std::vector<std::string>& names = {kNames[0], kNames[1]}) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" ?>\n<surfaces><version>3.0</version><scan_characteristics><voxel_size>"
      << "<unit>um</unit><x>3.5</x><y>3.5</y><z>1.53</z></voxel_size></scan_characteristics><surface_size><x>"
      << kAscans << "</x><y>" << kBScans << "</y></surface_size><surface_num>" << names.size() << "</surface_num>\n";
  for (size_t s = 0; s < names.size(); ++s) {
    xml << "<surface><label>" << s + 1 << "</label><name>" << names[s] << "</name>\n";
    for (int y = 0; y < kBScans; ++y) {
      xml << "<bscan>";
      for (int x = 0; x < kAscans; ++x) xml << "<z>" << depth(static_cast<int>(s), x, y) << "</z>";
      xml << "</bscan>\n";
    }
    xml << "</surface>\n";
  }
  if (undefined)
    xml << "<undefined_region><ascan><x>" << kUndefinedX << "</x><y>" << kUndefinedY
        << "</y></ascan></undefined_region>\n";
  xml << "</surfaces>\n";
  std::ofstream(path) << xml.str();
}

// The volume and the document, written once and removed at exit.
struct Inputs {
  fs::path folder = fs::temp_directory_path() / ("review_test_" + std::to_string(getpid()));
  fs::path volume = folder / "tiny.OCT", document = folder / "tiny.xml";
  Inputs() {
    fs::create_directories(folder);
    writeVolume(volume);
    writeDocument(document);
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

// One server for the whole suite, on a port the system picks.
class ReviewServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ReviewOptions options;
    options.volumePath = inputs().volume.string();
    options.surfacesPath = inputs().document.string();
    options.outPath = (inputs().folder / "served.reviewed.xml").string();
    ReviewData data;
    std::string error;
    ASSERT_TRUE(loadReviewData(options, &data, &error)) << error;
    session_ = new ReviewSession(std::move(data), options, STRATIVO_BIN_DIR "/StrativoReport");
    server_ = new ReviewServer(*session_);
    ASSERT_TRUE(server_->bind(0, &error)) << error;
    serving_ = new std::thread([] { server_->serve(); });
  }
  static void TearDownTestSuite() {
    server_->stop();
    serving_->join();
    delete serving_;
    delete server_;
    delete session_;
  }

  // A client that sends paths exactly as written.
  static std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_url_encode(false);
    return c;
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(server_->port()); }
  static httplib::Result get(const std::string& path) {
    return client()->Get(path.c_str(), {{"X-Review-Token", server_->token()}});
  }

  static ReviewSession* session_;
  static ReviewServer* server_;
  static std::thread* serving_;
};

ReviewSession* ReviewServerTest::session_ = nullptr;
ReviewServer* ReviewServerTest::server_ = nullptr;
std::thread* ReviewServerTest::serving_ = nullptr;

struct RequestCase {
  const char* name;
  const char* method;
  std::string path;  // "{token}" stands for the server's token
  enum Token { kHeader, kNone, kWrong } token;
  std::string host;    // empty: 127.0.0.1:PORT
  std::string origin;  // empty: none
  // X-Review-Revision, empty: none; "{now}" stands for the review's
  // revision, "{before}" for the one before it
  std::string revision;
  size_t bodyBytes;
  int status;
};

TEST_F(ReviewServerTest, AnswersOnlyWellFormedRequestsWithTheTokenForItsOwnRoutes) {
  const std::string port = std::to_string(server_->port());
  const std::string tooLarge(kMaxRequestBody + 1, 'b');
  const std::string own = "http://127.0.0.1:" + port;
  const RequestCase cases[] = {
      {"page with the token as a header", "GET", "/", RequestCase::kHeader, "", "", "", 0, 200},
      {"page with the token in the address", "GET", "/?token={token}", RequestCase::kNone, "", "", "", 0, 200},
      {"script", "GET", "/app.js", RequestCase::kHeader, "", "", "", 0, 200},
      {"host localhost", "GET", "/api/info", RequestCase::kHeader, "localhost:" + port, "", "", 0, 200},
      {"no token", "GET", "/api/info", RequestCase::kNone, "", "", "", 0, 403},
      {"no token for the page", "GET", "/", RequestCase::kNone, "", "", "", 0, 403},
      {"wrong token", "GET", "/api/info", RequestCase::kWrong, "", "", "", 0, 403},
      {"wrong token in the address", "GET", "/api/info?token=0123456789abcdef0123456789abcdef", RequestCase::kNone, "",
       "", "", 0, 403},
      {"foreign host", "GET", "/api/info", RequestCase::kHeader, "evil.example:" + port, "", "", 0, 403},
      {"loopback on another port", "GET", "/api/info", RequestCase::kHeader, "127.0.0.1:1", "", "", 0, 403},
      {"dot-dot path", "GET", "/../../etc/passwd", RequestCase::kHeader, "", "", "", 0, 404},
      {"encoded dot-dot path", "GET", "/%2e%2e/%2e%2e/etc/passwd", RequestCase::kHeader, "", "", "", 0, 404},
      {"absolute path", "GET", "//etc/passwd", RequestCase::kHeader, "", "", "", 0, 404},
      {"dot-dot after a route", "GET", "/api/bscan/../../etc/passwd", RequestCase::kHeader, "", "", "", 0, 404},
      {"encoded slashes after a route", "GET", "/api/bscan/..%2f..%2fetc%2fpasswd", RequestCase::kHeader, "", "", "", 0,
       404},
      {"page source by name", "GET", "/index.html", RequestCase::kHeader, "", "", "", 0, 404},
      {"body over the limit", "POST", "/api/info", RequestCase::kHeader, "", "", "", kMaxRequestBody + 1, 413},
      {"B-scan not a number", "GET", "/api/bscan/abc", RequestCase::kHeader, "", "", "", 0, 400},
      {"B-scan negative", "GET", "/api/bscan/-1", RequestCase::kHeader, "", "", "", 0, 400},
      {"B-scan past the last", "GET", "/api/bscan/8", RequestCase::kHeader, "", "", "", 0, 400},
      {"B-scan beyond int", "GET", "/api/bscan/99999999999999999999", RequestCase::kHeader, "", "", "", 0, 400},
      {"B-scan empty", "GET", "/api/bscan/", RequestCase::kHeader, "", "", "", 0, 400},
      {"surfaces B-scan with a sign", "GET", "/api/surfaces/+1", RequestCase::kHeader, "", "", "", 0, 400},
      {"layer past the last", "GET", "/api/enface/thickness/2", RequestCase::kHeader, "", "", "", 0, 400},
      {"layer not a number", "GET", "/api/enface/thickness/x", RequestCase::kHeader, "", "", "", 0, 400},
      {"a change without the token", "POST", "/api/draw", RequestCase::kNone, "", "", "", 2, 403},
      {"a change that is not JSON", "POST", "/api/draw", RequestCase::kHeader, "", "", "", 2, 400},
      {"a grade that is not JSON", "POST", "/api/grade", RequestCase::kHeader, "", "", "", 2, 400},
      {"a change read with GET", "GET", "/api/save", RequestCase::kHeader, "", "", "", 0, 404},
      {"a change over the limit", "POST", "/api/draw", RequestCase::kHeader, "", "", "", kMaxRequestBody + 1, 413},
      // A change may name no origin (a script), or the review's own.
      {"a change from the page at 127.0.0.1", "POST", "/api/undo", RequestCase::kHeader, "", own, "", 0, 200},
      {"a change from the page at localhost", "POST", "/api/undo", RequestCase::kHeader, "localhost:" + port,
       "http://localhost:" + port, "", 0, 200},
      {"a change from the page at localhost sent to 127.0.0.1", "POST", "/api/undo", RequestCase::kHeader, "",
       "http://localhost:" + port, "", 0, 200},
      {"a change without an origin", "POST", "/api/undo", RequestCase::kHeader, "", "", "", 0, 200},
      {"a change from another site", "POST", "/api/grade", RequestCase::kHeader, "", "http://evil.example", "", 2, 403},
      {"a change from another site with the review's port", "POST", "/api/undo", RequestCase::kHeader, "",
       "http://evil.example:" + port, "", 0, 403},
      {"a change from an opaque origin", "POST", "/api/undo", RequestCase::kHeader, "", "null", "", 0, 403},
      {"a change from loopback on another port", "POST", "/api/undo", RequestCase::kHeader, "", "http://127.0.0.1:1",
       "", 0, 403},
      {"a change from loopback without the port", "POST", "/api/undo", RequestCase::kHeader, "", "http://127.0.0.1", "",
       0, 403},
      {"a change from https on the review's port", "POST", "/api/undo", RequestCase::kHeader, "",
       "https://127.0.0.1:" + port, "", 0, 403},
      {"a change from another loopback address", "POST", "/api/undo", RequestCase::kHeader, "",
       "http://127.0.0.2:" + port, "", 0, 403},
      {"a change from the own origin with a path", "POST", "/api/undo", RequestCase::kHeader, "", own + "/", "", 0,
       403},
      {"a change from the own origin in capitals", "POST", "/api/undo", RequestCase::kHeader, "",
       "HTTP://127.0.0.1:" + port, "", 0, 403},
      {"a save from another site", "POST", "/api/save", RequestCase::kHeader, "", "http://evil.example", "", 0, 403},
      {"a report from another site", "POST", "/api/report", RequestCase::kHeader, "", "http://evil.example", "", 0,
       403},
      {"a change from another site to no route", "POST", "/api/nothing", RequestCase::kHeader, "",
       "http://evil.example", "", 0, 403},
      {"reading from another site", "GET", "/api/state", RequestCase::kHeader, "", "http://evil.example", "", 0, 200},
      // A change that names the revision it was made on is made only at
      // that revision; one without is taken whatever the revision.
      {"a change at the review's revision", "POST", "/api/undo", RequestCase::kHeader, "", own, "{now}", 0, 200},
      {"a change on an earlier revision", "POST", "/api/undo", RequestCase::kHeader, "", own, "{before}", 0, 409},
      {"a change on a revision not yet made", "POST", "/api/undo", RequestCase::kHeader, "", own, "999999", 0, 409},
      {"a draw on an earlier revision, before its body is read", "POST", "/api/draw", RequestCase::kHeader, "", own,
       "{before}", 2, 409},
      {"a grade on an earlier revision", "POST", "/api/grade", RequestCase::kHeader, "", "", "{before}", 2, 409},
      {"a save on an earlier revision", "POST", "/api/save", RequestCase::kHeader, "", own, "{before}", 0, 409},
      {"a report on an earlier revision", "POST", "/api/report", RequestCase::kHeader, "", own, "{before}", 0, 409},
      {"a revision that is not a number", "POST", "/api/undo", RequestCase::kHeader, "", own, "abc", 0, 400},
      {"a negative revision", "POST", "/api/undo", RequestCase::kHeader, "", own, "-1", 0, 400},
      {"a revision with a sign", "POST", "/api/undo", RequestCase::kHeader, "", own, "+{now}", 0, 400},
      {"a revision with a fraction", "POST", "/api/undo", RequestCase::kHeader, "", own, "{now}.0", 0, 400},
      {"a revision beyond long", "POST", "/api/undo", RequestCase::kHeader, "", own, "99999999999999999999", 0, 400},
      {"a draw whose revision is not a number", "POST", "/api/draw", RequestCase::kHeader, "", own, "x", 2, 400},
      {"reading on an earlier revision", "GET", "/api/state", RequestCase::kHeader, "", "", "{before}", 0, 200},
  };
  // One change first, so that the review has a revision before its own.
  ASSERT_TRUE(client()->Post("/api/grade", {{"X-Review-Token", server_->token()}}, R"({"grade":"","note":""})",
                             "application/json"));
  ASSERT_GT(session_->revision(), 0);
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    const size_t at = path.find("{token}");
    if (at != std::string::npos) path.replace(at, 7, server_->token());
    httplib::Headers headers;
    if (c.token == RequestCase::kHeader) headers.emplace("X-Review-Token", server_->token());
    if (c.token == RequestCase::kWrong) headers.emplace("X-Review-Token", std::string(32, '0'));
    if (!c.host.empty()) headers.emplace("Host", c.host);
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.revision.empty()) {
      std::string revision = c.revision;
      for (const auto& [name, value] : {std::pair<std::string, long>{"{now}", session_->revision()},
                                        std::pair<std::string, long>{"{before}", session_->revision() - 1}}) {
        const size_t named = revision.find(name);
        if (named != std::string::npos) revision.replace(named, name.size(), std::to_string(value));
      }
      headers.emplace("X-Review-Revision", revision);
    }
    const long revisionBefore = session_->revision();
    auto http = client();
    const httplib::Result result =
        std::string(c.method) == "POST"
            ? http->Post(path.c_str(), headers, std::string(c.bodyBytes, 'b'), "application/octet-stream")
            : http->Get(path.c_str(), headers);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body.find("root:"), std::string::npos);  // nothing of /etc/passwd
    // Every answer, refusals too, says the revision; none of these
    // changes it.
    EXPECT_EQ(result->get_header_value_count("X-Review-Revision"), 1u);
    EXPECT_EQ(result->get_header_value("X-Review-Revision"), std::to_string(session_->revision()));
    EXPECT_EQ(session_->revision(), revisionBefore);
    if (c.status != 200) {
      EXPECT_EQ(result->body.rfind("StrativoReview: ", 0), 0u) << result->body;
      EXPECT_EQ(result->body.find('\n'), result->body.size() - 1) << "one line: " << result->body;
    }
  }
}

TEST_F(ReviewServerTest, PageLoadsItsScriptWithTheTokenAndNothingFromElsewhere) {
  const httplib::Result page = get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("src=\"app.js?token=" + server_->token() + "\""), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("http"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  const httplib::Result script = get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
  EXPECT_EQ(script->body.find("http"), std::string::npos);
}

TEST_F(ReviewServerTest, InfoGivesTheGridVoxelSizeSurfacesLayersAndWhereCorrectionsGo) {
  const httplib::Result info = get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  const Json json = Json::parse(info->body);
  EXPECT_EQ(json["ascans"], 32);
  EXPECT_EQ(json["bscans"], 8);
  EXPECT_EQ(json["depth"], 64);
  EXPECT_EQ(json["voxelSizeUm"], Json({{"x", 3.5}, {"y", 3.5}, {"z", 1.53}}));
  EXPECT_EQ(json["version"], 3);
  EXPECT_EQ(json["surfaces"], Json({"ILM", "IPL-INL"}));
  EXPECT_EQ(json["surfaceColours"].size(), 2u);
  ASSERT_EQ(json["layers"].size(), 2u);  // the one layer between them, and the total
  EXPECT_EQ(json["layers"][0]["name"], "NFL-GCL-IPL");
  EXPECT_EQ(json["layers"][0]["rangeUm"], Json({40, 100}));
  EXPECT_EQ(json["colourMap"].size(), 256u);
  EXPECT_EQ(json["outPath"], (inputs().folder / "served.reviewed.xml").string());
}

TEST_F(ReviewServerTest, SurfacesGiveTheDocumentsDepthsOnTheBScanWithNullWhereUndefined) {
  for (const int y : {0, kMissingY, kUndefinedY, kBScans - 1}) {
    SCOPED_TRACE("B-scan " + std::to_string(y));
    std::string expected = "{\"bscan\":" + std::to_string(y) + ",\"surfaces\":[";
    for (int s = 0; s < 2; ++s) {
      expected += std::string(s ? "," : "") + "{\"name\":\"" + kNames[s] + "\",\"depths\":[";
      for (int x = 0; x < kAscans; ++x) {
        const int z = depthAt(s, x, y);
        const bool undefined = (x == kUndefinedX && y == kUndefinedY) || z < 0;
        expected += (x ? "," : "") + (undefined ? std::string("null") : std::to_string(z));
      }
      expected += "]}";
    }
    const httplib::Result surfaces = get("/api/surfaces/" + std::to_string(y));
    ASSERT_TRUE(surfaces);
    EXPECT_EQ(Json::parse(surfaces->body), Json::parse(expected + "]}"));
  }
}

TEST_F(ReviewServerTest, BScanIsAGreyImageOfTheGridsSizeInTheVolumesWindow) {
  const httplib::Result bscan = get("/api/bscan/3");
  ASSERT_TRUE(bscan);
  EXPECT_EQ(bscan->get_header_value("X-Image-Width"), std::to_string(kAscans));
  EXPECT_EQ(bscan->get_header_value("X-Image-Height"), std::to_string(kDepth));
  ASSERT_EQ(bscan->body.size(), static_cast<size_t>(kAscans) * kDepth);
  auto grey = [&](int x, int z) {
    return static_cast<unsigned char>(bscan->body[static_cast<size_t>(z) * kAscans + x]);
  };
  for (int x = 0; x < kAscans; ++x) {
    EXPECT_LE(grey(x, 0), 5) << "A-scan " << x;
    EXPECT_GT(grey(x, kDepth / 2), 64) << "A-scan " << x;
    EXPECT_LT(grey(x, kDepth / 2), 192) << "A-scan " << x;
    EXPECT_GE(grey(x, kDepth - 1), 240) << "A-scan " << x;
    for (int z = 1; z < kDepth; ++z) ASSERT_GE(grey(x, z), grey(x, z - 1)) << "A-scan " << x << ", depth " << z;
  }
}

// The kernel's table of listening TCP sockets names the address each is
// bound to: 0100007F is 127.0.0.1, 00000000 would be every interface.
TEST_F(ReviewServerTest, ListensOnTheLoopbackAddressOnly) {
  std::ifstream table("/proc/net/tcp");
  ASSERT_TRUE(table);
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", server_->port());
  std::string line, addresses;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() == 13 && local.substr(9) == portHex) addresses += local.substr(0, 8) + " ";
  }
  EXPECT_EQ(addresses, "0100007F ");
}

// A socket of this user bound to 127.0.0.1:`port` with the given options;
// true when the bind succeeded.
bool bindsLoopbackPort(int port, const std::vector<int>& options) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return false;
  const int yes = 1;
  for (const int option : options) ::setsockopt(sock, SOL_SOCKET, option, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return bound;
}

// The review's port is its own: a socket that asks to share it would be
// handed some of the review's connections, tokens and all.
TEST_F(ReviewServerTest, NoOtherSocketCanBindItsPort) {
  struct Case {
    const char* name;
    std::function<bool(int port)> binds;
  };
  const Case cases[] = {
      {"a second review",
       [](int port) {
         ReviewServer second(*session_);
         std::string error;
         const bool bound = second.bind(port, &error);
         EXPECT_EQ(bound, error.empty()) << error;
         return bound;
       }},
      {"a socket that shares the port (SO_REUSEPORT)",
       [](int port) { return bindsLoopbackPort(port, {SO_REUSEPORT}); }},
      {"a socket that reuses the address (SO_REUSEADDR)",
       [](int port) { return bindsLoopbackPort(port, {SO_REUSEADDR}); }},
      {"a socket with both",
       [](int port) {
         return bindsLoopbackPort(port, {SO_REUSEADDR, SO_REUSEPORT});
       }},
      {"a plain socket", [](int port) { return bindsLoopbackPort(port, {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.binds(server_->port()));
  }
  const httplib::Result still = get("/api/info");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

// The page loads while the volume is read: B-scans come from the file
// meanwhile, as they will from the volume; the answers that need the whole
// volume wait for it, and a volume that could not be read is said in each
// of those answers.
TEST(ReviewServerVolume, AnswersThatNeedTheSamplesWaitForThemAndSayWhyThereAreNone) {
  ReviewOptions options;
  options.volumePath = inputs().volume.string();
  options.surfacesPath = inputs().document.string();
  ReviewData data;
  std::string error;
  ASSERT_TRUE(loadReviewDocument(options, &data, &error)) << error;
  ReviewSession session(std::move(data), options, "");
  ReviewServer server(session);
  ASSERT_TRUE(server.bind(0, &error)) << error;
  std::thread serving([&] { server.serve(); });
  httplib::Client http("127.0.0.1", server.port());
  const httplib::Headers token = {{"X-Review-Token", server.token()}};

  struct Answer {
    int status = 0;
    std::string body;
  };
  std::vector<Answer> waiting;
  std::thread asking([&] {
    for (const char* path : {"/api/flags", "/api/enface/projection"}) {
      const httplib::Result result = httplib::Client("127.0.0.1", server.port()).Get(path, token);
      waiting.push_back(result ? Answer{result->status, result->body} : Answer{});
    }
  });
  const httplib::Result info = http.Get("/api/info", token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  const httplib::Result surfaces = http.Get("/api/surfaces/1", token);
  ASSERT_TRUE(surfaces);
  EXPECT_EQ(surfaces->status, 200);
  const httplib::Result bscan = http.Get("/api/bscan/5", token);
  ASSERT_TRUE(bscan);
  EXPECT_EQ(bscan->status, 200);
  ReviewVolume volume;
  ASSERT_TRUE(loadReviewVolume(options, &volume, &error)) << error;
  EXPECT_EQ(bscan->body, bscanGreyBytes(volume, session.data().window, 5));
  server.volumeFailed("tiny.OCT: frame 3 cannot be read");
  asking.join();
  ASSERT_EQ(waiting.size(), 2u);
  for (const Answer& answer : waiting) {
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "StrativoReview: the volume could not be read: tiny.OCT: frame 3 cannot be read\n");
  }
  server.stop();
  serving.join();
}

// A program started as a child, its standard output on a pipe, and the
// first line it printed (the port and token when it is the address line).
struct ChildReview {
  pid_t pid = -1;
  FILE* out = nullptr;  // the rest of its standard output
  std::string line;
  int port = 0;
  std::string token;
};

// Runs `words` (the program, found on the path or named whole, and its
// arguments) and reads its first line.
ChildReview startChild(std::vector<std::string> words) {
  ChildReview child;
  int out[2];
  if (pipe(out) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // A sanitizer's leak check cannot work in a program that is traced.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  child.out = fdopen(out[0], "r");
  char first[512] = {};
  child.line = std::fgets(first, sizeof first, child.out) ? first : "";
  std::smatch match;
  if (std::regex_search(child.line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})"))) {
    child.port = std::stoi(match[1]);
    child.token = match[2];
  }
  return child;
}

// The program as a child, its standard output on a pipe.
TEST(ReviewProgram, PrintsOneAddressLineServesAndExitsZeroOnSigint) {
  const Inputs& in = inputs();
  const ChildReview review = startChild({STRATIVO_BIN_DIR "/StrativoReview", in.volume, in.document});
  const pid_t child = review.pid;
  FILE* stream = review.out;
  ASSERT_TRUE(std::regex_match(
      review.line, std::regex("StrativoReview: review at http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})\n")))
      << review.line;

  httplib::Client http("127.0.0.1", review.port);
  const httplib::Result page = http.Get(("/?token=" + review.token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<canvas"), std::string::npos);

  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string rest;
  for (int c; (c = std::fgetc(stream)) != EOF;) rest += static_cast<char>(c);
  EXPECT_EQ(rest, "") << "more than one line";
  std::fclose(stream);
}

// A connection to 127.0.0.1:`port` made within 2 s (-1 when none was).
int connectLoopback(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  const timeval wait{2, 0};  // bounds the connect too
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// Clients that send a request a header line at a time, and connections a
// browser opens and leaves idle, each hold a worker of the server while
// they stay open: with 50 of them open the page's own requests must still
// be answered, each within 1 s.
TEST_F(ReviewServerTest, AnswersThePageWhileSlowAndIdleConnectionsAreOpen) {
  constexpr int kSlow = 25, kIdle = 25;
  const std::string host = ReviewServerTest::host();
  struct Slow {
    int sock;
    std::chrono::milliseconds every;  // a header line this often
    std::chrono::steady_clock::time_point next;
  };
  std::vector<Slow> slow;
  std::vector<int> idle;
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < kSlow + kIdle; ++i) {
    const int sock = connectLoopback(server_->port());
    ASSERT_GE(sock, 0) << "connection " << i;
    if (i % 2 == 0 && static_cast<int>(slow.size()) < kSlow) {
      const std::chrono::milliseconds every(500 + 1500 * static_cast<int>(slow.size()) / (kSlow - 1));
      slow.push_back({sock, every, now + every});
      const std::string start = "GET /api/info HTTP/1.1\r\nHost: " + host + "\r\n";
      ::send(sock, start.data(), start.size(), MSG_NOSIGNAL);
    } else {
      idle.push_back(sock);
    }
  }
  std::atomic<bool> done{false};
  std::thread trickling([&] {
    for (int line = 0; !done; ++line) {
      for (Slow& s : slow) {
        if (std::chrono::steady_clock::now() < s.next) continue;
        const std::string header = "X-Line-" + std::to_string(line) + ": slow\r\n";
        ::send(s.sock, header.data(), header.size(), MSG_NOSIGNAL);  // refused once the server gave up on it
        s.next += s.every;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The slow and idle connections have taken their workers by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const struct {
    const char* name;
    const char* path;
  } requests[] = {
      {"the page", "/"},
      {"its script", "/app.js"},
      {"the state", "/api/state"},
      {"a B-scan", "/api/bscan/3"},
      {"its surfaces", "/api/surfaces/3"},
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  bool answered = true;
  for (int round = 0; answered && std::chrono::steady_clock::now() < end; ++round) {
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(r.name) + ", round " + std::to_string(round));
      httplib::Client http("127.0.0.1", server_->port());
      http.set_connection_timeout(1, 0);
      http.set_read_timeout(1, 0);
      http.set_write_timeout(1, 0);
      const httplib::Result result = http.Get(r.path, {{"X-Review-Token", server_->token()}});
      answered = result && result->status == 200;
      if (!answered) {
        ADD_FAILURE() << (result ? "status " + std::to_string(result->status) : httplib::to_string(result.error()));
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
  trickling.join();
  for (const Slow& s : slow) ::close(s.sock);
  for (const int sock : idle) ::close(sock);
}

// The answer's head to `request` sent as it is on a connection of its
// own, read within 2 s ("" when there was none).
std::string rawAnswerHead(int port, const std::string& request) {
  const int sock = connectLoopback(port);
  if (sock < 0) return "";
  const timeval wait{2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(sock, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<size_t>(n));
  ::close(sock);
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

// The refusals the library makes itself, of requests it cannot parse,
// say the revision too.
TEST_F(ReviewServerTest, RefusalsOfRequestsItCannotParseSayTheRevision) {
  const std::string host = "Host: " + ReviewServerTest::host() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"not a request line", "NONSENSE\r\n\r\n", "400"},
      {"an unknown method", "BREW /api/state HTTP/1.1\r\n" + host + "\r\n", "400"},
      {"a request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "414"},
      {"a header line too long", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", "400"},
      {"no Host header", "GET /api/state HTTP/1.1\r\n\r\n", "403"},
      {"a body over the limit",
       "POST /api/draw HTTP/1.1\r\n" + host + "X-Review-Token: " + server_->token() +
           "\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n",
       "413"},
  };
  const std::string revision = "\r\nX-Review-Revision: " + std::to_string(session_->revision()) + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = rawAnswerHead(server_->port(), c.request);
    EXPECT_EQ(head.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << head;
    EXPECT_NE(head.find(revision), std::string::npos) << head;
  }
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two pages that show the same revision: the second page's change comes
// after the first page's, so it is refused (409) and nothing changes,
// whichever change it is; once it has the review's revision again its
// change is made.
TEST(ReviewServerRevision, AChangeOnAnEarlierRevisionChangesNothing) {
  const fs::path folder = inputs().folder / "stale";
  fs::create_directories(folder);
  ReviewOptions options;
  options.volumePath = inputs().volume.string();
  options.surfacesPath = inputs().document.string();
  options.outPath = (folder / "stale.reviewed.xml").string();
  ReviewData data;
  std::string error;
  ASSERT_TRUE(loadReviewData(options, &data, &error)) << error;
  ReviewSession session(std::move(data), options, STRATIVO_BIN_DIR "/StrativoReport");
  ReviewServer server(session);
  ASSERT_TRUE(server.bind(0, &error)) << error;
  std::thread serving([&] { server.serve(); });
  httplib::Client http("127.0.0.1", server.port());
  auto post = [&](const char* path, const std::string& body, long revision) {
    return http.Post(path, {{"X-Review-Token", server.token()}, {"X-Review-Revision", std::to_string(revision)}}, body,
                     "application/json");
  };
  auto now = [&](const std::string& path) {
    const httplib::Result answer = http.Get(path.c_str(), {{"X-Review-Token", server.token()}});
    return answer ? answer->body : std::string();
  };

  // Both pages show the first revision; the other page draws, and saves.
  const long shown = session.revision();
  ASSERT_EQ(post("/api/draw", R"({"surface":1,"bscan":4,"first":10,"depths":[45,46]})", shown)->status, 200);
  ASSERT_EQ(post("/api/save", "{}", shown + 1)->status, 200);
  ASSERT_EQ(post("/api/draw", R"({"surface":1,"bscan":5,"first":3,"depths":[47]})", shown + 2)->status, 200);
  const long current = session.revision();
  ASSERT_GT(current, shown);
  const std::string state = now("/api/state"), surfaces4 = now("/api/surfaces/4"), surfaces5 = now("/api/surfaces/5");
  const std::string saved = fileText(options.outPath);
  const struct {
    const char* path;
    const char* body;
  } changes[] = {
      {"/api/draw", R"({"surface":0,"bscan":4,"first":0,"depths":[20,21,22]})"},
      {"/api/interpolate", R"({"surface":1,"from":3,"to":6,"first":0,"last":9})"},
      {"/api/undo", "{}"},
      {"/api/redo", "{}"},
      {"/api/confirm", R"({"bscan":2,"confirmed":true})"},
      {"/api/grade", R"({"grade":"fail","note":"from the page behind"})"},
      {"/api/bscan-note", R"({"bscan":2,"note":"from the page behind"})"},
      {"/api/save", "{}"},
      {"/api/report", "{}"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.path);
    const httplib::Result refused = post(c.path, c.body, shown);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body,
              "StrativoReview: this page is out of date: the review was changed from another page "
              "(revision " +
                  std::to_string(current) + "); showing the current state\n");
    EXPECT_EQ(refused->get_header_value("X-Review-Revision"), std::to_string(current));
    EXPECT_EQ(session.revision(), current);
    EXPECT_EQ(now("/api/state"), state);
    EXPECT_EQ(now("/api/surfaces/4"), surfaces4);
    EXPECT_EQ(now("/api/surfaces/5"), surfaces5);
    EXPECT_EQ(fileText(options.outPath), saved);
    EXPECT_FALSE(fs::exists(folder / "stale.reviewed.report"));
  }
  // At the review's revision the page's change is made.
  const httplib::Result made = post("/api/undo", "{}", current);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(made->get_header_value("X-Review-Revision"), std::to_string(session.revision()));
  EXPECT_EQ(Json::parse(made->body)["revision"], session.revision());
  EXPECT_NE(now("/api/surfaces/5"), surfaces5);
  server.stop();
  serving.join();
}

// Everything a descriptor gives until its end.
std::string readAll(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

// A second review asked for the port of one under way must end at its
// start with one line and status 1, before it prints an address.
TEST_F(ReviewServerTest, ASecondProgramOnItsPortEndsAtOnceWithStatusOne) {
  const Inputs& in = inputs();
  const std::string port = std::to_string(server_->port()), out = (in.folder / "second.reviewed.xml").string();
  int output[2], errors[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(errors), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    for (const int fd : {output[0], output[1], errors[0], errors[1]}) close(fd);
    execl(STRATIVO_BIN_DIR "/StrativoReview", "StrativoReview", "--port", port.c_str(), "--out", out.c_str(),
          in.volume.c_str(), in.document.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  close(errors[1]);
  // Its end within 20 s; one that serves instead is stopped.
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 400 && !ended; ++waited) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::string printed = readAll(output[0]), said = readAll(errors[0]);
  close(output[0]);
  close(errors[0]);
  ASSERT_TRUE(ended) << "still serving: " << printed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(printed, "");
  EXPECT_EQ(said, "StrativoReview: cannot listen on 127.0.0.1:" + port + " (in use, or not allowed)\n");
}

// A review session of the tiny inputs saving into its own folder; the
// document under review is a copy there, so that a save can sit beside it.
class ReviewSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::copy_file(inputs().document, document_, fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  ReviewOptions options(const fs::path& surfaces, const std::string& out = "") const {
    ReviewOptions o;
    o.volumePath = inputs().volume.string();
    o.surfacesPath = surfaces.string();
    o.outPath = out;
    o.discRadius = 1;  // the tiny grid's field reaches 14 um from its centre
    return o;
  }
  std::unique_ptr<ReviewSession> open(const ReviewOptions& o) const {
    ReviewData data;
    std::string error;
    EXPECT_TRUE(loadReviewData(o, &data, &error)) << error;
    return std::make_unique<ReviewSession>(std::move(data), o, STRATIVO_BIN_DIR "/StrativoReport");
  }
  static LayerDocument read(const fs::path& path) {
    LayerDocument document;
    std::string error;
    EXPECT_TRUE(readLayerDocument(path.string(), &document, &error)) << error;
    return document;
  }
  static std::string text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_ =
      inputs().folder / ("session_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  fs::path document_ = folder_ / "eye.xml";
  fs::path saved_ = folder_ / "eye.reviewed.xml";
  // The server's lock on the session, which the checks and the report let
  // go while they work.
  std::mutex mutex_;
  std::unique_lock<std::mutex> held_{mutex_};
};

TEST_F(ReviewSessionTest, SaveWritesTheCorrectedDepthsAndEveryOtherByteAsItWas) {
  auto session = open(options(document_));
  const Json answer = Json::parse(session->draw(R"({"surface":1,"bscan":2,"first":3,"depths":[45,46,47]})"));
  EXPECT_EQ(answer["changedBscans"], Json({2}));
  EXPECT_EQ(answer["edited"], Json({2}));
  EXPECT_EQ(answer["editedColumns"], Json({0, 3}));
  EXPECT_TRUE(answer["unsaved"]);
  session->confirm(R"({"bscan":5,"confirmed":true})");
  session->grade(R"({"grade":"borderline","note":"=SUM(A1), a \"quoted\" note"})");
  session->bscanNote(R"({"bscan":2,"note":"vessel shadow"})");
  const Json saved = Json::parse(session->save());
  EXPECT_FALSE(saved["unsaved"]);
  EXPECT_EQ(saved["lastSave"]["document"], saved_.string());

  const LayerDocument before = read(document_), after = read(saved_);
  for (int s = 0; s < 2; ++s) {
    for (int y = 0; y < kBScans; ++y) {
      for (int x = 0; x < kAscans; ++x) {
        const bool drawn = s == 1 && y == 2 && x >= 3 && x <= 5;
        EXPECT_EQ(after.depth(s, x, y), drawn ? 42 + x : before.depth(s, x, y)) << s << " " << x << " " << y;
      }
    }
  }
  std::string expected = text(document_);
  for (int x = 3; x <= 5; ++x) {
    const std::string old = "<z>" + std::to_string(depthAt(1, x, 2)) + "</z>";
    // The row of B-scan 2 of surface 1 is the 11th <bscan> of the file.
    size_t row = 0;
    for (int k = 0; k < kBScans + 3; ++k) row = expected.find("<bscan>", row) + 1;
    size_t at = row;
    for (int k = 0; k <= x; ++k) at = expected.find("<z>", at) + 1;
    expected.replace(at - 1, old.size(), "<z>" + std::to_string(42 + x) + "</z>");
  }
  EXPECT_EQ(text(saved_), expected);

  const std::string log = text(folder_ / "eye.reviewed.edits.jsonl");
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const Json line = Json::parse(log);
  EXPECT_EQ(line["kind"], "draw");
  EXPECT_EQ(line["surface"], "IPL-INL");
  EXPECT_EQ(line["bscan"], 2);
  EXPECT_EQ(line["first"], 3);
  EXPECT_EQ(line["last"], 5);
  EXPECT_EQ(line["before"], Json({depthAt(1, 3, 2), depthAt(1, 4, 2), depthAt(1, 5, 2)}));
  EXPECT_EQ(line["after"], Json({45, 46, 47}));
  EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")));
  const std::string digest = sha256Hex(text(saved_));
  EXPECT_EQ(line["document"], digest);
  EXPECT_EQ(text(folder_ / "eye.reviewed.review.csv"),
            "volume,grade,note,surface,edited_columns,document_sha256\n"
            "eye,borderline,\"'=SUM(A1), a \"\"quoted\"\" note\",ILM,0," +
                digest + "\n" + "eye,borderline,\"'=SUM(A1), a \"\"quoted\"\" note\",IPL-INL,3," + digest + "\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"eye.reviewed.edits.jsonl", "eye.reviewed.review.csv",
                                                 "eye.reviewed.review.json", "eye.reviewed.xml", "eye.xml"}));
}

TEST_F(ReviewSessionTest, ReopeningTheSavedDocumentContinuesTheReview) {
  {
    auto first = open(options(document_));
    first->draw(R"({"surface":0,"bscan":1,"first":0,"depths":[20,20]})");
    first->confirm(R"({"bscan":6,"confirmed":true})");
    first->grade(R"({"grade":"fail","note":"ONL lost"})");
    first->bscanNote(R"({"bscan":1,"note":"redrawn"})");
    first->save();
  }
  auto second = open(options(saved_, saved_.string()));
  const Json state = Json::parse(second->state());
  EXPECT_EQ(state["grade"], "fail");
  EXPECT_EQ(state["note"], "ONL lost");
  EXPECT_EQ(state["bscanNotes"], Json({{"1", "redrawn"}}));
  EXPECT_EQ(state["confirmed"], Json({6}));
  EXPECT_EQ(state["edited"], Json({1}));
  EXPECT_EQ(state["editedColumns"], Json({2, 0}));
  EXPECT_FALSE(state["unsaved"]);
  EXPECT_FALSE(state["canUndo"]);

  second->draw(R"({"surface":0,"bscan":4,"first":9,"depths":[21]})");
  second->save();
  const std::string log = text(folder_ / "eye.reviewed.edits.jsonl");
  std::istringstream lines(log);
  std::string first, next;
  std::getline(lines, first);
  std::getline(lines, next);
  EXPECT_EQ(Json::parse(first)["bscan"], 1);
  EXPECT_EQ(Json::parse(next)["bscan"], 4);
  EXPECT_NE(text(folder_ / "eye.reviewed.review.csv").find("\neye,fail,ONL lost,ILM,3,"), std::string::npos);
  EXPECT_EQ(read(saved_).depth(0, 9, 4), 21);
  EXPECT_EQ(read(saved_).depth(0, 1, 1), 20);
}

TEST_F(ReviewSessionTest, UndoAndRedoRestoreExactDepthsAndTheLogKeepsOnlyStepsInForce) {
  auto session = open(options(document_));
  const std::string original = session->surfaces(3);
  session->draw(R"({"surface":1,"bscan":3,"first":0,"depths":[60,61,62]})");
  const std::string drawn = session->surfaces(3);
  // Surface 0 clamped at its neighbour below: at most 40 + (x + 3) % 5.
  session->draw(R"({"surface":0,"bscan":3,"first":0,"depths":[63,63]})");
  EXPECT_EQ(Json::parse(session->surfaces(3))["surfaces"][0]["depths"][0], 60);
  EXPECT_EQ(Json::parse(session->undo())["changedBscans"], Json({3}));
  EXPECT_EQ(session->surfaces(3), drawn);
  const Json undone = Json::parse(session->undo());
  EXPECT_EQ(session->surfaces(3), original);
  EXPECT_FALSE(undone["canUndo"]);
  EXPECT_TRUE(undone["canRedo"]);
  EXPECT_EQ(undone["edited"], Json::array());
  session->redo();
  EXPECT_EQ(session->surfaces(3), drawn);
  session->save();
  const std::string log = text(folder_ / "eye.reviewed.edits.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(Json::parse(log)["after"], Json({60, 61, 62}));
}

TEST_F(ReviewSessionTest, NewCorrectionsAreLoggedPerSurfaceAndBscanAndUndoneWhole) {
  auto session = open(options(document_));
  // Stopped on the surface below at A-scans 0-1 of B-scan 3: said, not logged.
  const Json clamped = Json::parse(session->draw(R"({"surface":0,"bscan":3,"first":0,"depths":[63,63]})"));
  EXPECT_EQ(clamped["clamped"], Json::parse(R"([{"surface":1,"name":"IPL-INL","bscan":3,"first":0,"last":1}])"));
  session->undo();
  // The surface below follows: one "draw" line and one "follow" line.
  session->draw(R"({"surface":0,"bscan":5,"first":2,"depths":[20],"follow":true})");
  EXPECT_EQ(Json::parse(session->surfaces(5))["surfaces"][1]["depths"][2], depthAt(1, 2, 5) + 20 - depthAt(0, 2, 5));
  // Across every drawn B-scan of surface 1 (1, 4 and 7): one step.
  for (const int bscan : {1, 4, 7})
    session->draw(R"({"surface":1,"bscan":)" + std::to_string(bscan) + R"(,"first":6,"depths":[50,50]})");
  const std::string drawn = session->surfaces(2);
  const Json interpolated = Json::parse(session->interpolateDrawn(R"({"surface":1})"));
  EXPECT_EQ(interpolated["changedBscans"], Json({2, 3, 5, 6}));
  EXPECT_EQ(Json::parse(session->surfaces(2))["surfaces"][1]["depths"][6], 50);
  session->undo();
  EXPECT_EQ(session->surfaces(2), drawn);
  session->redo();
  EXPECT_EQ(Json::parse(session->interpolateDrawn(R"({"surface":0})"))["changedBscans"], Json::array());
  EXPECT_THROW(session->interpolateDrawn(R"({"surface":2})"), ReviewRequestError);
  session->save();

  std::istringstream log(text(folder_ / "eye.reviewed.edits.jsonl"));
  std::vector<std::tuple<std::string, int, int>> lines;  // kind, surface, B-scan
  for (std::string line; std::getline(log, line);) {
    const Json entry = Json::parse(line);
    lines.emplace_back(entry["kind"], entry["surfaceIndex"], entry["bscan"]);
  }
  EXPECT_EQ(lines, (std::vector<std::tuple<std::string, int, int>>{{"draw", 0, 5},
                                                                   {"follow", 1, 5},
                                                                   {"draw", 1, 1},
                                                                   {"draw", 1, 4},
                                                                   {"draw", 1, 7},
                                                                   {"interpolate", 1, 2},
                                                                   {"interpolate", 1, 3},
                                                                   {"interpolate", 1, 5},
                                                                   {"interpolate", 1, 6}}));
}

TEST_F(ReviewSessionTest, FlagsFollowTheCorrections) {
  auto session = open(options(document_));
  auto jumpFlag = [&] {
    const Json flags = Json::parse(session->flags(held_));
    for (const Json& flag : flags["flags"])
      if (flag["check"] == "jumps: IPL-INL") return flag;
    return Json();
  };
  ASSERT_FALSE(jumpFlag().is_null());
  EXPECT_FALSE(jumpFlag()["flagged"]);
  session->draw(R"({"surface":1,"bscan":4,"first":10,"depths":[63]})");
  EXPECT_TRUE(jumpFlag()["flagged"]);
  EXPECT_EQ(jumpFlag()["places"], Json({{3, 10, 10}, {4, 9, 11}, {5, 10, 10}}));
  session->undo();
  EXPECT_FALSE(jumpFlag()["flagged"]);
}

struct BadRequest {
  const char* name;
  std::string (ReviewSession::*route)(const std::string&);
  const char* body;
};

TEST_F(ReviewSessionTest, RefusesRequestsItCannotTakeAndChangesNothing) {
  auto session = open(options(document_));
  const std::string before = session->state();
  const BadRequest cases[] = {
      {"not JSON", &ReviewSession::draw, "{"},
      {"not an object", &ReviewSession::draw, "[1]"},
      {"surface missing", &ReviewSession::draw, R"({"bscan":1,"first":0,"depths":[3]})"},
      {"surface a text", &ReviewSession::draw, R"({"surface":"0","bscan":1,"first":0,"depths":[3]})"},
      {"surface past the last", &ReviewSession::draw, R"({"surface":2,"bscan":1,"first":0,"depths":[3]})"},
      {"depth a fraction", &ReviewSession::draw, R"({"surface":0,"bscan":1,"first":0,"depths":[3.5]})"},
      {"depth below the scan", &ReviewSession::draw, R"({"surface":0,"bscan":1,"first":0,"depths":[-1]})"},
      {"depth past the scan", &ReviewSession::draw, R"({"surface":0,"bscan":1,"first":0,"depths":[64]})"},
      {"depths far past the scan", &ReviewSession::draw,
       R"({"surface":1,"bscan":1,"first":0,"depths":[100000,2147483647]})"},
      {"A-scans past the last", &ReviewSession::draw, R"({"surface":0,"bscan":1,"first":31,"depths":[3,3]})"},
      {"no depths", &ReviewSession::draw, R"({"surface":0,"bscan":1,"first":0,"depths":[]})"},
      {"whole number beyond int", &ReviewSession::draw, R"({"surface":0,"bscan":4294967297,"first":0,"depths":[3]})"},
      {"interpolation to no B-scan", &ReviewSession::interpolate,
       R"({"surface":0,"from":0,"to":8,"first":0,"last":3})"},
      {"unknown grade", &ReviewSession::grade, R"({"grade":"good","note":""})"},
      {"grade without note", &ReviewSession::grade, R"({"grade":"pass"})"},
      {"confirm a text", &ReviewSession::confirm, R"({"bscan":1,"confirmed":"yes"})"},
      {"note on no B-scan", &ReviewSession::bscanNote, R"({"bscan":-1,"note":"x"})"},
  };
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((session.get()->*c.route)(c.body), ReviewRequestError);
  }
  EXPECT_EQ(session->state(), before);
}

// Every place a save writes (the document and its three companions) is
// checked against the volume, the document under review and non-regular
// files: when the review opens, and again by the save for a place taken
// after it opened. Nothing is written either way.
TEST_F(ReviewSessionTest, SaveRefusesPlacesThatAreNotRegularFilesOrAreTheInputs) {
  struct Case {
    const char* name;
    std::function<void()> make;  // puts the place there
    std::string volume, document, out;
    bool alsoLater;  // the place can appear while the review is open
  };
  const std::string volume = inputs().volume.string(), document = document_.string();
  const fs::path copy = folder_ / "Q.review.csv", asCompanion = folder_ / "side.review.json";
  const Case cases[] = {
      {"the document is the volume", [] {}, volume, document, volume, false},
      {"a companion is the volume", [&] { fs::copy_file(inputs().volume, copy); }, copy.string(), document,
       (folder_ / "Q.xml").string(), false},
      {"a companion is the document under review", [&] { fs::copy_file(document_, asCompanion); }, volume,
       asCompanion.string(), (folder_ / "side.xml").string(), false},
      {"the document is a folder", [&] { fs::create_directory(folder_ / "taken.xml"); }, volume, document,
       (folder_ / "taken.xml").string(), true},
      {"the document is a link to a file", [&] { fs::create_symlink(document_, folder_ / "link.xml"); }, volume,
       document, (folder_ / "link.xml").string(), true},
      {"a companion is a link", [&] { fs::create_symlink(document_, folder_ / "side.edits.jsonl"); }, volume, document,
       (folder_ / "side.xml").string(), true},
      {"a companion is a pipe", [&] { ASSERT_EQ(::mkfifo((folder_ / "fifo.review.csv").c_str(), 0600), 0); }, volume,
       document, (folder_ / "fifo.xml").string(), true},
  };
  for (const Case& c : cases) {
    for (const bool before : {true, false}) {
      if (!before && !c.alsoLater) continue;
      SCOPED_TRACE(std::string(c.name) + (before ? ", there at the start" : ", made after the start"));
      TearDown();
      SetUp();
      if (before) c.make();
      const std::vector<std::string> entriesBefore = before ? entries() : std::vector<std::string>{};
      const std::string volumeBefore = text(inputs().volume);
      ReviewOptions o = options(c.document, c.out);
      o.volumePath = c.volume;
      ReviewData data;
      std::string error;
      ASSERT_TRUE(loadReviewData(o, &data, &error)) << error;
      if (before) {
        EXPECT_THROW(ReviewSession(std::move(data), o, ""), ReviewSaveError);
      } else {
        std::unique_ptr<ReviewSession> session;
        ASSERT_NO_THROW(session = std::make_unique<ReviewSession>(std::move(data), o, ""));
        c.make();
        const std::vector<std::string> made = entries();
        session->draw(R"({"surface":0,"bscan":1,"first":0,"depths":[20]})");
        EXPECT_THROW(session->save(), ReviewSaveError);
        EXPECT_EQ(entries(), made);
        EXPECT_EQ(Json::parse(session->state())["unsaved"], true);
      }
      if (before) {
        EXPECT_EQ(entries(), entriesBefore);
      }
      EXPECT_EQ(text(inputs().volume), volumeBefore);
      if (fs::is_regular_file(copy)) {
        EXPECT_EQ(text(copy), volumeBefore);
      }
    }
  }
  // The document under review is replaced only when --out names it.
  TearDown();
  SetUp();
  auto session = open(options(document_, document_.string()));
  session->draw(R"({"surface":0,"bscan":1,"first":0,"depths":[20]})");
  session->save();
  EXPECT_EQ(read(document_).depth(0, 0, 1), 20);
}

TEST_F(ReviewSessionTest, ReportIsMadeOfTheSavedDocumentInItsOwnFolder) {
  auto session = open(options(document_));
  EXPECT_THROW(session->report(held_), ReviewSaveError);
  session->draw(R"({"surface":1,"bscan":4,"first":10,"depths":[63]})");
  session->save();
  session->undo();  // after the save: the report is still of what was saved
  const Json state = Json::parse(session->report(held_));
  const fs::path folder = folder_ / "eye.reviewed.report";
  EXPECT_EQ(state["report"]["folder"], folder.string());
  EXPECT_EQ(state["report"]["page"], (folder / "report.html").string());
  EXPECT_TRUE(fs::is_regular_file(folder / "report.html"));
  // The flags the page shows are the ones the report raised.
  std::istringstream table(text(folder / "qc.csv"));
  Json raised = Json::array();
  for (std::string row; std::getline(table, row);) {
    if (row.find(",yes,") != std::string::npos)
      raised.push_back(row.substr(row.find(',') + 1, row.find(',', row.find(',') + 1) - row.find(',') - 1));
  }
  EXPECT_EQ(state["report"]["raised"], raised);
  EXPECT_NE(std::find(raised.begin(), raised.end(), "jumps: IPL-INL"), raised.end()) << raised;
}

// Saved reviews at the output: what opening finds there, and what a save
// that fails or is killed leaves.
class SavedReviewTest : public ReviewSessionTest {
protected:
  // A first review of the document, saved to the default output.
  void saveFirst() {
    auto first = open(options(document_));
    first->draw(R"({"surface":1,"bscan":2,"first":3,"depths":[45,46,47]})");
    first->grade(R"({"grade":"pass","note":"first pass"})");
    first->bscanNote(R"({"bscan":2,"note":"vessel"})");
    first->confirm(R"({"bscan":5,"confirmed":true})");
    first->save();
  }
  // The first review's state, as a reopened session shows it.
  static void expectFirstReview(const Json& state) {
    EXPECT_EQ(state["grade"], "pass");
    EXPECT_EQ(state["note"], "first pass");
    EXPECT_EQ(state["bscanNotes"], Json({{"2", "vessel"}}));
    EXPECT_EQ(state["confirmed"], Json({5}));
    EXPECT_EQ(state["editedColumns"], Json({0, 3}));
    EXPECT_FALSE(state["canUndo"]);
  }
  std::string savedFile(const char* ending) const { return text(folder_ / (std::string("eye.reviewed") + ending)); }
  std::vector<std::string> savedFiles() const {
    return {savedFile(".xml"), savedFile(".edits.jsonl"), savedFile(".review.csv"), savedFile(".review.json")};
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> hidden;
    for (const std::string& name : entries())
      if (name[0] == '.') hidden.push_back(name);
    return hidden;
  }
  // The state, the log's length and the table all belong to the document.
  void expectFilesAgree(size_t logLines) const {
    const std::string digest = sha256Hex(savedFile(".xml"));
    const Json state = Json::parse(savedFile(".review.json"));
    EXPECT_EQ(state["document"]["sha256"], digest);
    EXPECT_EQ(state["logLines"], logLines);
    const std::string log = savedFile(".edits.jsonl");
    EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), logLines) << log;
    std::istringstream table(savedFile(".review.csv"));
    std::string row;
    std::getline(table, row);
    while (std::getline(table, row)) EXPECT_EQ(row.substr(row.rfind(',') + 1), digest) << row;
  }
};

TEST_F(SavedReviewTest, OpeningContinuesAReviewOfTheSameDocumentAndRefusesToReplaceAnyOther) {
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path input;
    std::string out;
    bool restart;
    const char* refusal;  // null: the review opens
    const char* note;     // the start note's beginning when it opens
  };
  const auto another = [&] {
    saveFirst();
    std::ofstream(document_, std::ios::app) << "<!-- segmented again -->\n";
  };
  const auto plainCopy = [&] { fs::copy_file(document_, saved_); };
  const auto oldState = [&] {
    saveFirst();
    Json state = Json::parse(savedFile(".review.json"));
    state.erase("source");
    std::ofstream(folder_ / "eye.reviewed.review.json") << state.dump();
  };
  const Case cases[] = {
      {"a review of this document at the default output", [&] { saveFirst(); }, document_, "", false, nullptr,
       "continuing the review saved in "},
      {"the same output named with --out", [&] { saveFirst(); }, document_, saved_.string(), false, nullptr,
       "continuing the review saved in "},
      {"the saved document reopened onto itself", [&] { saveFirst(); }, saved_, saved_.string(), false, nullptr,
       "continuing the review saved in "},
      {"the saved document opened for a save elsewhere", [&] { saveFirst(); }, saved_,
       (folder_ / "elsewhere.xml").string(), false, nullptr, "continuing the review saved in "},
      {"a review of the document before it was segmented again", another, document_, "", false,
       "holds a saved review of another document", nullptr},
      {"a document without a review's state", plainCopy, document_, "", false, "exists and is not a saved review",
       nullptr},
      {"a state that does not name the document it began from", oldState, document_, "", false,
       "holds a saved review that does not say which document it began from", nullptr},
      {"--restart over a review of another document", another, document_, "", true, nullptr, "starting over: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.make();
    const std::vector<std::string> before = savedFiles();
    ReviewOptions o = options(c.input, c.out);
    o.restart = c.restart;
    ReviewData data;
    std::string error;
    ASSERT_TRUE(loadReviewData(o, &data, &error)) << error;
    if (c.refusal) {
      try {
        ReviewSession session(std::move(data), o, "");
        ADD_FAILURE() << "opened";
      } catch (const ReviewSaveError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(saved_.string() + " " + c.refusal), std::string::npos) << message;
        EXPECT_NE(message.find("StrativoReview --out " + saved_.string()), std::string::npos) << message;
        EXPECT_NE(message.find("--restart"), std::string::npos) << message;
      }
      EXPECT_EQ(savedFiles(), before);
      continue;
    }
    ReviewSession session(std::move(data), o, "");
    EXPECT_EQ(session.startNote().rfind(c.note, 0), 0u) << session.startNote();
    EXPECT_NE(session.startNote().find(saved_.string()), std::string::npos) << session.startNote();
    EXPECT_EQ(Json::parse(session.info())["start"]["note"], session.startNote());
    const Json state = Json::parse(session.state());
    if (c.restart) {
      EXPECT_EQ(state["grade"], "");
      EXPECT_EQ(state["editedColumns"], Json({0, 0}));
      session.save();
      expectFilesAgree(0);
      continue;
    }
    expectFirstReview(state);
    EXPECT_EQ(Json::parse(session.surfaces(2))["surfaces"][1]["depths"][4], 46);
    if (!c.out.empty() && c.out != saved_.string()) continue;
    session.draw(R"({"surface":0,"bscan":4,"first":9,"depths":[21]})");
    session.save();
    expectFilesAgree(2);
    EXPECT_EQ(read(saved_).depth(1, 4, 2), 46);
    EXPECT_EQ(read(saved_).depth(0, 9, 4), 21);
    EXPECT_EQ(Json::parse(savedFile(".review.json"))["correctedColumns"], Json({{9 + 4 * kAscans}, {67, 68, 69}}));
  }
}

// Whether strace can trace a program here (it may be missing, or ptrace
// forbidden).
bool straceWorks() { return std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0; }

// StrativoReview run under strace, which kills it with SIGKILL on its
// `when`th call of `calls`.
ChildReview startKilledAt(const std::string& calls, int when, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"strace",
                                    "-f",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "inject=" + calls + ":signal=SIGKILL:when=" + std::to_string(when),
                                    STRATIVO_BIN_DIR "/StrativoReview"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  ChildReview review = startChild(words);
  std::fclose(review.out);
  return review;
}

// A second save, which continues the first, killed at each of its steps:
// while its files are written and synced, and at each rename (the log, the
// table, the state, the document). The document on disk is then always the
// first save's, and reopening finds the first save's state and log again,
// whichever companions the killed save had replaced; the next save clears
// the killed one's temporaries and leaves four files that agree.
TEST_F(SavedReviewTest, ASaveKilledAtAnyStepLeavesTheSaveBeforeToReopen) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace programs here";
  const std::string renames = "rename,renameat,renameat2";
  const struct {
    const char* name;
    std::string calls;
    int when;
  } cases[] = {
      {"syncing the log", "fsync", 1},    {"syncing the document", "fsync", 4}, {"renaming the log", renames, 1},
      {"renaming the table", renames, 2}, {"renaming the state", renames, 3},   {"renaming the document", renames, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    saveFirst();
    const std::string firstDocument = savedFile(".xml");
    const ChildReview review = startKilledAt(c.calls, c.when, {inputs().volume.string(), document_.string()});
    ASSERT_GT(review.port, 0) << "no address line";
    httplib::Client http("127.0.0.1", review.port);
    const httplib::Headers token = {{"X-Review-Token", review.token}};
    for (const char* body : {R"({"surface":0,"bscan":4,"first":0,"depths":[20,20,20,20,20,20]})"})
      ASSERT_TRUE(http.Post("/api/draw", token, body, "application/json"));
    ASSERT_TRUE(http.Post("/api/grade", token, R"({"grade":"fail","note":"second"})", "application/json"));
    http.Post("/api/save", token, "{}", "application/json");
    int status = 0;
    ASSERT_EQ(waitpid(review.pid, &status, 0), review.pid);

    EXPECT_EQ(savedFile(".xml"), firstDocument);
    auto reopened = open(options(document_));
    expectFirstReview(Json::parse(reopened->state()));
    reopened->save();
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    expectFilesAgree(1);
  }
}

// A disk that fills up during a save: nothing is renamed, and the save
// before stays whole.
TEST_F(SavedReviewTest, AFullDiskLeavesTheSaveBeforeWhole) {
  saveFirst();
  const std::vector<std::string> before = savedFiles();
  auto session = open(options(document_));
  session->draw(R"({"surface":0,"bscan":4,"first":0,"depths":[20,20,20,20,20,20]})");
  session->grade(R"({"grade":"fail","note":"second"})");
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto handler = signal(SIGXFSZ, SIG_IGN);
  // Room for the companions, not for the document.
  const rlimit small{2000, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(session->save(), ReviewSaveError);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(savedFiles(), before);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_TRUE(Json::parse(session->state())["unsaved"]);
}

// Two reviews of one output: the second to save would lose the first's
// work, and is refused.
TEST_F(SavedReviewTest, ASaveRefusesToReplaceADocumentWrittenSinceItWasRead) {
  saveFirst();
  auto first = open(options(document_)), second = open(options(document_));
  first->draw(R"({"surface":0,"bscan":4,"first":9,"depths":[21]})");
  first->save();
  const std::vector<std::string> saved = savedFiles();
  second->draw(R"({"surface":0,"bscan":6,"first":9,"depths":[22]})");
  try {
    second->save();
    ADD_FAILURE() << "saved";
  } catch (const ReviewSaveError& e) {
    EXPECT_NE(std::string(e.what()).find(saved_.string() + " has changed since this review"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(savedFiles(), saved);
}

// The log only grows: undoing a saved correction is logged, and so is
// making it again after that was saved.
TEST_F(SavedReviewTest, TheEditLogOnlyGrowsAndRecordsTheUndoingOfSavedCorrections) {
  auto session = open(options(document_));
  session->draw(R"({"surface":1,"bscan":3,"first":0,"depths":[60,61]})");
  session->save();
  session->undo();
  session->save();
  session->redo();
  session->save();
  std::istringstream log(savedFile(".edits.jsonl"));
  std::vector<Json> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["kind"], "draw");
  EXPECT_EQ(lines[1]["kind"], "undo");
  EXPECT_EQ(lines[1]["before"], lines[0]["after"]);
  EXPECT_EQ(lines[1]["after"], lines[0]["before"]);
  EXPECT_EQ(lines[2]["kind"], "draw");
  EXPECT_EQ(lines[2]["after"], lines[0]["after"]);
  expectFilesAgree(3);
  // Undone and made again between two saves: nothing to add.
  session->undo();
  session->redo();
  session->save();
  expectFilesAgree(3);
}

TEST_F(SavedReviewTest, RefusesAStateThatIsNotAReviewsStateNamingTheFileAndWhatIsWrong) {
  const struct {
    const char* name;
    const char* state;
    const char* why;
  } cases[] = {
      {"not JSON", R"({"grade": )", "not JSON ("},
      {"a list", "[1]", "not a JSON object"},
      {"a note on B-scan -5", R"({"bscanNotes":{"-5":"x"}})", "the B-scan note key \"-5\" is not a B-scan number"},
      {"a note on B-scan 5000", R"({"bscanNotes":{"5000":"x"}})",
       "the B-scan note key \"5000\" is not a B-scan of this volume (0 to 7)"},
      {"a note that is no text", R"({"bscanNotes":{"1":2}})", "the note of B-scan \"1\" is not a text"},
      {"a confirmed B-scan past the last", R"({"confirmed":[8]})", "a confirmed B-scan is 8, outside 0 to 7"},
      {"an unknown grade", R"({"grade":"good"})", "the grade \"good\" is none of pass, borderline, fail"},
      {"a corrected column past the grid", R"({"correctedColumns":[[256]]})",
       "a corrected column is 256, outside 0 to 255"},
      {"a digest that is no digest", R"({"document":{"bytes":3,"sha256":"abc"}})",
       "\"document\"'s \"sha256\" is not 64 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = folder_ / "eye.review.json";
    std::ofstream(state) << c.state;
    ReviewOptions o = options(document_);
    ReviewData data;
    std::string error;
    ASSERT_TRUE(loadReviewData(o, &data, &error)) << error;
    try {
      ReviewSession session(std::move(data), o, "");
      ADD_FAILURE() << "opened";
    } catch (const ReviewSaveError& e) {
      const std::string expected = state.string() + ": not a review's state: " + c.why;
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
  }
}

// What the program prints and does at its start, as a child: the address
// line says where the review started; an input or saved state that is a
// pipe, or a saved review it must not replace, ends it at once with one
// line and status 1 (a pipe once held it waiting for minutes).
TEST_F(SavedReviewTest, TheProgramSaysWhereTheReviewStartsAndRefusesAtOnceWhatItCannotUse) {
  const struct {
    const char* name;
    std::function<void()> make;
    std::function<std::string()> volume;
    int status;            // 0: it serves (and is stopped)
    const char* expected;  // in the address line (0) or the error line (1)
  } cases[] = {
      {"a new review", [] {}, [] { return inputs().volume.string(); }, 0, ""},
      {"a review saved at the default output", [&] { saveFirst(); }, [] { return inputs().volume.string(); }, 0,
       " (continuing the review saved in "},
      {"a review of the document before it was segmented again",
       [&] {
         saveFirst();
         std::ofstream(document_, std::ios::app) << "<!-- segmented again -->\n";
       },
       [] { return inputs().volume.string(); }, 1, "holds a saved review of another document"},
      {"a pipe as the state beside the document",
       [&] { ASSERT_EQ(::mkfifo((folder_ / "eye.review.json").c_str(), 0600), 0); },
       [] { return inputs().volume.string(); }, 1, "eye.review.json: cannot be read (not a regular file)"},
      {"a pipe as the volume", [&] { ASSERT_EQ(::mkfifo((folder_ / "v.OCT").c_str(), 0600), 0); },
       [&] { return (folder_ / "v.OCT").string(); }, 1, "v.OCT: cannot be read (not an existing regular file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.make();
    const fs::path out = folder_ / "stdout.txt", err = folder_ / "stderr.txt";
    const std::string volume = c.volume();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      execl(STRATIVO_BIN_DIR "/StrativoReview", "StrativoReview", volume.c_str(), document_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The address line, or the end of the program, within 20 s.
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 400 && !ended; ++waited) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (!ended && text(out).find('\n') != std::string::npos) break;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.status == 0) {
      ASSERT_FALSE(ended) << text(err);
      kill(child, SIGINT);
      ASSERT_EQ(waitpid(child, &status, 0), child);
      const std::string line = text(out);
      EXPECT_EQ(line.rfind("StrativoReview: review at http://127.0.0.1:", 0), 0u) << line;
      EXPECT_NE(line.find(c.expected), std::string::npos) << line;
      if (*c.expected == '\0') {
        EXPECT_EQ(line.find(" ("), std::string::npos) << line;
      }
    } else {
      if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "still running";
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(text(out), "");
      const std::string line = text(err);
      EXPECT_EQ(line.rfind("StrativoReview: ", 0), 0u) << line;
      EXPECT_NE(line.find(c.expected), std::string::npos) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
  }
}

// A client that keeps sending a header line more often than the server's
// read timeout would hold the server's stop forever: the program ends
// anyway, soon after the signal, with its status 0.
TEST(ReviewProgram, EndsSoonAfterSigintWhileAClientKeepsSending) {
  const Inputs& in = inputs();
  const ChildReview review = startChild({STRATIVO_BIN_DIR "/StrativoReview", in.volume, in.document});
  const pid_t child = review.pid;
  std::fclose(review.out);
  ASSERT_GT(review.port, 0) << review.line;
  const int sock = connectLoopback(review.port);
  ASSERT_GE(sock, 0);
  std::atomic<bool> done{false};
  std::thread dribbling([&] {
    const std::string start = "GET /api/info HTTP/1.1\r\n";
    ::send(sock, start.data(), start.size(), MSG_NOSIGNAL);
    for (int i = 0; !done; ++i) {
      const std::string header = "X-Slow-" + std::to_string(i) + ": 1\r\n";
      ::send(sock, header.data(), header.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 200 && !ended; ++waited) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  dribbling.join();
  ::close(sock);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "still running 10 s after SIGINT";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The flags' answer carries the report's first line: with a jump drawn on
// a document no run record says the adaptive band made, the command that
// segments it again, the paths absolute; with a record of an adaptive run
// of this document, that the band made it; without a raised flag of the
// band, nothing. No reason repeats it.
TEST_F(ReviewSessionTest, FlagsAnswerLeadsWithTheAdaptiveBandWhenItsFlagsAreRaised) {
  struct Case {
    const char* name;
    bool jump;            // draw a jump that raises "jumps: IPL-INL"
    bool adaptiveRecord;  // an adaptive run's record of this document beside it
    const char* kind;     // of the advice; nullptr: none
  };
  const Case cases[] = {
      {"nothing raised", false, false, nullptr},
      {"nothing raised, made by the adaptive band", false, true, nullptr},
      {"a jump on the default band's document", true, false, "adaptive"},
      {"a jump on the adaptive band's document", true, true, "reviewed-adaptive"},
  };
  const std::string command = "Strativo --outer-band adaptive '" + fs::absolute(inputs().volume).string() + "' '" +
                              fs::absolute(document_).string() + "'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = text(document_);
    fs::remove(document_.string() + ".run.json");
    if (c.adaptiveRecord) {
      std::ofstream(document_.string() + ".run.json")
          << Json({{"options", {{"outer_band", "adaptive"}}},
                   {"document", {{"name", "eye.xml"}, {"bytes", bytes.size()}, {"sha256", sha256Hex(bytes)}}}})
                 .dump();
    }
    auto session = open(options(document_));
    if (c.jump) session->draw(R"({"surface":1,"bscan":4,"first":10,"depths":[63]})");
    const Json answer = Json::parse(session->flags(held_));
    for (const Json& flag : answer["flags"])
      EXPECT_EQ(flag["reason"].get<std::string>().find("adaptive"), std::string::npos) << flag["check"];
    const Json& advice = answer["advice"];
    if (c.kind == nullptr) {
      EXPECT_TRUE(advice.is_null()) << advice;
      continue;
    }
    ASSERT_TRUE(advice.is_object()) << answer;
    EXPECT_EQ(advice["kind"], c.kind);
    EXPECT_NE(advice["text"].get<std::string>().find("adaptive outer band"), std::string::npos) << advice;
    if (std::string(c.kind) == "adaptive") {
      EXPECT_EQ(advice["command"], command);
    } else {
      EXPECT_FALSE(advice.contains("command")) << advice;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The en-face map's colour range: /api/info gives each layer's as the
// report's map of it has it, fitted to the eye where the fixed one would
// draw most of the map in its end colours.

namespace {

// The tiny grid's two surfaces `voxels` apart at every column.
void writeDocumentOfThickness(const fs::path& path, int voxels) {
  writeDocument(
      path, [voxels](int s, int, int) { return 10 + s * voxels; }, false);
}

TEST(ReviewInfo, GivesEachLayersColourRangeFittedWhereTheFixedOneWouldNotShowTheEye) {
  struct Case {
    const char* name;
    int voxels;  // of 1.53 um between the two surfaces
    bool innerFitted;
    Json innerRange, totalRange;  // NFL-GCL-IPL (fixed 40-100 um), total (fixed 175-275 um)
  };
  const Case cases[] = {
      {"61 um: a normal inner retina, a total far below its range", 40, false, {40, 100}, {60, 65}},
      {"23 um: both far below their ranges", 15, true, {20, 25}, {20, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path document = inputs().folder / "thickness.xml";
    writeDocumentOfThickness(document, c.voxels);
    ReviewOptions options;
    options.volumePath = inputs().volume.string();
    options.surfacesPath = document.string();
    options.outPath = (inputs().folder / "thickness.reviewed.xml").string();
    options.discRadius = 1;  // the tiny grid's field reaches 14 um from its centre
    ReviewData data;
    std::string error;
    ASSERT_TRUE(loadReviewData(options, &data, &error)) << error;
    const ReviewSession session(std::move(data), options, STRATIVO_BIN_DIR "/StrativoReport");
    const Json layers = Json::parse(session.info())["layers"];
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]["rangeUm"], c.innerRange);
    EXPECT_EQ(layers[0]["rangeFitted"], c.innerFitted);
    EXPECT_EQ(layers[0]["fixedRangeUm"], Json({40, 100}));
    EXPECT_EQ(layers[1]["name"], "total");
    EXPECT_EQ(layers[1]["rangeUm"], c.totalRange);
    EXPECT_EQ(layers[1]["rangeFitted"], true);
    EXPECT_EQ(layers[1]["fixedRangeUm"], Json({175, 275}));
  }
}

// ---- Re-segmentation, with stand-ins for the search.

// Strativo's eight surfaces on the tiny grid, 7 voxels apart.
int eightDepthAt(int s, int x, int y) { return 5 + 7 * s + (x + y) % 3; }

void writeEightSurfaceDocument(const fs::path& path) {
  writeDocument(path, eightDepthAt, true,
                {"ILM", "NFL-GCL", "IPL-INL", "OPL-HFL", "ELM", "IS/OSJ", "OS-RPE", "OB_RPE"});
}

// What the stand-in searches saw: the references to the volume they were
// handed (1: it is theirs alone to let go).
long g_volumeReferences = 0;

// Every surface one voxel deeper everywhere, pins and undefined column
// included: the review must keep what it may not change.
ResegmentOutcome everythingDeeper(ResegmentInput&& input, const ResegmentObserver& observer) {
  g_volumeReferences = input.volume ? input.volume->GetReferenceCount() : 0;
  input.volume = nullptr;
  if (observer) observer({"the stand-in", 1, 1});
  ResegmentOutcome outcome;
  outcome.surfaces = std::move(input.current);
  outcome.stepsRun = {"the stand-in"};
  outcome.notes = {"a separation widened"};
  for (Surface& surface : outcome.surfaces)
    for (std::vector<int>& row : surface)
      for (int& z : row) ++z;
  return outcome;
}

ResegmentOutcome conflicting(ResegmentInput&&, const ResegmentObserver&) {
  throw PinConflict("the pins leave OPL-HFL no room above ELM", 3, 2, 5);
}

// Holds the search until the test lets it go.
std::mutex g_gate;
std::condition_variable g_gateChanged;
bool g_searching = false, g_go = false;
ResegmentOutcome heldBack(ResegmentInput&& input, const ResegmentObserver& observer) {
  if (observer) observer({"the outer band", 1, 3});
  {
    std::unique_lock<std::mutex> lock(g_gate);
    g_searching = true;
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return g_go; });
  }
  return everythingDeeper(std::move(input), {});
}

using Places = std::set<std::tuple<int, int, int>>;  // surface, B-scan, A-scan

// A-scans first..last of one surface on one B-scan, but the undefined column.
Places run(int surface, int bscan, int first, int last) {
  Places places;
  for (int x = first; x <= last; ++x)
    if (!(x == kUndefinedX && bscan == kUndefinedY)) places.insert({surface, bscan, x});
  return places;
}

Places joined(std::initializer_list<Places> sets) {
  Places all;
  for (const Places& set : sets) all.insert(set.begin(), set.end());
  return all;
}

class ResegmentTest : public ReviewSessionTest {
protected:
  void SetUp() override {
    ReviewSessionTest::SetUp();
    writeEightSurfaceDocument(document_);
  }
  std::unique_ptr<ReviewSession> eightSurfaces(Resegmenter search = everythingDeeper,
                                               const std::string& out = "") const {
    auto session = open(options(document_, out));
    session->setResegmenter(search);
    return session;
  }
  // Begin, search and finish in a row, as the server's thread does.
  void resegment(ReviewSession& session) {
    ResegmentJob job = session.beginResegment(held_);
    ResegmentResult result = session.runResegment(job);
    session.finishResegment(std::move(result));
  }
  // The depths the session shows, [surface][B-scan][A-scan] (-1 undefined).
  static std::vector<std::vector<std::vector<int>>> shown(const ReviewSession& session) {
    std::vector<std::vector<std::vector<int>>> depths(8, std::vector<std::vector<int>>(kBScans));
    for (int y = 0; y < kBScans; ++y) {
      const Json surfaces = Json::parse(session.surfaces(y))["surfaces"];
      for (int s = 0; s < 8; ++s)
        for (const Json& z : surfaces[s]["depths"]) depths[s][y].push_back(z.is_null() ? -1 : z.get<int>());
    }
    return depths;
  }
  // Every pin's place, each checked to hold the depth shown there.
  static Places pinned(const ReviewSession& session) {
    const auto now = shown(session);
    Places places;
    const std::vector<std::vector<int>> pins = session.pins();
    for (size_t s = 0; s < pins.size(); ++s) {
      for (size_t k = 0; k < pins[s].size(); ++k) {
        if (pins[s][k] < 0) continue;
        const int x = static_cast<int>(k % kAscans), y = static_cast<int>(k / kAscans);
        EXPECT_EQ(pins[s][k], now[s][y][x]) << s << " " << x << " " << y;
        places.insert({static_cast<int>(s), y, x});
      }
    }
    return places;
  }
  // The depths of the document as it was with every line of the saved log
  // replayed on it, each line's "before" checked on the way.
  std::vector<std::vector<std::vector<int>>> replayedLog() const {
    const LayerDocument original = read(document_);
    std::vector<std::vector<std::vector<int>>> depths(8, std::vector<std::vector<int>>(kBScans));
    for (int s = 0; s < 8; ++s)
      for (int y = 0; y < kBScans; ++y)
        for (int x = 0; x < kAscans; ++x)
          depths[s][y].push_back(original.isUndefined(x, y) ? -1 : original.depth(s, x, y));
    auto apply = [&](const Json& change) {
      for (size_t i = 0; i < change["ascans"].size(); ++i) {
        int& depth =
            depths[change["surfaceIndex"].get<int>()][change["bscan"].get<int>()][change["ascans"][i].get<int>()];
        EXPECT_EQ(depth, change["before"][i].get<int>());
        depth = change["after"][i];
      }
    };
    std::istringstream log(text(folder_ / "eye.reviewed.edits.jsonl"));
    for (std::string line; std::getline(log, line);) {
      const Json entry = Json::parse(line);
      if (entry["kind"] == "resegment") {
        for (const Json& change : entry["changes"]) apply(change);
      } else {
        apply(entry);
      }
    }
    return depths;
  }
};

TEST_F(ResegmentTest, PinsAreTheColumnsTheStepsInForceSetAndEveryColumnOfAConfirmedBscan) {
  struct Case {
    const char* name;
    std::function<void(ReviewSession&)> act;
    Places expected;
  };
  const std::string unchanged = std::to_string(eightDepthAt(2, 4, 1));
  const Case cases[] = {
      {"a draw pins every column it covered, one it left as it was too",
       [&](ReviewSession& s) { s.draw(R"({"surface":2,"bscan":1,"first":4,"depths":[)" + unchanged + ",23]}"); },
       run(2, 1, 4, 5)},
      {"a following draw pins the surfaces below that followed",
       [](ReviewSession& s) { s.draw(R"({"surface":5,"bscan":6,"first":0,"depths":[44,44],"follow":true})"); },
       joined({run(5, 6, 0, 1), run(6, 6, 0, 1), run(7, 6, 0, 1)})},
      {"an interpolation pins the B-scans between its ends",
       [](ReviewSession& s) {
         s.draw(R"({"surface":1,"bscan":1,"first":3,"depths":[15,15]})");
         s.draw(R"({"surface":1,"bscan":4,"first":3,"depths":[16,16]})");
         s.interpolateDrawn(R"({"surface":1})");
       },
       joined({run(1, 1, 3, 4), run(1, 2, 3, 4), run(1, 3, 3, 4), run(1, 4, 3, 4)})},
      {"a confirmed B-scan pins every surface but on its undefined column",
       [](ReviewSession& s) { s.confirm(R"({"bscan":3,"confirmed":true})"); },
       joined({run(0, 3, 0, 31), run(1, 3, 0, 31), run(2, 3, 0, 31), run(3, 3, 0, 31), run(4, 3, 0, 31),
               run(5, 3, 0, 31), run(6, 3, 0, 31), run(7, 3, 0, 31)})},
      {"an undone draw pins nothing",
       [](ReviewSession& s) {
         s.draw(R"({"surface":2,"bscan":1,"first":4,"depths":[23]})");
         s.undo();
       },
       {}},
      {"a draw across the undefined column pins the columns beside it",
       [](ReviewSession& s) { s.draw(R"({"surface":0,"bscan":3,"first":6,"depths":[6,6,6]})"); }, run(0, 3, 6, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = eightSurfaces();
    c.act(*session);
    EXPECT_EQ(pinned(*session), c.expected);
  }
}

TEST_F(ResegmentTest, AContinuedReviewKeepsItsPins) {
  Places before;
  {
    auto first = eightSurfaces(everythingDeeper, saved_.string());
    first->draw(R"({"surface":2,"bscan":1,"first":4,"depths":[23,23]})");
    first->draw(R"({"surface":5,"bscan":6,"first":0,"depths":[44],"follow":true})");
    before = pinned(*first);
    first->save();
  }
  auto second = eightSurfaces(everythingDeeper, saved_.string());
  EXPECT_EQ(pinned(*second), before);
}

TEST_F(ResegmentTest, ReplacesTheSurfacesAsOneStepThatUndoTakesBackWhole) {
  auto session = eightSurfaces();
  session->draw(R"({"surface":3,"bscan":2,"first":10,"depths":[30,30,30]})");
  session->confirm(R"({"bscan":5,"confirmed":true})");
  const auto before = shown(*session);
  const Places pins = pinned(*session);
  resegment(*session);
  EXPECT_EQ(g_volumeReferences, 1);  // handed over, not shared: the search may free it
  const auto after = shown(*session);
  long changed = 0;
  for (int s = 0; s < 8; ++s)
    for (int y = 0; y < kBScans; ++y)
      for (int x = 0; x < kAscans; ++x) {
        const bool kept = pins.count({s, y, x}) || (x == kUndefinedX && y == kUndefinedY);
        EXPECT_EQ(after[s][y][x], kept ? before[s][y][x] : before[s][y][x] + 1) << s << " " << x << " " << y;
        changed += !kept;
      }
  const Json state = Json::parse(session->state());
  EXPECT_EQ(state["resegment"]["state"], "done");
  EXPECT_EQ(state["resegment"]["changed"], changed);
  EXPECT_NE(state["resegment"]["message"].get<std::string>().find(std::to_string(changed) + " columns changed"),
            std::string::npos);
  // The volume is back: the checks run on the new surfaces.
  EXPECT_TRUE(Json::parse(session->flags(held_))["flags"].is_array());
  session->undo();
  EXPECT_EQ(shown(*session), before);
  session->redo();
  EXPECT_EQ(shown(*session), after);
  // The pins do not grow by the re-segmentation's columns.
  EXPECT_EQ(pinned(*session), pins);
}

TEST_F(ResegmentTest, RefusesToStartWithoutPinsOrWithoutEightSurfaces) {
  auto session = eightSurfaces();
  const std::string state = session->state();
  try {
    session->beginResegment(held_);
    ADD_FAILURE() << "started without pins";
  } catch (const ReviewRequestError& e) {
    EXPECT_NE(std::string(e.what()).find("nothing to steer the search with"), std::string::npos) << e.what();
  }
  EXPECT_EQ(session->state(), state);
  auto twoSurfaces = open(options(inputs().document, (folder_ / "two.reviewed.xml").string()));
  twoSurfaces->confirm(R"({"bscan":1,"confirmed":true})");
  EXPECT_THROW(twoSurfaces->beginResegment(held_), ReviewRequestError);
}

TEST_F(ResegmentTest, WhileItRunsCorrectionsWaitAndBrowsingGoesOn) {
  auto session = eightSurfaces();
  session->draw(R"({"surface":3,"bscan":2,"first":10,"depths":[30]})");
  session->save();
  ResegmentJob job = session->beginResegment(held_);
  const std::string surfaces = session->surfaces(2);
  const std::function<void()> changes[] = {
      [&] { session->draw(R"({"surface":3,"bscan":2,"first":11,"depths":[30]})"); },
      [&] { session->interpolate(R"({"surface":3,"from":0,"to":4,"first":0,"last":3})"); },
      [&] { session->interpolateDrawn(R"({"surface":3})"); },
      [&] { session->confirm(R"({"bscan":1,"confirmed":true})"); },
      [&] { session->undo(); },
      [&] { session->redo(); },
      [&] { session->save(); },
      [&] { session->report(held_); },
      [&] { session->beginResegment(held_); },
  };
  for (const auto& change : changes) EXPECT_THROW(change(), ReviewBusyError);
  EXPECT_EQ(session->surfaces(2), surfaces);
  EXPECT_EQ(session->bscanGrey(4).size(), static_cast<size_t>(kAscans * kDepth));  // from the file
  EXPECT_TRUE(Json::parse(session->flags(held_))["flags"].is_array());
  EXPECT_EQ(Json::parse(session->state())["resegment"]["state"], "running");
  ResegmentResult result = session->runResegment(job);
  session->finishResegment(std::move(result));
  EXPECT_EQ(Json::parse(session->state())["resegment"]["state"], "done");
  EXPECT_NO_THROW(session->undo());
}

TEST_F(ResegmentTest, APinConflictIsReportedWithItsPlace) {
  auto session = eightSurfaces(conflicting);
  session->confirm(R"({"bscan":2,"confirmed":true})");
  const auto before = shown(*session);
  resegment(*session);
  const Json reseg = Json::parse(session->state())["resegment"];
  EXPECT_EQ(reseg["state"], "failed");
  EXPECT_EQ(reseg["conflict"], Json::parse(R"({"surface":3,"name":"OPL-HFL","bscan":2,"ascan":5})"));
  const std::string message = reseg["message"];
  EXPECT_NE(message.find("no room above ELM (OPL-HFL, B-scan 2, A-scan 5)"), std::string::npos) << message;
  EXPECT_EQ(shown(*session), before);
  EXPECT_FALSE(Json::parse(session->state())["canUndo"]);
}

TEST_F(ResegmentTest, TheLogHasOneEntryWithItsPinsAndCountsThatReplaysToTheSavedDepths) {
  auto session = eightSurfaces();
  session->draw(R"({"surface":3,"bscan":2,"first":10,"depths":[30,30,30]})");
  resegment(*session);
  session->save();
  std::istringstream log(text(folder_ / "eye.reviewed.edits.jsonl"));
  std::vector<Json> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  const Json& entry = lines[1];
  EXPECT_EQ(entry["kind"], "resegment");
  EXPECT_EQ(entry["band"], "default");
  EXPECT_EQ(entry["steps"], Json({"the stand-in"}));
  EXPECT_EQ(entry["notes"], Json({"a separation widened"}));
  EXPECT_EQ(entry["pins"], Json::parse(R"([{"surface":"OPL-HFL","surfaceIndex":3,"runs":[[2,10,12]]}])"));
  // Every defined column of the grid moved but the three pinned ones.
  const int columns = kAscans * kBScans - 1;
  EXPECT_EQ(entry["changedColumns"],
            Json({columns, columns, columns, columns - 3, columns, columns, columns, columns}));
  EXPECT_EQ(entry["document"], sha256Hex(text(saved_)));
  EXPECT_EQ(replayedLog(), shown(*session));
  // Undone after the save: its undoing is logged and replays too.
  session->undo();
  session->save();
  EXPECT_EQ(replayedLog(), shown(*session));
}

TEST(ReviewServerResegment, StartsAtOnceAnswersWhileItRunsAndRefusesASecondStart) {
  const fs::path folder = inputs().folder / "resegment";
  fs::create_directories(folder);
  const fs::path document = folder / "eight.xml";
  writeEightSurfaceDocument(document);
  ReviewOptions options;
  options.volumePath = inputs().volume.string();
  options.surfacesPath = document.string();
  options.discRadius = 1;
  ReviewData data;
  std::string error;
  ASSERT_TRUE(loadReviewData(options, &data, &error)) << error;
  ReviewSession session(std::move(data), options, STRATIVO_BIN_DIR "/StrativoReport");
  session.setResegmenter(heldBack);
  ReviewServer server(session);
  ASSERT_TRUE(server.bind(0, &error)) << error;
  std::thread serving([&] { server.serve(); });
  httplib::Client http("127.0.0.1", server.port());
  const httplib::Headers token = {{"X-Review-Token", server.token()}};
  auto post = [&](const char* path, const std::string& body) {
    return http.Post(path, token, body, "application/json");
  };
  auto state = [&] { return Json::parse(http.Get("/api/state", token)->body)["resegment"]; };

  EXPECT_EQ(state()["state"], "idle");
  const httplib::Result nothing = post("/api/resegment", "{}");
  EXPECT_EQ(nothing->status, 400);
  EXPECT_NE(nothing->body.find("nothing to steer the search with"), std::string::npos) << nothing->body;
  ASSERT_EQ(post("/api/draw", R"({"surface":3,"bscan":2,"first":10,"depths":[30]})")->status, 200);
  const httplib::Result started = post("/api/resegment", "{}");
  ASSERT_EQ(started->status, 202);
  EXPECT_EQ(Json::parse(started->body)["resegment"]["state"], "running");
  {
    std::unique_lock<std::mutex> lock(g_gate);
    g_gateChanged.wait(lock, [] { return g_searching; });
  }
  const Json running = state();
  EXPECT_EQ(running["step"], "the outer band");
  EXPECT_EQ(running["done"], 1);
  EXPECT_EQ(running["total"], 3);
  EXPECT_GE(running["seconds"].get<double>(), 0);
  for (const char* path : {"/api/resegment", "/api/draw", "/api/undo", "/api/save"}) {
    SCOPED_TRACE(path);
    const httplib::Result refused =
        post(path, path == std::string("/api/draw") ? R"({"surface":3,"bscan":2,"first":11,"depths":[30]})" : "{}");
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(std::count(refused->body.begin(), refused->body.end(), '\n'), 1) << refused->body;
  }
  EXPECT_EQ(http.Get("/api/bscan/4", token)->status, 200);
  EXPECT_EQ(http.Get("/api/surfaces/4", token)->status, 200);
  EXPECT_EQ(http.Get("/api/flags", token)->status, 200);
  {
    std::lock_guard<std::mutex> lock(g_gate);
    g_go = true;
  }
  g_gateChanged.notify_all();
  for (int i = 0; i < 500 && state()["state"] == "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state()["state"], "done");
  EXPECT_GT(state()["changed"].get<long>(), 0);
  EXPECT_EQ(post("/api/undo", "{}")->status, 200);
  server.stop();
  serving.join();
}

}  // namespace
