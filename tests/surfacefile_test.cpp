// The surfaces document: its exact text, the order of the surfaces, the
// undefined region, and how the file reaches the disk.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "segmentation/layer_segmenter.h"
#include "surfacefile/surfaces_writer.h"

namespace fs = std::filesystem;

namespace {

// Most tests here hand surfaces of a few made-up depths to a LayerSegmenter or straight to
// saveSurfacesDocument, write into a fresh directory, read the file back and check it as plain
// text. This header holds nothing that varies between runs, so a document can be compared byte for
// byte. The tests of order and content pull out the element texts instead, and the failure tests
// look at stderr and at what is left in the directory.
const char* const kHeader =
    "<?xml version=\"1.0\" ?>\n"
    "<surfaces>\n"
    "    <executable>\n"
    "        <name>ScanLoupe</name>\n"
    "        <version>08/05/2010</version>\n"
    "    </executable>\n"
    "    <modification>\n"
    "        <date>02/27/2012</date>\n"
    "        <Time>17:09:10</Time>\n"
    "    </modification>\n"
    "    <type>onh</type>\n"
    "    <unit>voxel</unit>\n";

// A surface of one B-scan and one A-scan, told apart by its value.
Surface single(int depth) { return Surface{{depth}}; }

// Binary mode keeps the bytes as written, so line ends take part in the comparison. A file that
// cannot be opened gives an empty string, which then fails the caller's check.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The texts of every <tag> element, in document order.
std::vector<std::string> texts(const std::string& document, const std::string& tag) {
  std::vector<std::string> found;
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  // The search matches the complete opening tag, so "surface" does not pick up "<surfaces>", but a
  // tag with attributes would be missed.
  for (size_t at = document.find(open); at != std::string::npos; at = document.find(open, at + 1)) {
    const size_t start = at + open.size();
    // Without a closing tag, find returns npos and substr clamps the huge length, so the rest of
    // the document is taken.
    found.push_back(document.substr(start, document.find(close, start) - start));
  }
  return found;
}

size_t count(const std::string& document, const std::string& text) {
  size_t n = 0;
  // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = document.find(text); at != std::string::npos; at = document.find(text, at + 1)) ++n;
  return n;
}

// Each test gets its own directory, so the list of its entries shows exactly what the writer left
// behind.
class SurfacesFile : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
    // and is stored as the directory only after the call.
    std::string pattern = (fs::temp_directory_path() / "surfacefile_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
  }
  void TearDown() override { fs::remove_all(directory); }

  // Lists files and folders of the top level only. The iteration order is unspecified, so compare
  // the result directly only when one entry is expected.
  std::vector<std::string> directoryEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
  }

  // Writes with `segmenter` and returns the document.
  std::string writeWith(const LayerSegmenter& segmenter) {
    // A fatal ASSERT needs a function returning void, so a failed write is recorded here and the
    // read still follows.
    EXPECT_TRUE(writeSurfaces(segmenter, target().string()));
    return readFile(target());
  }

  fs::path target() const { return directory / "surfaces.xml"; }

  fs::path directory;
};

