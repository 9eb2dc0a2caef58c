// StrativoReview's server: who it answers, what it refuses, and the data it
// serves, on a hand-made 32 x 8 x 64 volume and version-3 document; and the
// program's one line and clean stop.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
      {"layer past the last", "GET", "/api/enface/thickness/2", RequestCase::kHeader, "", 0, 400},
      {"layer not a number", "GET", "/api/enface/thickness/x", RequestCase::kHeader, "", 0, 400},
      {"a change without the token", "POST", "/api/draw", RequestCase::kNone, "", 2, 403},
      {"a change that is not JSON", "POST", "/api/draw", RequestCase::kHeader, "", 2, 400},
      {"a grade that is not JSON", "POST", "/api/grade", RequestCase::kHeader, "", 2, 400},
      {"a change read with GET", "GET", "/api/save", RequestCase::kHeader, "", 0, 404},
      {"a change over the limit", "POST", "/api/draw", RequestCase::kHeader, "", kMaxRequestBody + 1, 413},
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

}  // namespace
