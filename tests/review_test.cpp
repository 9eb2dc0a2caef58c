// StrativoReview's server: who it answers, what it refuses, and the data it
// serves, on a hand-made 32 x 8 x 64 volume and version-3 document; and the
// program's one line and clean stop.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "review/review_server.h"

namespace fs = std::filesystem;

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

void writeDocument(const fs::path& path) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" ?>\n<surfaces><version>3.0</version><scan_characteristics><voxel_size>"
      << "<unit>um</unit><x>3.5</x><y>3.5</y><z>1.53</z></voxel_size></scan_characteristics><surface_size><x>"
      << kAscans << "</x><y>" << kBScans << "</y></surface_size><surface_num>2</surface_num>\n";
  for (int s = 0; s < 2; ++s) {
    xml << "<surface><label>" << s + 1 << "</label><name>" << kNames[s] << "</name>\n";
    for (int y = 0; y < kBScans; ++y) {
      xml << "<bscan>";
      for (int x = 0; x < kAscans; ++x) xml << "<z>" << depthAt(s, x, y) << "</z>";
      xml << "</bscan>\n";
    }
    xml << "</surface>\n";
  }
  xml << "<undefined_region><ascan><x>" << kUndefinedX << "</x><y>" << kUndefinedY
      << "</y></ascan></undefined_region>\n</surfaces>\n";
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
    ReviewData data;
    std::string error;
    ASSERT_TRUE(loadReviewData(options, &data, &error)) << error;
    server_ = new ReviewServer(std::move(data));
    ASSERT_TRUE(server_->bind(0, &error)) << error;
    serving_ = new std::thread([] { server_->serve(); });
  }
  static void TearDownTestSuite() {
    server_->stop();
    serving_->join();
    delete serving_;
    delete server_;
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

  static ReviewServer* server_;
  static std::thread* serving_;
};

ReviewServer* ReviewServerTest::server_ = nullptr;
std::thread* ReviewServerTest::serving_ = nullptr;

struct RequestCase {
  const char* name;
  const char* method;
  std::string path;  // "{token}" stands for the server's token
  enum Token { kHeader, kNone, kWrong } token;
  std::string host;  // empty: 127.0.0.1:PORT
  size_t bodyBytes;
  int status;
};

TEST_F(ReviewServerTest, AnswersOnlyWellFormedRequestsWithTheTokenForItsOwnRoutes) {
  const std::string port = std::to_string(server_->port());
  const std::string tooLarge(kMaxRequestBody + 1, 'b');
  const RequestCase cases[] = {
      {"page with the token as a header", "GET", "/", RequestCase::kHeader, "", 0, 200},
      {"page with the token in the address", "GET", "/?token={token}", RequestCase::kNone, "", 0, 200},
      {"script", "GET", "/app.js", RequestCase::kHeader, "", 0, 200},
      {"host localhost", "GET", "/api/info", RequestCase::kHeader, "localhost:" + port, 0, 200},
      {"no token", "GET", "/api/info", RequestCase::kNone, "", 0, 403},
      {"no token for the page", "GET", "/", RequestCase::kNone, "", 0, 403},
      {"wrong token", "GET", "/api/info", RequestCase::kWrong, "", 0, 403},
      {"wrong token in the address", "GET", "/api/info?token=0123456789abcdef0123456789abcdef", RequestCase::kNone, "",
       0, 403},
      {"foreign host", "GET", "/api/info", RequestCase::kHeader, "evil.example:" + port, 0, 403},
      {"loopback on another port", "GET", "/api/info", RequestCase::kHeader, "127.0.0.1:1", 0, 403},
      {"dot-dot path", "GET", "/../../etc/passwd", RequestCase::kHeader, "", 0, 404},
      {"encoded dot-dot path", "GET", "/%2e%2e/%2e%2e/etc/passwd", RequestCase::kHeader, "", 0, 404},
      {"absolute path", "GET", "//etc/passwd", RequestCase::kHeader, "", 0, 404},
      {"dot-dot after a route", "GET", "/api/bscan/../../etc/passwd", RequestCase::kHeader, "", 0, 404},
      {"encoded slashes after a route", "GET", "/api/bscan/..%2f..%2fetc%2fpasswd", RequestCase::kHeader, "", 0, 404},
      {"page source by name", "GET", "/index.html", RequestCase::kHeader, "", 0, 404},
      {"body over the limit", "POST", "/api/info", RequestCase::kHeader, "", kMaxRequestBody + 1, 413},
      {"B-scan not a number", "GET", "/api/bscan/abc", RequestCase::kHeader, "", 0, 400},
      {"B-scan negative", "GET", "/api/bscan/-1", RequestCase::kHeader, "", 0, 400},
      {"B-scan past the last", "GET", "/api/bscan/8", RequestCase::kHeader, "", 0, 400},
      {"B-scan beyond int", "GET", "/api/bscan/99999999999999999999", RequestCase::kHeader, "", 0, 400},
      {"B-scan empty", "GET", "/api/bscan/", RequestCase::kHeader, "", 0, 400},
      {"surfaces B-scan with a sign", "GET", "/api/surfaces/+1", RequestCase::kHeader, "", 0, 400},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    const size_t at = path.find("{token}");
    if (at != std::string::npos) path.replace(at, 7, server_->token());
    httplib::Headers headers;
    if (c.token == RequestCase::kHeader) headers.emplace("X-Review-Token", server_->token());
    if (c.token == RequestCase::kWrong) headers.emplace("X-Review-Token", std::string(32, '0'));
    if (!c.host.empty()) headers.emplace("Host", c.host);
    auto http = client();
    const httplib::Result result =
        std::string(c.method) == "POST"
            ? http->Post(path.c_str(), headers, std::string(c.bodyBytes, 'b'), "application/octet-stream")
            : http->Get(path.c_str(), headers);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body.find("root:"), std::string::npos);  // nothing of /etc/passwd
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
  EXPECT_EQ(script->body.find("import "), std::string::npos);
}

TEST_F(ReviewServerTest, InfoGivesTheGridVoxelSizeSurfaceNamesAndVersion) {
  const httplib::Result info = get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(info->body,
            "{\"ascans\":32,\"bscans\":8,\"depth\":64,\"voxelSizeUm\":{\"x\":3.5,\"y\":3.5,\"z\":1.53},"
            "\"discRadiusUm\":250,\"version\":3,\"surfaces\":[\"ILM\",\"IPL-INL\"]}");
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
    EXPECT_EQ(surfaces->body, expected + "]}");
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

// The program as a child, its standard output on a pipe.
TEST(ReviewProgram, PrintsOneAddressLineServesAndExitsZeroOnSigint) {
  const Inputs& in = inputs();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(STRATIVO_BIN_DIR "/StrativoReview", "StrativoReview", in.volume.c_str(), in.document.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  char first[256] = {};
  ASSERT_NE(std::fgets(first, sizeof first, stream), nullptr);
  std::smatch match;
  const std::string line = first;
  ASSERT_TRUE(std::regex_match(
      line, match, std::regex("StrativoReview: review at http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})\n")))
      << line;

  httplib::Client http("127.0.0.1", std::stoi(match[1]));
  const httplib::Result page = http.Get(("/?token=" + match[2].str()).c_str());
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

}  // namespace