TEST_F(SurfacesFile, ExactTextOfASmallDocument) {
  LayerSegmenter segmenter;
  // Two B-scans of two A-scans each; the negative, one-digit and three-digit depths show that
  // numbers are written without padding or clamping.
  const Surface a = {{0, -1}, {12, 345}};
  const Surface b = {{7, 8}, {9, 10}};
  const Surface c = {{1, 2}, {3, 4}};
  // The outer list is {a, b} and the inner {c}, so the file must hold a, c, b, labelled 1, 2, 3 by
  // place in the file.
  segmenter.setSurfaces({a, b}, {c});

  const std::string expected = std::string(kHeader) +
                               "    <surface>\n"
                               "        <label>1</label>\n"
                               "        <name>1</name>\n"
                               "        <bscan>\n"
                               "            <z>0</z>\n"
                               "            <z>-1</z>\n"
                               "        </bscan>\n"
                               "        <bscan>\n"
                               "            <z>12</z>\n"
                               "            <z>345</z>\n"
                               "        </bscan>\n"
                               "    </surface>\n"
                               "    <surface>\n"
                               "        <label>2</label>\n"
                               "        <name>2</name>\n"
                               "        <bscan>\n"
                               "            <z>1</z>\n"
                               "            <z>2</z>\n"
                               "        </bscan>\n"
                               "        <bscan>\n"
                               "            <z>3</z>\n"
                               "            <z>4</z>\n"
                               "        </bscan>\n"
                               "    </surface>\n"
                               "    <surface>\n"
                               "        <label>3</label>\n"
                               "        <name>3</name>\n"
                               "        <bscan>\n"
                               "            <z>7</z>\n"
                               "            <z>8</z>\n"
                               "        </bscan>\n"
                               "        <bscan>\n"
                               "            <z>9</z>\n"
                               "            <z>10</z>\n"
                               "        </bscan>\n"
                               "    </surface>\n"
                               "</surfaces>\n";
  EXPECT_EQ(writeWith(segmenter), expected);
}

TEST_F(SurfacesFile, TopSurfaceThenInnerThenTheOtherOuterSurfaces) {
  struct Case {
    SurfaceList outer, inner;
    std::vector<std::string> depths;
  };
  const Case cases[] = {
      // A, B outer and C, D, E inner are written A, C, D, E, B.
      {{single(10), single(20)}, {single(30), single(40), single(50)}, {"10", "30", "40", "50", "20"}},
      {{single(10), single(20), single(60)}, {}, {"10", "20", "60"}},
      {{single(10)}, {single(30)}, {"10", "30"}},
  };
  for (const Case& c : cases) {
    LayerSegmenter segmenter;
    segmenter.setSurfaces(c.outer, c.inner);
    const std::string document = writeWith(segmenter);
    // Each surface has a single depth, so the z texts in document order are the order of the
    // surfaces.
    EXPECT_EQ(texts(document, "z"), c.depths);
    std::vector<std::string> numbers;
    for (size_t k = 1; k <= c.depths.size(); ++k) numbers.push_back(std::to_string(k));
    EXPECT_EQ(texts(document, "label"), numbers);
    // The executable's name comes first, in the header.
    numbers.insert(numbers.begin(), "ScanLoupe");
    EXPECT_EQ(texts(document, "name"), numbers);
  }
}

TEST_F(SurfacesFile, NoSurfacesGiveTheHeaderOnly) {
  LayerSegmenter segmenter;
  EXPECT_EQ(writeWith(segmenter), std::string(kHeader) + "</surfaces>\n");
}

// The depths 5, 3, 4 are neither ascending nor descending, so any sorting or reordering on this
// path would show.
TEST_F(SurfacesFile, SaveWritesTheListAsGiven) {
  ASSERT_TRUE(saveSurfacesDocument({single(5), single(3), single(4)}, target().string()));
  EXPECT_EQ(texts(readFile(target()), "z"), (std::vector<std::string>{"5", "3", "4"}));
}

TEST_F(SurfacesFile, DiscWriterListsThePointsOnAndOutsideTheCircle) {
  LayerSegmenter segmenter;
  segmenter.setSurfaces({single(10), single(20)}, {single(30), single(40), single(50)});

  testing::internal::CaptureStdout();
  ASSERT_TRUE(writeSurfacesInDisc(segmenter, target().string(), 210));
  // The disc writer prints the number of surfaces on stdout, so the capture has to start before
  // the call.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "5\n");

  const std::string document = readFile(target());
  EXPECT_EQ(texts(document, "z"), (std::vector<std::string>{"10", "30", "40", "50", "20"}));
  const std::vector<std::string> xs = texts(document, "x");
  const std::vector<std::string> ys = texts(document, "y");
  // Fatal checks, because the fixed indices below would run past the end of shorter lists.
  ASSERT_EQ(xs.size(), 24897u);
  ASSERT_EQ(ys.size(), 24897u);
  // x in the outer loop: column 0 is outside for y up to 135 and from 265.
  EXPECT_EQ(xs[0] + "," + ys[0], "0,0");
  EXPECT_EQ(xs[1] + "," + ys[1], "0,1");
  EXPECT_EQ(xs[135] + "," + ys[135], "0,135");
  // The numbers agree with a centre at (200, 200): for x = 0, y = 135 the squared distance is
  // 40000 + 4225 = 44225, not below 210 * 210 = 44100, while y = 136 gives 44096 and is left out.
  // Rows 0 to 135 fill indices 0 to 135, so index 136 is row 265.
  EXPECT_EQ(xs[136] + "," + ys[136], "0,265");
  EXPECT_EQ(xs.back() + "," + ys.back(), "399,399");
  EXPECT_EQ(count(document, "<undefined_region>"), 1u);
  // The region must follow the last surface, not stand between surfaces.
  EXPECT_GT(document.find("<undefined_region>"), document.rfind("</surface>"));
  EXPECT_NE(document.find("    <undefined_region>\n        <ascan>\n            <x>0</x>\n"
                          "            <y>0</y>\n        </ascan>\n"),
            std::string::npos);
}

TEST_F(SurfacesFile, DiscOfRadiusZeroListsTheWholeGrid) {
  LayerSegmenter segmenter;
  segmenter.setSurfaces({single(1)}, {});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(writeSurfacesInDisc(segmenter, target().string(), 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1\n");
  // All 400 * 400 points are listed, including the centre itself: at distance 0 it lies on a
  // circle of radius 0, and points on the circle count as undefined.
  EXPECT_EQ(count(readFile(target()), "<ascan>"), 160000u);
}

TEST_F(SurfacesFile, OrdinaryWriterPrintsNothing) {
  LayerSegmenter segmenter;
  segmenter.setSurfaces({single(1)}, {});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(writeSurfaces(segmenter, target().string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SurfacesFile, ReplacesAnEarlierFileAndLeavesNoTemporaryFile) {
  { std::ofstream(target()) << "an earlier result"; }
  ASSERT_TRUE(saveSurfacesDocument({single(5)}, target().string()));
  EXPECT_EQ(texts(readFile(target()), "z"), std::vector<std::string>{"5"});
  // The target must be the sole entry, so a helper file left beside it would fail here.
  EXPECT_EQ(directoryEntries(), std::vector<std::string>{"surfaces.xml"});
}

TEST_F(SurfacesFile, UnwritablePathFailsWithAMessageAndLeavesNothing) {
  const fs::path missingFolder = directory / "missing" / "surfaces.xml";
  const fs::path folderInTheWay = directory / "occupied";
  fs::create_directory(folderInTheWay);
  // The folder inside keeps the occupied path from being an empty directory, which a plain remove
  // could delete to make room for the file.
  fs::create_directory(folderInTheWay / "inside");

  for (const fs::path& path : {missingFolder, folderInTheWay}) {
    SCOPED_TRACE(path.string());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(saveSurfacesDocument({single(5)}, path.string()));
    const std::string message = testing::internal::GetCapturedStderr();
    // The message has to name the path that failed; the whole message is printed if it does not.
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
  }
  // Neither attempt may leave a file, and the missing parent folder must not have been created
  // either.
  EXPECT_EQ(directoryEntries(), std::vector<std::string>{"occupied"});
  EXPECT_TRUE(fs::is_directory(folderInTheWay / "inside"));
}

TEST_F(SurfacesFile, SurfacesSmallerThanTheFirstAreRefused) {
  testing::internal::CaptureStderr();
  // The second surface has one A-scan in its last B-scan where the first has two.
  EXPECT_FALSE(saveSurfacesDocument({Surface{{1, 2}, {3, 4}}, Surface{{1, 2}, {3}}}, target().string()));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  // The refusal must come without a partial document at the target.
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
