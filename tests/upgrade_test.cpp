// StrativoUp: the version-3 readers, the version-4 writers and the driver.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "tests/support/file_size_limit.h"
#include "upgrade/grid_center_document.h"
#include "upgrade/markers_document.h"
#include "upgrade/reference_surface_document.h"
#include "upgrade/splines_document.h"
#include "upgrade/surface_type_table.h"
#include "upgrade/surfaces_document.h"
#include "upgrade/upgrade_driver.h"
#include "upgrade/version3_xml.h"

namespace {

using namespace upgrade;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// A scratch folder per test, removed afterwards.
class UpgradeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why this is an array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/upgrade_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  // The shell's rm takes whole subfolders, links, FIFOs and sockets with it, which some tests
  // create. The quotes keep the path one word.
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Replaces any earlier content and returns the full path, so a call can stand directly inside
  // the call that reads the file. The temporary stream is closed before the function returns. A
  // subfolder in `name` must already exist.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name)) << content;
    return path(name);
  }

  std::string folder_;
};

// stat follows symbolic links, so a link that leads nowhere counts as no file.
bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// A file that cannot be opened gives an empty string, so comparing with expected text fails
// without a separate check.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A version-3 document: root `root` holding `body` after an optional version.
std::string version3(const std::string& root, const std::string& body, const std::string& version = "3.0") {
  std::string text = "<?xml version=\"1.0\"?>\n<" + root + ">";
  // An empty `version` leaves the element out altogether, which is the form that the readers take
  // for Strativo's own files. To test an empty version element, a body has to bring its own.
  if (!version.empty()) text += "<version>" + version + "</version>";
  return text + body + "</" + root + ">\n";
}

// Text of the element reached from `from` along '/'-separated names.
const char* textAt(const XMLElement* from, const std::string& path) {
  // A null `from` or any missing step on the way ends the walk. The returned text belongs to the
  // XML document, so it must be used while that document lives.
  std::stringstream names(path);
  std::string name;
  while (from != nullptr && std::getline(names, name, '/')) {
    from = from->FirstChildElement(name.c_str());
  }
  // Tells a missing element, "<missing>", from one that is present without text, "", so that tests
  // can require an empty element.
  return from == nullptr ? "<missing>" : (from->GetText() ? from->GetText() : "");
}

std::vector<std::string> childNames(const XMLElement* parent) {
  std::vector<std::string> names;
  // Only elements are visited; comments and text between them are passed over. The order is that
  // of the document, so comparing the list also checks the order.
  for (const XMLElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement()) {
    names.push_back(e->Name());
  }
  return names;
}

// Whether `text` has the shape of `pattern`, in which '9' stands for any
// digit and every other character for itself.
bool hasShape(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, which also keeps the index valid for both strings in the
  // loop.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // The pattern "a9" fits "a7" but neither "ab" nor "a77". A '9' in the pattern can therefore
    // not ask for the digit 9 itself.
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// Runs `call` with standard output captured.
std::string captureOutput(const std::function<void()>& call) {
  ::testing::internal::CaptureStdout();
  // A fatal assertion inside `call` leaves only that function, so the capture is still ended
  // properly on the next line.
  call();
  return ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Surfaces reader

TEST_F(UpgradeTest, SurfacesVersionNumberDecidesTheStrativoCompletion) {
  struct Case {
    const char* version;  // nullptr: no version element
    long long number;
    const char* executableName;
  };
  // The number is major * 10000 + minor * 100 + patch: "3.1.2" gives 30000 + 100 + 2 = 30102, "3"
  // gives 30000, and a fourth part is ignored. A zero, empty or missing version gives 0, which
  // marks the file as Strativo's.
  const Case cases[] = {
      {"3.1.2", 30102, "ScanLoupe"}, {"3", 30000, "ScanLoupe"}, {"3.1.2.7", 30102, "ScanLoupe"},
      {"0", 0, "Strativo"},          {nullptr, 0, "Strativo"},  {"", 0, "Strativo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(none)");
    // The same body is used for each version, so any difference in the header comes from the
    // version number alone.
    const std::string body =
        "<executable><name>ScanLoupe</name><authors>Someone</authors></executable>"
        "<scan_characteristics><manufacturer>Topcon</manufacturer></scan_characteristics>"
        "<surface_size><x>2</x><y>1</y></surface_size><surface_num>1</surface_num>";
    // A null version and an empty one both lead to a document without a version element.
    const std::string file =
        write("v.xml", c.version ? version3("surfaces", body, c.version) : version3("surfaces", body, ""));
    SurfacesDocument document;
    ASSERT_EQ(document.readVersion3(file), 0);
    EXPECT_EQ(document.versionNumber(), c.number);
    EXPECT_EQ(document.header().executableName, c.executableName);
    // With number 0 the known Strativo values replace what the file says: another name, another
    // manufacturer, and a grid of 400 columns and 8 surfaces in spite of the announced 2 and 1.
    if (c.number == 0) {
      EXPECT_EQ(document.header().authors, "Lenora J. Marwit");
      EXPECT_EQ(document.header().manufacturer, kManufacturerBioptigen);
      EXPECT_EQ(document.header().size, (std::array<int, 3>{{400, 1024, 400}}));
      EXPECT_EQ(document.header().centerType, kCenterONH);
      EXPECT_EQ(document.surfaceWidth(), 400);
      EXPECT_EQ(document.surfaceCount(), 8);
    } else {
      // Any other number keeps the file's own statements, so nothing may be filled in here.
      EXPECT_EQ(document.header().authors, "Someone");
      EXPECT_EQ(document.header().manufacturer, kManufacturerTopcon);
      EXPECT_EQ(document.surfaceWidth(), 2);
      EXPECT_EQ(document.surfaceCount(), 1);
    }
  }
}

TEST_F(UpgradeTest, StrativoFileWithoutExecutableKeepsNAButGetsTheScan) {
  SurfacesDocument document;
  // The root holds nothing at all: no version, no executable and no surface.
  ASSERT_EQ(document.readVersion3(write("s.xml", version3("surfaces", "", ""))), 0);
  // The executable's name and authors are filled in only when the file has an executable element;
  // the description of the scan does not depend on one.
  EXPECT_EQ(document.header().executableName, "NA");
  EXPECT_EQ(document.header().authors, "NA");
  EXPECT_EQ(document.header().manufacturer, kManufacturerBioptigen);
}

TEST_F(UpgradeTest, SurfaceNamesMatchByAbbreviationVersion3NumberAndPosition) {
  // Ten surfaces, so that positions 8 and 9 escape the positional types.
  const char* names[10] = {"Outer boundary of RPE (OB_RPE)", "9", "Foo", "", nullptr, "ilm", "x", "y",
                           "Outer boundary of RPE (OB_RPE)", "2"};
  // A matched name among the first eight takes the type of its position: the RPE name at position
  // 0 gives 5, "9" at position 1 gives 8. From the ninth on it takes its own type, so the same RPE
  // name gives 19 and "2" gives 7. Unmatched names give 0 at any position.
  const int expected[10] = {5, 8, 0, 0, 0, 15, 0, 0, 19, 7};
  std::string body = "<surface_size><x>1</x><y>1</y></surface_size><surface_num>10</surface_num>";
  for (const char* name : names) {
    body += "<surface>";
    // A null entry writes a surface without a name element, while "" writes an empty one; both
    // must come out as type 0.
    if (name) body += std::string("<name>") + name + "</name>";
    body += "</surface>";
  }
  const std::string file = write("names.xml", version3("surfaces", body));
  SurfacesDocument document;
  // The warnings go to standard output, so they are caught here and compared as a whole below,
  // including their order.
  const std::string output = captureOutput([&] { ASSERT_EQ(document.readVersion3(file), 0); });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(document.surfaces()[i].type, expected[i]) << i;
  // An empty name is treated as no name: no warning, and no null text.
  EXPECT_EQ(output,
            "Warning: Unknown surface name = 'Foo'\n"
            "Warning: Unknown surface name = 'x'\n"
            "Warning: Unknown surface name = 'y'\n");
}

TEST(SurfaceTypeTable, MatchingKeysAndAbbreviations) {
  // The key keeps letters and digits only, in lower case, so that spelling differences such as
  // "IS/OS" and "is-os" no longer matter.
  EXPECT_EQ(matchingKey("IS/OS junction (IS/OSJ)"), "isosjunctionisosj");
  EXPECT_EQ(abbreviationKey(15), "isosj");
  EXPECT_EQ(abbreviationKey(21), "csl");
  // "7" is one of the numbers that version 3 uses as a name and maps to type 15; "10" lies past
  // the last of them and is unknown.
  EXPECT_EQ(matchSurfacesName("7"), 15);
  EXPECT_EQ(matchSurfacesName("10"), -1);
  EXPECT_EQ(matchReferenceSurfaceName("9"), -1);  // numbers only name surfaces documents
  // Eight positions, 0 to 7, have a type of their own. Position 8 gives -1, which is why the ninth
  // surface of a document falls back to its matched name.
  EXPECT_EQ(positionalSurfaceType(7), 19);
  EXPECT_EQ(positionalSurfaceType(8), -1);
}

TEST_F(UpgradeTest, VoxelSizesInMicrometresOnlyForExactlyUm) {
  struct Case {
    const char* unit;
    float x;
  };
  // The unit is compared exactly: "um" divides by 1000, while "UM", "mm" and no unit leave the
  // numbers as they are.
  const Case cases[] = {{"um", 0.0035f}, {"UM", 3.5f}, {"mm", 3.5f}, {nullptr, 3.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit ? c.unit : "(none)");
    std::string unit = c.unit ? std::string("<unit>") + c.unit + "</unit>" : "";
    const std::string file = write("voxel.xml", version3("surfaces",
                                                         "<scan_characteristics><size><x>4</x><y>3</y><z>2</z></size>"
                                                         "<voxel_size>" +
                                                             unit +
                                                             "<x>3.5</x><y>1</y><z>2</z></voxel_size>"
                                                             "</scan_characteristics>"));
    SurfacesDocument document;
    ASSERT_EQ(document.readVersion3(file), 0);
    // Gives 0.001 for "um" and 1 otherwise, so that the two other axes can be checked from the
    // same table.
    const float scale = c.x / 3.5f;
    EXPECT_FLOAT_EQ(document.header().voxelSize[0], c.x);
    // y and z exchange places: version 3's z (depth) becomes version 4's y.
    EXPECT_FLOAT_EQ(document.header().voxelSize[1], 2.0f * scale);
    EXPECT_FLOAT_EQ(document.header().voxelSize[2], 1.0f * scale);
    // The scan's size follows the same exchange of axes: x 4, y 3 and z 2 become 4, 2, 3.
    EXPECT_EQ(document.header().size, (std::array<int, 3>{{4, 2, 3}}));
  }
}

TEST_F(UpgradeTest, HeaderCodesAreComparedInLowerCaseAndUnknownTextsGiveZero) {
  // One document gathers the odd spellings and flawed numbers of a header. The header is read the
  // same way for the several kinds of document, and grid_center has the least content of its own.
  const std::string file =
      write("codes.xml", version3("grid_center",
                                  "<modification><date>d</date><time>t</time><approval>Y</approval></modification>"
                                  "<scan_characteristics><manufacturer>CIRRUS</manufacturer>"
                                  "<laterality>Os</laterality><center_type>Pupil</center_type><size><x>12abc</x>"
                                  "<y></y><z>99999999999</z></size></scan_characteristics>"));
  GridCenterDocument document;
  ASSERT_EQ(document.readVersion3(file), 0);
  const DocumentHeader& header = document.header();
  // CIRRUS is taken as a name for Zeiss, and its capitals do not matter.
  EXPECT_EQ(header.manufacturer, kManufacturerZeiss);
  EXPECT_EQ(header.laterality, kLateralityOS);
  // A text that the table does not know gives the code for "not available" and does not fail the
  // read.
  EXPECT_EQ(header.centerType, kCenterNA);
  EXPECT_TRUE(header.approved);
  EXPECT_EQ(header.modificationTime, "t");
  // A text element that the file lacks reads as "NA", here the modifier and the whole executable.
  EXPECT_EQ(header.modifier, "NA");
  EXPECT_EQ(header.executableName, "NA");
  // atoi semantics; an empty element is a missing one; out of range clamps.
  EXPECT_EQ(header.size, (std::array<int, 3>{{12, 2147483647, 0}}));
}

// ---------------------------------------------------------------------------
// Grid centre, markers, splines, reference surface

TEST_F(UpgradeTest, GridCenterDefaults) {
  struct Case {
    const char* center;
    int x, z;
  };
  // The version-3 `y` becomes the centre's z, and a `z` in the file is ignored: x 120, y 7, z 9
  // gives 120 and 7. A coordinate that is absent stays at -1.
  const Case cases[] = {{"", -1, -1},
                        {"<center/>", -1, -1},
                        {"<center><x>120</x></center>", 120, -1},
                        {"<center><x>120</x><y>7</y><z>9</z></center>", 120, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.center);
    GridCenterDocument document;
    ASSERT_EQ(document.readVersion3(write("g.xml", version3("grid_center", c.center))), 0);
    EXPECT_EQ(document.center().x, c.x);
    EXPECT_EQ(document.center().z, c.z);
  }
}

TEST_F(UpgradeTest, MarkersExchangeAxesAndKeepDefaultsForMissingMarkers) {
  // Three markers are announced but two are present, and the second lacks a label text and two of
  // its coordinates.
  const std::string file = write("m.xml", version3("markers",
                                                   "<marker_num>3</marker_num>"
                                                   "<marker><label>fovea</label><x>10</x><y>20</y><z>30</z></marker>"
                                                   "<marker><label></label><y>5</y></marker>"));
  MarkersDocument document;
  ASSERT_EQ(document.readVersion3(file), 0);
  // The count is the announced one, so a marker without an element still takes a place in the
  // list, filled with defaults.
  ASSERT_EQ(document.markerCount(), 3);
  EXPECT_EQ(document.markers()[0].label, "fovea");
  // The last two coordinates change places, so 10, 20, 30 is kept as 10, 30, 20.
  EXPECT_EQ(document.markers()[0].position, (std::array<int, 3>{{10, 30, 20}}));
  EXPECT_EQ(document.markers()[1].label, "NA");
  // The lone y of 5 lands in the third place, which shows that the exchange also holds when the
  // other coordinates are missing.
  EXPECT_EQ(document.markers()[1].position, (std::array<int, 3>{{-1, -1, 5}}));
  EXPECT_EQ(document.markers()[2].label, "NA");
  EXPECT_EQ(document.markers()[2].position, (std::array<int, 3>{{-1, -1, -1}}));
}

TEST_F(UpgradeTest, SplinePlanesClosedAndPoints) {
  struct Case {
    const char* spline;
    int plane;
    bool closed;
    std::size_t points;
  };
  // With y and z exchanged, the plane XZ becomes XY, xy becomes XZ and yZ becomes ZY, in any case
  // of letters. An absent or unknown plane gives XY. The spline counts as closed for "Y", but not
  // for "yes".
  const Case cases[] = {
      {"<plane>XZ</plane><closed>Y</closed>", kSplinePlaneXY, true, 0},
      {"<plane>xz</plane><closed>n</closed>", kSplinePlaneXY, false, 0},
      {"", kSplinePlaneXY, false, 0},
      {"<plane>yZ</plane><closed>yes</closed>", kSplinePlaneZY, false, 0},
      {"<plane>xy</plane>", kSplinePlaneXZ, false, 0},
      {"<plane>diagonal</plane>", kSplinePlaneXY, false, 0},
      // Fewer points than announced: only those present; surplus ignored.
      {"<point_num>3</point_num><point><x>1</x><y>2</y><z>3</z></point><point/>", 1, false, 2},
      {"<point_num>1</point_num><point/><point/>", 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spline);
    const std::string file = write(
        "sp.xml", version3("splines", std::string("<spline_num>1</spline_num><spline>") + c.spline + "</spline>"));
    SplinesDocument document;
    ASSERT_EQ(document.readVersion3(file), 0);
    // The spline count is taken from the file, and the point count is cut down to the points
    // really present, so the two are checked separately.
    ASSERT_EQ(document.splineCount(), 1);
    const Spline& spline = document.splines()[0];
    EXPECT_EQ(spline.plane, c.plane);
    EXPECT_EQ(spline.closed, c.closed);
    EXPECT_EQ(spline.points.size(), c.points);
    // The second point element is empty, so it exists but has -1 for each coordinate.
    if (c.points == 2) {
      EXPECT_EQ(spline.points[0], (std::array<int, 3>{{1, 3, 2}}));
      EXPECT_EQ(spline.points[1], (std::array<int, 3>{{-1, -1, -1}}));
    }
  }
}

TEST_F(UpgradeTest, ReferenceSurfaceMatchesAbbreviationsAndKeepsMissingDepths) {
  struct Case {
    const char* name;  // nullptr: no name
    int type;
    const char* warning;
  };
  // The abbreviation may stand among other words, as in "my ob_rpe". A number such as "7" names
  // nothing here, unlike in a surfaces document, and so draws a warning. An empty or missing name
  // gives type 0 in silence.
  const Case cases[] = {
      {"IS/OS junction (IS/OSJ)", 15, ""},
      {"my ob_rpe", 19, ""},
      {"7", 0, "Warning: Unknown surface name = '7'\n"},
      {"Foo", 0, "Warning: Unknown surface name = 'Foo'\n"},
      {"", 0, ""},
      {nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    std::string surface = "<surface>";
    if (c.name) surface += std::string("<name>") + c.name + "</name>";
    // A `z` without text is a depth not known; the rows fill the grid.
    surface +=
        "<bscan><z>5</z><z>6</z><z>7</z></bscan><bscan><z>9</z><z></z><z/></bscan>"
        "<bscan><z/><z/><z>4</z></bscan></surface>";
    const std::string file =
        write("r.xml", version3("reference_surface", "<surface_size><x>3</x><y>3</y></surface_size>" + surface));
    ReferenceSurfaceDocument document;
    // The warning is part of what is tested, so the read runs inside the capture. The assertion
    // within it reports a failed read.
    const std::string output = captureOutput([&] { ASSERT_EQ(document.readVersion3(file), 0); });
    EXPECT_EQ(output, c.warning);
    EXPECT_EQ(document.surface().type, c.type);
    EXPECT_EQ(document.surface().instance, "NA");
    // The depths are stored row after row, at x + 3 * y. The 4 in the last row and column
    // therefore has index 2 + 3 * 2 = 8.
    EXPECT_EQ(document.surface().depths, (std::vector<int>{5, 6, 7, 9, -1, -1, -1, -1, 4}));
  }
}

// ---------------------------------------------------------------------------
// Counts the document cannot back

// A surface the document lacks, or one without rows, has no depths; a
// surface with rows must fill the grid (see ProgramRefusesFlawedDepths).
TEST_F(UpgradeTest, MissingSurfacesAndOutOfGridColumnsKeepDefaults) {
  // Two surfaces stand where three are announced, the second has no rows, and the undefined region
  // mixes points inside and outside the 2 x 2 grid.
  const std::string file =
      write("short.xml", version3("surfaces",
                                  "<surface_size><x>2</x><y>2</y></surface_size><surface_num>3</surface_num>"
                                  "<surface><name>ILM</name><instance>a</instance><bscan><z>1</z><z/></bscan>"
                                  "<bscan><z/><z>4</z></bscan></surface>"
                                  "<surface><name>BM</name></surface>"
                                  "<undefined_region><ascan><x>1</x><y>0</y></ascan><ascan><x>2</x><y>0</y></ascan>"
                                  "<ascan><x>0</x><y>-1</y></ascan><ascan><x>0</x></ascan>"
                                  "<ascan><x>0</x><y>1</y></ascan></undefined_region>"));
  SurfacesDocument document;
  ASSERT_EQ(document.readVersion3(file), 0);
  ASSERT_EQ(document.surfaceCount(), 3);
  EXPECT_EQ(document.surfaces()[0].instance, "a");
  // An empty `z` keeps its place in the row as -1, so the depths after it do not move to another
  // column.
  EXPECT_EQ(document.surfaces()[0].depths, (std::vector<int>{1, -1, -1, 4}));
  EXPECT_EQ(document.surfaces()[1].type, 8);  // matched, so it takes position 1's type
  // The surface that is announced but absent has type 0 and a full grid of -1, so code that walks
  // the grid needs no special case for it.
  EXPECT_EQ(document.surfaces()[2].type, 0);
  EXPECT_EQ(document.surfaces()[2].depths, (std::vector<int>{-1, -1, -1, -1}));
  // Of the five points, (1, 0) sets index 1 and (0, 1) sets index 2. The points at x = 2 and y =
  // -1 lie outside, and the one without a y is dropped as well.
  EXPECT_EQ(document.undefinedMask(), (std::vector<unsigned char>{0, 1, 1, 0}));
}

TEST_F(UpgradeTest, ImpossibleCountsMakeTheDocumentInvalid) {
  struct Case {
    const char* name;
    // A function object lets each row of the table read with its own class of document.
    std::function<int(const std::string&)> read;
    std::string document;
  };
  const auto surfaces = [](const std::string& p) { return SurfacesDocument().readVersion3(p); };
  // Some counts are chosen to slip past a simple check of the product: 65536 x 65536 is 2 to the
  // 32nd and wraps to 0 in 32 bits, and 0 x 2000000000 is 0 although the number of rows is absurd.
  const Case cases[] = {
      {"huge surface grid", surfaces,
       version3("surfaces",
                "<surface_size><x>100000</x><y>100000</y></surface_size>"
                "<surface_num>8</surface_num>")},
      {"negative surface count", surfaces,
       version3("surfaces",
                "<surface_size><x>2</x><y>2</y></surface_size>"
                "<surface_num>-1</surface_num>")},
      {"negative width", surfaces, version3("surfaces", "<surface_size><x>-2</x><y>2</y></surface_size>")},
      {"many empty rows", surfaces, version3("surfaces", "<surface_size><x>0</x><y>2000000000</y></surface_size>")},
      {"huge reference grid", [](const std::string& p) { return ReferenceSurfaceDocument().readVersion3(p); },
       version3("reference_surface", "<surface_size><x>65536</x><y>65536</y></surface_size>")},
      {"negative marker count", [](const std::string& p) { return MarkersDocument().readVersion3(p); },
       version3("markers", "<marker_num>-3</marker_num>")},
      {"huge marker count", [](const std::string& p) { return MarkersDocument().readVersion3(p); },
       version3("markers", "<marker_num>2000000000</marker_num>")},
      {"huge point count", [](const std::string& p) { return SplinesDocument().readVersion3(p); },
       version3("splines",
                "<spline_num>1</spline_num><spline><point_num>99999999</point_num>"
                "</spline>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write("bad.xml", c.document);
    ::testing::internal::CaptureStderr();
    // The read must return an error before room for the announced grid is set aside, and its
    // message must name the file.
    EXPECT_EQ(c.read(file), kReadInvalid);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(file + ": invalid "), std::string::npos);
  }
}

TEST_F(UpgradeTest, FailedReadKeepsThePreviousContents) {
  MarkersDocument document;
  // Two markers are announced and none is present, which is valid; the count of 2 serves as the
  // mark to look for after the failed reads.
  ASSERT_EQ(document.readVersion3(write("ok.xml", version3("markers", "<marker_num>2</marker_num>"))), 0);
  ::testing::internal::CaptureStderr();
  // The three failures have codes of their own: invalid content, a file that cannot be loaded, and
  // a document without the expected root.
  EXPECT_EQ(document.readVersion3(write("bad.xml", version3("markers", "<marker_num>-1</marker_num>"))), kReadInvalid);
  EXPECT_EQ(document.readVersion3(path("missing.xml")), kReadLoadFailed);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find(path("missing.xml") + ": No such file or directory"), std::string::npos);
  std::string output = captureOutput(
      [&] { EXPECT_EQ(document.readVersion3(write("g.xml", version3("grid_center", ""))), kReadNoRoot); });
  // The missing root is reported on standard output, while the other two failures go to standard
  // error; hence the two separate captures.
  EXPECT_EQ(output, "Error: No markers tag\n");
  // Neither of the failures may have touched the document, so a reader has to finish and check its
  // work before it replaces the contents.
  EXPECT_EQ(document.markerCount(), 2);
}

// ---------------------------------------------------------------------------
// Version-4 writers

TEST_F(UpgradeTest, WriterDisplayTextsFormatsAndElementOrder) {
  DocumentHeader header;
  // Builds a document in memory, without reading a file, so that codes and values can be chosen
  // which the readers would not deliver together.
  header.manufacturer = kManufacturerCanon;
  header.laterality = 5;  // outside its table: element without text
  header.centerType = kCenterMacula;
  header.voxelSize = {{0.0035f, 1.5f, 0.0f}};
  header.approved = true;
  SplinesDocument document;
  // One spline has no points and the other has one, which covers both layouts of the element.
  Spline empty;
  empty.plane = kSplinePlaneZY;
  Spline closed;
  closed.plane = kSplinePlaneXZ;
  closed.closed = true;
  closed.points = {{{1, 2, 3}}};
  document.set("4.0.0", header, {empty, closed});
  ASSERT_EQ(document.writeVersion4(path("out.xml")), 0);

  const std::string text = readFile(path("out.xml"));
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  // The rest of the file is not searched.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<splines>\n    <version>4.0.0</version>\n", 0), 0u);
  XMLDocument xml;
  ASSERT_EQ(xml.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  const XMLElement* root = xml.FirstChildElement("splines");
  // The order of the elements is part of the format, so the whole list is compared and not just
  // the presence of each name.
  EXPECT_EQ(childNames(root), (std::vector<std::string>{"version", "executable", "modification", "scan_characteristics",
                                                        "unit", "spline_num", "spline", "spline"}));
  EXPECT_EQ(childNames(root->FirstChildElement("executable")),
            (std::vector<std::string>{"name", "version", "date", "configuration", "authors", "institute", "comment"}));
  EXPECT_EQ(childNames(root->FirstChildElement("modification")),
            (std::vector<std::string>{"date", "time", "modifier", "approval"}));
  EXPECT_STREQ(textAt(root, "scan_characteristics/manufacturer"), "Canon");
  // The element is there but empty: a code outside the table must neither read past the table nor
  // remove the element.
  EXPECT_STREQ(textAt(root, "scan_characteristics/laterality"), "");
  EXPECT_STREQ(textAt(root, "scan_characteristics/center_type"), "macula");
  EXPECT_STREQ(textAt(root, "scan_characteristics/voxel_size/unit"), "mm");
  // Voxel sizes are written with six decimals, so 0.0035 becomes "0.003500" and a float's rounding
  // error does not show.
  EXPECT_STREQ(textAt(root, "scan_characteristics/voxel_size/x"), "0.003500");
  EXPECT_STREQ(textAt(root, "scan_characteristics/voxel_size/y"), "1.500000");
  EXPECT_STREQ(textAt(root, "modification/approval"), "Y");
  EXPECT_STREQ(textAt(root, "unit"), "voxel");
  // The raw text is compared here, because parsing would hide the indentation. A spline without
  // points still states its count of 0.
  EXPECT_NE(text.find("    <spline>\n        <plane>ZY</plane>\n        <point_num>0</point_num>\n"
                      "        <closed>N</closed>\n    </spline>"),
            std::string::npos);
  // The points stand between their count and the closed flag, with the coordinates in the order in
  // which they are held; the exchange of axes belongs to the reader alone.
  EXPECT_NE(text.find("<plane>XZ</plane>\n        <point_num>1</point_num>\n        <point>\n"
                      "            <x>1</x>\n            <y>2</y>\n            <z>3</z>\n"
                      "        </point>\n        <closed>Y</closed>"),
            std::string::npos);
}

TEST_F(UpgradeTest, GridCenterIsWrittenInPixels) {
  GridCenterDocument document;
  // The second coordinate is left at -1, the value that a reader gives for a missing one.
  document.set("4.0.0", DocumentHeader(), GridCenter{120, -1});
  ASSERT_EQ(document.writeVersion4(path("g4.xml")), 0);
  XMLDocument xml;
  ASSERT_EQ(xml.LoadFile(path("g4.xml").c_str()), tinyxml2::XML_SUCCESS);
  const XMLElement* root = xml.FirstChildElement("grid_center");
  EXPECT_STREQ(textAt(root, "unit"), "pixel");
  // Version 4 names the second coordinate z, where version 3 had y.
  EXPECT_EQ(childNames(root->FirstChildElement("center")), (std::vector<std::string>{"x", "z"}));
  EXPECT_STREQ(textAt(root, "center/x"), "120");
  // An unknown coordinate is written as -1 and not left out.
  EXPECT_STREQ(textAt(root, "center/z"), "-1");
}

TEST_F(UpgradeTest, UndefinedRegionIsWrittenRowByRowAndAlwaysPresent) {
  SurfacesDocument document;
  // Flags of row 0 column 2 and row 1 column 0 on a 3 x 2 grid.
  document.set("4.0.0", DocumentHeader(), 3, 2, {}, {0, 0, 1, 1, 0, 0});
  // There are no surfaces here, so the region follows directly after a surface_num of 0.
  ASSERT_EQ(document.writeVersion4(path("u.xml")), 0);
  // The flags at indices 2 and 3 of a grid 3 wide become the points (2, 0) and (0, 1), since index
  // 3 is 0 + 3 * 1.
  EXPECT_NE(readFile(path("u.xml"))
                .find("    <surface_num>0</surface_num>\n    <undefined_region>\n        <ascan>\n"
                      "            <x>2</x>\n            <z>0</z>\n        </ascan>\n        <ascan>\n"
                      "            <x>0</x>\n            <z>1</z>\n        </ascan>\n    </undefined_region>\n"
                      "</surfaces>\n"),
            std::string::npos);
  // An empty mask means that nothing is undefined. The element is still written, without content,
  // so a reader can count on finding it.
  document.set("4.0.0", DocumentHeader(), 3, 2, {}, {});
  ASSERT_EQ(document.writeVersion4(path("u.xml")), 0);
  EXPECT_NE(readFile(path("u.xml")).find("    <undefined_region/>\n</surfaces>\n"), std::string::npos);
}

TEST_F(UpgradeTest, UnwritablePathIsReportedAndNothingIsLeftBehind) {
  MarkersDocument document;
  ::testing::internal::CaptureStderr();
  // The folder does not exist, so the file cannot even be created; the result is -1 and the
  // message starts with the path asked for.
  EXPECT_EQ(document.writeVersion4(path("no/such/folder.xml")), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(path("no/such/folder.xml") + ": "), std::string::npos);
  // The second obstacle is of another kind: the folder around it can be written, but the name
  // itself is taken by a folder.
  mkdir(path("taken").c_str(), 0777);  // a folder where the file should go
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(document.writeVersion4(path("taken")), -1);
  ::testing::internal::GetCapturedStderr();
  // The shell lists the folder, leaves out the exact name "taken" and succeeds only if nothing
  // remains, so a forgotten temporary file would give a status other than 0.
  EXPECT_EQ(std::system(("test -z \"$(ls '" + folder_ + "' | grep -v '^taken$')\"").c_str()), 0);
}

// ---------------------------------------------------------------------------
// Whole conversion of a file as Strativo writes it

// Depth of surface s at row y, column x in the files below.
int plantedDepth(int s, int y, int x) { return 10 * s + x + 3 * y; }

// A surfaces file in Strativo's exact form: TinyXML's printer, constant
// header, `count` surfaces of `height` rows of `width` depths (plantedDepth)
// and the given points (x, y) of the undefined region, listed x-major.
std::string strativoSurfacesFile(int width, int height, int count,
                                 const std::vector<std::pair<int, int>>& undefinedPoints) {
  // The header has no version element, which is what makes the readers treat the file as
  // Strativo's, and it names ScanLoupe as the executable. No grid size and no surface count are
  // given either.
  std::string text =
      "<?xml version=\"1.0\" ?>\n<surfaces>\n    <executable>\n        <name>ScanLoupe</name>\n"
      "        <version>08/05/2010</version>\n    </executable>\n    <modification>\n"
      "        <date>02/27/2012</date>\n        <Time>17:09:10</Time>\n    </modification>\n"
      "    <type>onh</type>\n    <unit>voxel</unit>\n";
  // The surfaces are labelled and named by their number from 1, so their types have to come from
  // these numbers and their positions.
  for (int s = 0; s < count; ++s) {
    text += "    <surface>\n        <label>" + std::to_string(s + 1) + "</label>\n        <name>" +
            std::to_string(s + 1) + "</name>\n";
    for (int y = 0; y < height; ++y) {
      text += "        <bscan>\n";
      for (int x = 0; x < width; ++x) {
        // plantedDepth grows by 1 with x, by 3 with y and by 10 with s, so a depth moved to the
        // next column, row or surface has another value. Surface 1, row 1, column 2 holds 10 + 2 +
        // 3 = 15.
        text += "            <z>" + std::to_string(plantedDepth(s, y, x)) + "</z>\n";
      }
      text += "        </bscan>\n";
    }
    text += "    </surface>\n";
  }
  // Without points the whole element is left out, not written empty.
  if (!undefinedPoints.empty()) {
    text += "    <undefined_region>\n";
    for (const auto& point : undefinedPoints) {
      text += "        <ascan>\n            <x>" + std::to_string(point.first) + "</x>\n            <y>" +
              std::to_string(point.second) + "</y>\n        </ascan>\n";
    }
    text += "    </undefined_region>\n";
  }
  return text + "</surfaces>\n";
}

// Eight 3 x 2 surfaces and three points of the undefined region.
std::string strativoSurfacesFile() { return strativoSurfacesFile(3, 2, 8, {{0, 0}, {0, 1}, {2, 0}}); }

TEST_F(UpgradeTest, StrativoFileConvertsToTheExpectedVersion4Document) {
  const std::string input = write("strativo.xml", strativoSurfacesFile());
  // Goes through the driver's convertSurfaces in this process, so the reader, the completion of
  // the header and the writer are tested together.
  ASSERT_TRUE(convertSurfaces(input, path("v4.xml")));

  XMLDocument xml;
  ASSERT_EQ(xml.LoadFile(path("v4.xml").c_str()), tinyxml2::XML_SUCCESS);
  const XMLElement* root = xml.FirstChildElement("surfaces");
  ASSERT_NE(root, nullptr);
  // Paths below the root with the text expected there. The name ScanLoupe from the input has
  // become Strativo, and the sizes 3 and 2 are those of the rows in the file and not the usual
  // 400.
  const std::pair<const char*, const char*> header[] = {
      {"version", "4.0.0"},
      {"executable/name", "Strativo"},
      {"executable/version", "1.0"},
      {"executable/date", "NA"},
      {"executable/configuration", "NA"},
      {"executable/authors", "Lenora J. Marwit"},
      {"executable/institute", "Layered Tissue Imaging Group, The University of Vorn"},
      {"executable/comment", "NA"},
      {"modification/modifier", "NA"},
      {"modification/approval", "N"},
      {"scan_characteristics/manufacturer", "Bioptigen"},
      {"scan_characteristics/size/unit", "voxel"},
      {"scan_characteristics/size/x", "3"},
      {"scan_characteristics/size/y", "1024"},
      {"scan_characteristics/size/z", "2"},
      {"scan_characteristics/voxel_size/unit", "mm"},
      {"scan_characteristics/voxel_size/x", "0.003500"},
      {"scan_characteristics/voxel_size/y", "0.001530"},
      {"scan_characteristics/voxel_size/z", "0.003500"},
      {"scan_characteristics/laterality", "NA"},
      {"scan_characteristics/center_type", "ONH"},
      {"unit", "voxel"},
      {"surface_size/x", "3"},
      {"surface_size/z", "2"},
      {"surface_num", "8"},
  };
  for (const auto& entry : header) EXPECT_STREQ(textAt(root, entry.first), entry.second) << entry.first;
  // Only the form of the date and the time is checked, which keeps the test independent of the
  // moment at which it runs.
  EXPECT_TRUE(hasShape(textAt(root, "modification/date"), "99/99/9999"));
  EXPECT_TRUE(hasShape(textAt(root, "modification/time"), "99:99:99"));

  // The names "1" to "8" of the input turn into the types' full names, and the labels into version
  // 4's own numbers, which are not consecutive.
  const char* labels[8] = {"10", "40", "50", "60", "100", "110", "140", "150"};
  const char* names[8] = {"ILM (ILM)",
                          "IPL-INL (IPL-INL)",
                          "INL-OPL (INL-OPL)",
                          "OPL-Henles fiber layer (OPL-HFL)",
                          "Boundary of myoid and ellipsoid of inner segments (BMEIS)",
                          "IS/OS junction (IS/OSJ)",
                          "Inner boundary of RPE (IB_RPE)",
                          "Outer boundary of RPE (OB_RPE)"};
  const XMLElement* surface = root->FirstChildElement("surface");
  // The loop moves the element pointer along with the index, so after eight rounds it stands on
  // whatever follows the eighth surface.
  for (int s = 0; s < 8; ++s, surface = surface->NextSiblingElement("surface")) {
    ASSERT_NE(surface, nullptr);
    EXPECT_STREQ(textAt(surface, "label"), labels[s]);
    EXPECT_STREQ(textAt(surface, "name"), names[s]);
    EXPECT_STREQ(textAt(surface, "instance"), "NA");
    std::vector<std::vector<int>> rows;
    for (const XMLElement* row = surface->FirstChildElement("bscan"); row; row = row->NextSiblingElement("bscan")) {
      rows.emplace_back();
      // Version 4 keeps each depth in an element named y, since depth is its y axis. The rows are
      // gathered as they stand, so a row of the wrong length makes the comparison fail.
      for (const XMLElement* y = row->FirstChildElement("y"); y; y = y->NextSiblingElement("y")) {
        rows.back().push_back(std::atoi(y->GetText()));
      }
    }
    // Written out by position, two rows of three, so that an exchange of rows and columns on the
    // way would be noticed.
    const std::vector<std::vector<int>> planted = {
        {plantedDepth(s, 0, 0), plantedDepth(s, 0, 1), plantedDepth(s, 0, 2)},
        {plantedDepth(s, 1, 0), plantedDepth(s, 1, 1), plantedDepth(s, 1, 2)}};
    EXPECT_EQ(rows, planted) << "surface " << s;
  }
  // A null pointer here means that there is no ninth surface.
  EXPECT_EQ(surface, nullptr);

  // Version 3 lists (x, y) x-major; version 4 lists (x, z) row by row.
  std::vector<std::pair<std::string, std::string>> ascans;
  // The order of the points is compared as well: the input lists (0, 0), (0, 1), (2, 0), and the
  // output has to give (0, 0), (2, 0), (0, 1).
  for (const XMLElement* a = root->FirstChildElement("undefined_region")->FirstChildElement("ascan"); a;
       a = a->NextSiblingElement("ascan")) {
    EXPECT_EQ(childNames(a), (std::vector<std::string>{"x", "z"}));
    ascans.emplace_back(textAt(a, "x"), textAt(a, "z"));
  }
  EXPECT_EQ(ascans, (std::vector<std::pair<std::string, std::string>>{{"0", "0"}, {"2", "0"}, {"0", "1"}}));
}

// Strativo's files announce no grid. The usual 400 x 400 grid of 8 surfaces
// is kept (also for a file without depths); a file holding depths on
// another grid is read on that grid, every depth at its place, and the
// scan's A-scans and B-scans follow it.
TEST_F(UpgradeTest, StrativoFileOfAnotherGridKeepsEveryDepthAtItsPlace) {
  struct Case {
    const char* name;
    int width, height, count;  // of the file's elements
    int gridWidth, gridHeight, gridCount;
  };
  // The first three numbers describe the file, the last three the grid expected from it. They
  // differ only where the file holds no depths, in which case the usual 400 x 400 x 8 is used even
  // if three surfaces are present.
  const Case cases[] = {
      {"usual scan", 400, 400, 8, 400, 400, 8},
      {"README's sample", 128, 64, 8, 128, 64, 8},
      {"1000 A-scans per B-scan", 1000, 8, 8, 1000, 8, 8},
      {"fewer surfaces", 3, 2, 5, 3, 2, 5},
      {"no depths", 0, 0, 0, 400, 400, 8},
      {"surfaces without rows", 0, 0, 3, 400, 400, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second point lies just outside the grid and is left out.
    std::string file = strativoSurfacesFile(c.width, c.height, c.count, {{0, 0}, {c.gridWidth, 0}});
    SurfacesDocument document;
    ASSERT_EQ(document.readVersion3(write("grid.xml", file)), kReadOk);
    file.clear();
    EXPECT_EQ(document.header().executableName, "Strativo");
    // The middle value, the number of depths, stays at 1024 for any grid, because the file's rows
    // say nothing about it.
    EXPECT_EQ(document.header().size, (std::array<int, 3>{{c.gridWidth, 1024, c.gridHeight}}));
    ASSERT_EQ(document.surfaceWidth(), c.gridWidth);
    ASSERT_EQ(document.surfaceHeight(), c.gridHeight);
    ASSERT_EQ(document.surfaceCount(), c.gridCount);
    // Misplaced depths are counted and checked once. The usual scan has 400 x 400 x 8 = 1280000 of
    // them, and an assertion for each could flood the output.
    int misplaced = 0;
    for (int s = 0; s < c.gridCount; ++s)
      for (int y = 0; y < c.gridHeight; ++y)
        for (int x = 0; x < c.gridWidth; ++x) {
          // A place of the grid that the file does not fill has to read as -1, which covers the
          // two cases without depths.
          const bool held = s < c.count && y < c.height && x < c.width;
          if (document.depthAt(s, y, x) != (held ? plantedDepth(s, y, x) : -1)) ++misplaced;
        }
    EXPECT_EQ(misplaced, 0);
    const std::vector<unsigned char>& mask = document.undefinedMask();
    // Two points were given and one flag is set: the point at x = gridWidth was dropped and did
    // not wrap into the next row.
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 1);
    EXPECT_TRUE(document.isUndefined(0, 0));
  }
}

// Rows of different lengths: the grid holds the longest row and the most
// rows of any surface, and what a surface lacks is unknown (-1). A grid
// that the file is too small to hold is refused as for any document.
TEST_F(UpgradeTest, StrativoFileOfRaggedSurfacesTakesTheirLargestExtent) {
  // The first surface is 3 wide with one row, the second 1 wide with three rows, so neither has
  // the extent of the grid by itself.
  const std::string ragged = version3("surfaces",
                                      "<surface><name>1</name><bscan><z>1</z><z>2</z><z>3</z></bscan></surface>"
                                      "<surface><name>2</name><bscan><z>4</z></bscan><bscan/><bscan><z>5</z></bscan>"
                                      "</surface>",
                                      "");
  SurfacesDocument document;
  ASSERT_EQ(document.readVersion3(write("ragged.xml", ragged)), kReadOk);
  ASSERT_EQ(document.surfaceWidth(), 3);
  ASSERT_EQ(document.surfaceHeight(), 3);
  ASSERT_EQ(document.surfaceCount(), 2);
  EXPECT_EQ(document.surfaces()[0].depths, (std::vector<int>{1, 2, 3, -1, -1, -1, -1, -1, -1}));
  // The second surface has depths at the start of rows 0 and 2, which are indices 0 and 2 * 3 = 6;
  // the empty row between them still counts as a row.
  EXPECT_EQ(document.surfaces()[1].depths, (std::vector<int>{4, -1, -1, -1, -1, -1, 5, -1, -1}));

  // One surface with a row of 3000 and another with 3000 rows ask for a grid of 3000 x 3000 x 2,
  // that is 18 million depths, from a file of roughly 36 kilobytes.
  std::string wide = "<surface><bscan>";
  for (int x = 0; x < 3000; ++x) wide += "<z/>";
  wide += "</bscan></surface><surface>";
  for (int y = 0; y < 3000; ++y) wide += "<bscan/>";
  wide += "</surface>";
  ::testing::internal::CaptureStderr();
  // The grid is derived and not announced here, yet it has to pass the same check against the size
  // of the file.
  EXPECT_EQ(document.readVersion3(write("huge.xml", version3("surfaces", wide, ""))), kReadInvalid);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid surfaces document"), std::string::npos);
  // The width is still that of the ragged document read before, as the refused one must not
  // replace it.
  EXPECT_EQ(document.surfaceWidth(), 3);
}

// ---------------------------------------------------------------------------
// The program

struct ProgramRun {
  // The exit status, or -1 when the program was ended by a signal.
  int status;
  std::string out;
  std::string err;
};

// Runs the program and returns its status with both output streams. The streams are kept in files
// named stdout and stderr in `folder`, so a test that lists a folder's entries should use another
// one.
ProgramRun runStrativoUp(const std::string& folder, const std::string& arguments) {
  const std::string program = std::string(STRATIVO_BIN_DIR) + "/StrativoUp";
  // `arguments` is passed to the shell as it is, so callers have to quote paths themselves.
  const std::string command = "'" + program + "' " + arguments + " >'" + folder + "/stdout' 2>'" + folder + "/stderr'";
  const int status = std::system(command.c_str());
  // The two files are read after the command has finished, and each run overwrites those of the
  // run before.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(folder + "/stdout"), readFile(folder + "/stderr")};
}

TEST_F(UpgradeTest, ProgramPrintsUsageForAWrongArgumentCount) {
  const std::string program = std::string(STRATIVO_BIN_DIR) + "/StrativoUp";
  // Exactly two arguments are right, so none, one and three are tried.
  for (const char* arguments : {"", "one", "one two three"}) {
    const ProgramRun run = runStrativoUp(folder_, arguments);
    EXPECT_EQ(run.status, 1);
    // The usage text repeats the path by which the program was called, so the expected text is
    // built from the same string. It goes to standard output, although the run fails.
    EXPECT_EQ(run.out, "Usage: " + program +
                           " [Input_XML_File] [Output_XML_File]\n"
                           "  [Input_XML_File] : XML Version 3.0   (.xml) - Surfaces (including Lenora's), "
                           "RefSurf, GridCenter, Markers, or Splines\n"
                           "  [Output_XML_File]: XML Version 4.0.0 (.xml) - Surfaces, RefSurf, GridCenter, "
                           "Markers, or Splines\n"
                           "Example: " +
                           program + " E108_Surfaces_Vorn_3.xml E108_Surfaces_Vorn_4.xml\n\n");
  }
}

TEST_F(UpgradeTest, ProgramOutcomes) {
  struct Case {
    const char* name;
    std::string input;  // empty: no input file
    int status;
    bool loads;
    const char* outputRoot;  // nullptr: no output file
    const char* error;       // standard error after the input's path; nullptr: nothing at all
  };
  const std::string surfaces = strativoSurfacesFile();
  // The 121 bytes in the last message are the size of that document: 22 for the XML declaration,
  // 32 for the root's start and the version, 55 for the grid and 12 for the end tag with its line
  // end. Changing version3 changes this number.
  const Case cases[] = {
      {"Strativo's surfaces file", surfaces, 0, true, "surfaces", nullptr},
      {"malformed", "<surfaces><surface></surfaces>", 1, false, nullptr, ": line 1, column 22: mismatched tag\n"},
      {"missing input", "", 1, false, nullptr, ": No such file or directory\n"},
      {"unknown root", version3("surface", "<name>1</name>"), 0, true, nullptr, nullptr},
      {"grid centre then markers: the last kind wins",
       version3("grid_center", "") + version3("markers", "<marker_num>1</marker_num>").substr(22), 0, true, "markers",
       nullptr},
      {"impossible grid", version3("surfaces", "<surface_size><x>100000</x><y>100000</y></surface_size>"), 2, true,
       nullptr,
       ": invalid surfaces document: surface_size 100000 x 100000 with 0 surfaces is more than a "
       "file of 121 bytes can hold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = path("in.xml");
    const std::string output = path("out.xml");
    // Both files are removed first, so neither an old input nor the output of the case before can
    // influence this one.
    std::remove(input.c_str());
    std::remove(output.c_str());
    if (!c.input.empty()) write("in.xml", c.input);
    // The paths are quoted because the arguments pass through the shell.
    const ProgramRun run = runStrativoUp(folder_, "'" + input + "' '" + output + "'");
    EXPECT_EQ(run.status, c.status);
    const std::string opening = "Opening (" + input + ")... ";
    // "Done!" after the opening message means that the input was loaded, and a second one that the
    // conversion succeeded. A document with an unknown root gets both, with status 0, but no
    // output file.
    const std::string converted = c.status == 0 ? "Done!\n\n" : "Failed!\n\n";
    EXPECT_EQ(run.out,
              c.loads ? opening + "Done!\nConverting (" + output + ")... " + converted : opening + "Failed!\n\n");
    EXPECT_EQ(run.err, c.error == nullptr ? "" : input + c.error);
    // For the failures and for the unknown root, not even an empty file may appear.
    if (c.outputRoot == nullptr) {
      EXPECT_FALSE(fileExists(output));
      continue;
    }
    XMLDocument xml;
    ASSERT_EQ(xml.LoadFile(output.c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_NE(xml.RootElement(), nullptr);
    EXPECT_STREQ(xml.RootElement()->Name(), c.outputRoot);
    // The input with two roots must give a document with one, that of the markers.
    EXPECT_EQ(xml.RootElement()->NextSiblingElement(), nullptr);
  }
}

TEST_F(UpgradeTest, ProgramFailsLoudlyOnAnUnwritableOutput) {
  // The input is valid, so that the failure can only come from the output's path.
  const std::string file =
      write("markers.xml", version3("markers", "<marker_num>1</marker_num><marker><x>3</x></marker>"));
  const std::string unwritable = path("no/such/out.xml");
  const ProgramRun run = runStrativoUp(folder_, "'" + file + "' '" + unwritable + "'");
  // Status 2 stands for a conversion that failed after the input was loaded, while status 1 is
  // given when loading fails.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "Opening (" + file + ")... Done!\nConverting (" + unwritable + ")... Failed!\n\n");
  // The message names the output and not the input, followed by the system's reason.
  EXPECT_NE(run.err.find(unwritable + ": No such file or directory"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The texts of valid documents

// The readers stream a document instead of building TinyXML-2's tree, and
// take the same texts from it: an element's first child that is not a
// comment when it is text, white space kept (a text of white space alone
// dropped), entities and character references, CDATA sections, line ends
// (where TinyXML-2 takes LF CR as one, which expat does not), bytes of any
// encoding.
TEST_F(UpgradeTest, ReadersTakeTheTextsTinyXml2Takes) {
  const auto tinyXml2Text = [](const std::string& document, const char* path) -> const char* {
    // The document is static because the returned text points into it; the pointer stays valid
    // until the next call parses again. Entities are processed and white space is kept, which are
    // the settings the readers are measured against.
    static XMLDocument xml(true, tinyxml2::PRESERVE_WHITESPACE);
    if (xml.Parse(document.c_str()) != tinyxml2::XML_SUCCESS) return "<not parsed>";
    std::stringstream names(path);
    std::string name;
    const XMLElement* element = xml.FirstChildElement("surfaces");
    while (element != nullptr && std::getline(names, name, '/')) element = element->FirstChildElement(name.c_str());
    // GetText gives null when the first child that counts is not text, as in "<b/>x"; the checks
    // below treat that as a missing value.
    return element == nullptr ? "<missing>" : element->GetText();
  };
  // Names and the column of an undefined point.
  const char* texts[] = {
      "plain",
      "  lead and trail  ",
      "\r\nline\r\nends\r",
      "a\n\r\rb\n\r\n\rc",
      "<![CDATA[a\n\rb]]>",
      "a&amp;b&lt;c&gt;&quot;&apos;",
      "&#32;",
      "&#xE9;&#233;",
      "<!-- c -->  x",
      "x<!-- c -->y",
      "<![CDATA[ <x> & ]]>",
      "<![CDATA[]]>5",
      "   <b>x</b>",
      "<b/>x",
      "  ",
      "M\xfcller",
      "Gr\xc3\xbc\xc3\x9f",
      "0",
      "  12abc",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The same text is placed in a header field and in a coordinate, so one document tests both a
    // text that is kept and one that is turned into a number.
    const std::string document =
        version3("surfaces", std::string("<executable><name>") + text + "</name></executable>" +
                                 "<surface_size><x>1</x><y>1</y></surface_size><surface_num>1</surface_num>"
                                 "<undefined_region><ascan><x>" +
                                 text + "</x><y>0</y></ascan></undefined_region>");
    const char* expected = tinyXml2Text(document, "executable/name");
    SurfacesDocument read;
    ASSERT_EQ(read.readVersion3(write("t.xml", document)), kReadOk);
    // Where TinyXML-2 finds no text, the reader has to fall back to "NA".
    EXPECT_EQ(read.header().executableName, expected != nullptr ? expected : "NA");
    // The grid has a single column, so the point is flagged only when its x comes to 0. That holds
    // for "0" and also for "plain", which atoi reads as 0, but not for "  12abc", which gives 12,
    // nor where there is no text.
    EXPECT_EQ(read.isUndefined(0, 0), expected != nullptr && std::atoi(expected) == 0);
  }
  // Depths, which must be whole numbers.
  const char* depths[] = {
      "5",          " 5 ", "\r\n5\r\n", "<!-- c -->5", "5<!-- c -->6", "<![CDATA[5]]>", "<!--c--><![CDATA[9]]>",
      "&#53;",      "+7",  "007",       "-1",          "-2147483648",  "2147483647",    "<b/>5",
      "  <b>5</b>",
  };
  for (const char* depth : depths) {
    SCOPED_TRACE(depth);
    const std::string document =
        version3("surfaces", std::string("<surface_size><x>1</x><y>1</y></surface_size><surface_num>1</surface_num>") +
                                 "<surface><bscan><z>" + depth + "</z></bscan></surface>");
    // The expected depth comes from the same document by way of TinyXML-2, so "5<!-- c -->6" has
    // to give 5, as the text ends at the comment.
    const char* expected = tinyXml2Text(document, "surface/bscan/z");
    SurfacesDocument read;
    ASSERT_EQ(read.readVersion3(write("t.xml", document)), kReadOk);
    // An element in front, as in "<b/>5", means that the depth has no text. It then counts as
    // unknown and is not an error.
    EXPECT_EQ(read.depthAt(0, 0, 0), expected != nullptr ? std::atoi(expected) : -1);
  }
}

// ---------------------------------------------------------------------------
// Documents and outputs the program refuses

ProgramRun convertWithProgram(const std::string& folder, const std::string& input, const std::string& output) {
  // Quotes both paths for the shell, so that the tests can pass them as they are.
  return runStrativoUp(folder, "'" + input + "' '" + output + "'");
}

// An input that cannot be loaded keeps "Failed!" on standard output and
// gives the reason, with the line and column of a parse error, as one line
// on standard error. Documents that are not well-formed XML are refused
// even where a lenient parser would let them pass.
TEST_F(UpgradeTest, ProgramExplainsWhyTheInputCannotBeLoaded) {
  struct Case {
    const char* name;
    const char* input;  // nullptr: no file
    const char* reason;
  };
  // Columns count from 1. In the truncated case "<surfaces><version>3.0" takes 22 characters, so
  // the unfinished end tag starts at column 23. For the mismatched tag the column is that of the
  // name after "</".
  const Case cases[] = {
      {"malformed", "<surfaces>\n  <surface></surfaces>", ": line 2, column 14: mismatched tag"},
      {"truncated", "<?xml version=\"1.0\"?>\n<surfaces><version>3.0</vers", ": line 2, column 23: unclosed token"},
      {"empty", "", ": line 1, column 1: no element found"},
      {"garbage", "\x01\x02garbage", ": line 1, column 1: not well-formed (invalid token)"},
      {"missing", nullptr, ": No such file or directory"},
      {"an entity it does not declare", "<surfaces><version>&foo;</version></surfaces>",
       ": line 1, column 20: undefined entity"},
      {"entities of an internal subset", "<!DOCTYPE surfaces [<!ENTITY a \"aaaaaaaa\">]><surfaces>&a;&a;</surfaces>",
       ": line 1, column 20: a document type declaration with an internal subset is not read"},
      {"a processing instruction inside", "<surfaces><?php x?></surfaces>",
       ": line 1, column 11: processing instruction 'php' after the document's content began"},
      // Where TinyXML-2 would end the declaration and read "<markers/>" as an element.
      {"a '>' in a document type's identifier", "<!DOCTYPE surfaces SYSTEM \"a><markers/>\"><surfaces/>",
       ": line 1, column 41: a document type declaration with '>' inside it is not read"},
      // TinyXML-2 skips one byte order mark and takes a second for text.
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF<surfaces/>",
       ": line 1, column 4: not well-formed (invalid token)"},
  };
  const std::string input = path("in.xml");
  const std::string output = path("out.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(input.c_str());
    // A null input leaves the file absent, while an empty text writes a file of no bytes; the two
    // have different reasons.
    if (c.input != nullptr) write("in.xml", c.input);
    const ProgramRun run = convertWithProgram(folder_, input, output);
    // Any of these failures ends with status 1, before the conversion is announced on standard
    // output.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Opening (" + input + ")... Failed!\n\n");
    // The whole of standard error is compared, so no second message may accompany the reason.
    EXPECT_EQ(run.err, input + c.reason + "\n");
    EXPECT_FALSE(fileExists(output));
  }
}

// A run that loaded the input and then refused to convert: status 2,
// "Failed!" after the converting message, and one line on standard error
// that holds `reason`.
void expectRefused(const ProgramRun& run, const std::string& input, const std::string& output,
                   const std::string& reason) {
  // Status 2 sets this outcome apart from an input that could not be loaded, which ends with 1.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "Opening (" + input + ")... Done!\nConverting (" + output + ")... Failed!\n\n");
  // Counting line ends makes sure that the reason is one line, even where several things are wrong
  // with the document.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
}

// The depths are the document's data: one that is not a whole number in
// the range of int, or rows that do not fill the grid, refuse the document
// instead of being read as another number or shifted into other columns.
TEST_F(UpgradeTest, ProgramRefusesFlawedDepths) {
  // Surfaces on a 2 x 2 grid: `count` surfaces, the last holding `rows`.
  const auto surfaces = [](const std::string& rows, int count) {
    std::string body =
        "<surface_size><x>2</x><y>2</y></surface_size><surface_num>" + std::to_string(count) + "</surface_num>";
    // Starts at 1, so it adds count - 1 sound surfaces; the one under test is then always the
    // last, and its number appears in the message.
    for (int s = 1; s < count; ++s)
      body += "<surface><bscan><z>1</z><z>2</z></bscan><bscan><z>3</z><z>4</z></bscan></surface>";
    return version3("surfaces", body + "<surface>" + rows + "</surface>", "3.1.2");
  };
  const auto reference = [](const std::string& rows) {
    return version3("reference_surface",
                    "<surface_size><x>2</x><y>2</y></surface_size><surface>" + rows + "</surface>");
  };
  // Without a version the grid is not announced but taken from the rows, so this document tests
  // the depths of Strativo's own form.
  const auto strativo = [](const std::string& rows) {
    return version3("surfaces", "<surface><name>1</name>" + rows + "</surface>", "");
  };
  // A sound row of two depths, used to complete the grid around the flaw so that only one thing is
  // wrong in each case.
  const std::string row = "<bscan><z>7</z><z>8</z></bscan>";
  struct Case {
    const char* name;
    std::string document;
    const char* reason;
  };
  // The messages count surfaces from 1 but B-scans and A-scans from 0. The limits of int are
  // tested one step beyond at the lower end, with -2147483649.
  const Case cases[] = {
      {"NaN", surfaces("<bscan><z>5</z><z>NaN</z></bscan>" + row, 1),
       "surface 1, B-scan 0, A-scan 1: the depth \"NaN\" is not a whole number"},
      {"letters", surfaces(row + "<bscan><z>abc</z><z>6</z></bscan>", 1),
       "surface 1, B-scan 1, A-scan 0: the depth \"abc\" is not a whole number"},
      {"a fraction", surfaces(row + "<bscan><z>6</z><z>110.5</z></bscan>", 1),
       "surface 1, B-scan 1, A-scan 1: the depth \"110.5\" is not a whole number"},
      {"beyond int", surfaces("<bscan><z>99999999999999999999</z><z>6</z></bscan>" + row, 1),
       "surface 1, B-scan 0, A-scan 0: the depth \"99999999999999999999\" lies beyond the range of int"},
      {"below int", surfaces("<bscan><z>6</z><z>-2147483649</z></bscan>" + row, 1),
       "A-scan 1: the depth \"-2147483649\" lies beyond the range of int"},
      {"a row one depth short", surfaces("<bscan><z>5</z></bscan>" + row, 1),
       "surface 1, B-scan 0 holds 1 depths where surface_size gives 2 A-scans"},
      {"a row one depth long", surfaces(row + "<bscan><z>5</z><z>6</z><z>7</z></bscan>", 1),
       "surface 1, B-scan 1 holds 3 depths where surface_size gives 2 A-scans"},
      {"a B-scan missing", surfaces(row, 1), "surface 1 holds 1 B-scans of depths where surface_size gives 2"},
      {"a B-scan too many", surfaces(row + row + row, 1), "surface 1 holds 3 B-scans of depths"},
      {"in the second surface", surfaces(row + "<bscan><z>x</z><z>1</z></bscan>", 2),
       "surface 2, B-scan 1, A-scan 0: the depth \"x\""},
      {"in a reference surface", reference(row + "<bscan><z>1</z><z>1.5</z></bscan>"),
       "the surface, B-scan 1, A-scan 1: the depth \"1.5\" is not a whole number"},
      {"a reference surface's row short", reference(row + "<bscan><z>1</z></bscan>"),
       "the surface, B-scan 1 holds 1 depths where surface_size gives 2 A-scans"},
      {"in Strativo's own document", strativo(row + "<bscan><z>NaN</z><z>1</z></bscan>"),
       "surface 1, B-scan 1, A-scan 0: the depth \"NaN\" is not a whole number"},
  };
  const std::string input = path("in.xml");
  const std::string output = path("out.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("in.xml", c.document);
    const ProgramRun run = convertWithProgram(folder_, input, output);
    // The message starts with the input's path, since the fault lies in the document that was read
    // and not in the output.
    expectRefused(run, input, output, input + ": invalid ");
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // The refusal comes before the output is opened, so no partly written document is left.
    EXPECT_FALSE(fileExists(output));
  }
}

// Read as version 3, a version-4 document loses its depths and exchanges
// its sizes: one of any kind is refused before anything is written.
TEST_F(UpgradeTest, ProgramRefusesDocumentsOfVersion4OrLater) {
  const std::string input = path("in.xml");
  const std::string output = path("out.xml");
  // The first case uses a real output of the program, made here, so that the refusal also covers
  // converting a file twice by mistake.
  write("strativo.xml", strativoSurfacesFile());
  ASSERT_EQ(convertWithProgram(folder_, path("strativo.xml"), path("upgraded.xml")).status, 0);
  // A complete grid of one depth, so that nothing but the version can be the reason for refusing
  // the document.
  const std::string grid =
      "<surface_size><x>1</x><y>1</y></surface_size><surface_num>1</surface_num>"
      "<surface><bscan><z>3</z></bscan></surface>";
  struct Case {
    const char* name;
    std::string document;
    const char* version;
  };
  // "10.1" makes sure that versions are compared as numbers; compared as text it would sort before
  // "4" and pass.
  const Case cases[] = {
      {"StrativoUp's own output", readFile(path("upgraded.xml")), "4.0.0"},
      {"surfaces of version 4", version3("surfaces", grid, "4"), "4"},
      {"surfaces of version 10.1", version3("surfaces", grid, "10.1"), "10.1"},
      {"reference surface", version3("reference_surface", "<surface_size><x>1</x><y>1</y></surface_size>", "4.0.0"),
       "4.0.0"},
      {"grid centre", version3("grid_center", "<center><x>1</x><z>2</z></center>", "4.0.0"), "4.0.0"},
      {"markers", version3("markers", "<marker_num>0</marker_num>", "4.0.1"), "4.0.1"},
      {"splines", version3("splines", "<spline_num>0</spline_num>", "4.2"), "4.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("in.xml", c.document);
    std::remove(output.c_str());
    const ProgramRun run = convertWithProgram(folder_, input, output);
    expectRefused(run, input, output, input + ": invalid ");
    // The version is quoted as the file spells it, so "4" is not expanded to "4.0.0".
    EXPECT_NE(run.err.find(std::string("version ") + c.version + "; only documents before version 4.0.0 are converted"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fileExists(output));
  }
  // The highest version still accepted in this test has the number 3 * 10000 + 99 * 100 + 99 =
  // 39999, one below that of version 4.0.0.
  write("in.xml", version3("surfaces", grid, "3.99.99"));
  EXPECT_EQ(convertWithProgram(folder_, input, output).status, 0);
}

// The names in `folder`, sorted.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list.
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  // readdir returns names in no fixed order, so two lists can be compared only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

bool makeSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit the fixed array of the address with its end mark. A longer one gives false,
  // and the caller then leaves the case out.
  if (path.size() >= sizeof address.sun_path) return false;
  // The address was filled with zeros above, so the copied path is already terminated.
  std::copy(path.begin(), path.end(), address.sun_path);
  const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool made = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Closing the descriptor does not remove the name that bind created in the folder, and that name
  // is all the test needs.
  close(descriptor);
  return made;
}

// An output that is the input itself (by any spelling or link), or that
// exists and is not a regular file, is refused before anything is written:
// it stays what it was, and no file is left beside it.
TEST_F(UpgradeTest, ProgramRefusesOutputsItMustNotReplace) {
  const std::string document = version3("markers", "<marker_num>1</marker_num><marker><x>3</x></marker>");
  // Each case in a folder of its own, beside the program's captured output.
  const std::string work = path("case");
  // Captures by reference, as do the functions in the table, so `work` and `input` must stay alive
  // while the cases run.
  const auto at = [&](const std::string& name) { return work + "/" + name; };
  const std::string input = at("in.xml");
  struct Case {
    const char* name;
    std::function<std::string()> make;  // makes the output, returns its path ("": cannot)
    const char* reason;
  };
  // The functions only run inside the loop, after the folder has been made anew, so the names fifo
  // and link can be used by more than one case. Link targets are relative to the folder that holds
  // the link.
  const Case cases[] = {
      {"the input itself", [&] { return input; }, "is the input file itself"},
      {"the input by another spelling", [&] { return work + "/./in.xml"; }, "is the input file itself"},
      {"a hard link to the input",
       [&] { return link(input.c_str(), at("hard.xml").c_str()) == 0 ? at("hard.xml") : ""; },
       "is the input file itself"},
      {"a symbolic link to the input",
       [&] { return symlink("in.xml", at("soft.xml").c_str()) == 0 ? at("soft.xml") : ""; },
       "is the input file itself"},
      {"a FIFO", [&] { return mkfifo(at("fifo").c_str(), 0600) == 0 ? at("fifo") : ""; },
       "is a FIFO, not a regular file"},
      {"a directory", [&] { return mkdir(at("dir").c_str(), 0700) == 0 ? at("dir") : ""; },
       "is a directory, not a regular file"},
      {"a socket", [&] { return makeSocket(at("socket")) ? at("socket") : ""; }, "is a socket, not a regular file"},
      // Like /dev/null; making one needs the privilege to, else the case is left out.
      {"a device", [&] { return mknod(at("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 ? at("null") : ""; },
       "is a character device, not a regular file"},
      {"a symbolic link to a FIFO",
       [&] {
         // The FIFO has to exist first, so that the link leads to it and is told apart from a link
         // to nothing.
         const bool made = mkfifo(at("fifo").c_str(), 0600) == 0 && symlink("fifo", at("link").c_str()) == 0;
         return made ? at("link") : "";
       },
       "is a symbolic link to a FIFO, not to a regular file"},
      {"a symbolic link to nothing", [&] { return symlink("missing.xml", at("link").c_str()) == 0 ? at("link") : ""; },
       "is a symbolic link that leads to no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder of the case before is removed entirely, including any special files in it.
    std::system(("rm -rf '" + work + "'").c_str());
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    write("case/in.xml", document);
    const std::string output = c.make();
    // The environment may not allow this kind of file, which says nothing about the program, so
    // the case is passed over.
    if (output.empty()) continue;
    struct stat before;
    // lstat looks at the link itself and not at its target, so a link replaced by a regular file
    // would be noticed below.
    ASSERT_EQ(lstat(output.c_str(), &before), 0);
    // The entries are listed after the output was made and before the run, so the later comparison
    // shows any file the program adds or removes.
    const std::vector<std::string> entries = folderEntries(work);

    const ProgramRun run = convertWithProgram(folder_, input, output);
    expectRefused(run, input, output, output + ": " + c.reason + "; nothing is written");
    struct stat after;
    ASSERT_EQ(lstat(output.c_str(), &after), 0);
    // The same inode and mode mean that the entry was neither replaced nor changed in kind.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Where the output is the input under another name, this is the check that the data survived.
    EXPECT_EQ(readFile(input), document);
    EXPECT_EQ(folderEntries(work), entries);
  }
}

// A symbolic link to a regular file is written through: the file it leads
// to gets the document and the link stays as it was.
TEST_F(UpgradeTest, ProgramWritesThroughASymbolicLinkToARegularFile) {
  const std::string input = write("in.xml", version3("markers", "<marker_num>1</marker_num><marker><x>3</x></marker>"));
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
  write("elsewhere/old.xml", "old");
  // The target is given relative to the folder of the link, so the program must resolve it from
  // there and not from its own working folder.
  ASSERT_EQ(symlink("elsewhere/old.xml", path("out.xml").c_str()), 0);

  const ProgramRun run = convertWithProgram(folder_, input, path("out.xml"));
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat info;
  // Without following the link, this shows that out.xml is still a link after the run.
  ASSERT_EQ(lstat(path("out.xml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // readlink adds no end mark, so the array starts as zeros and one byte is held back from the
  // call.
  char target[64] = {};
  ASSERT_GT(readlink(path("out.xml").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "elsewhere/old.xml");
  XMLDocument xml;
  ASSERT_EQ(xml.LoadFile(path("elsewhere/old.xml").c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_STREQ(textAt(xml.FirstChildElement("markers"), "version"), "4.0.0");
  // The new document is alone in the target's folder, so any temporary file used for the writing
  // is gone.
  EXPECT_EQ(folderEntries(path("elsewhere")), std::vector<std::string>{"old.xml"});
}

// Converts `input` to `output` with files limited to `bytes` (see
// runUnderFileSizeLimit).
LimitedRun convertUnderFileSizeLimit(const std::string& folder, const std::string& input, const std::string& output,
                                     rlim_t bytes) {
  // The program is started from a list of arguments here, so the paths need no quotes, unlike in
  // runStrativoUp.
  return runUnderFileSizeLimit({std::string(STRATIVO_BIN_DIR) + "/StrativoUp", input, output}, bytes,
                               folder + "/stdout", folder + "/stderr");
}

// A write that fails part way leaves the earlier conversion byte for byte
// as it was, and no temporary file beside it.
TEST_F(UpgradeTest, ProgramKeepsTheEarlierOutputWhenItsWriteFails) {
  // A grid of 40 x 30 with 8 surfaces gives 9600 depths, enough to make the output many times
  // larger than the limit set below.
  const std::string input = write("in.xml", strativoSurfacesFile(40, 30, 8, {}));
  ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
  const std::string output = path("out/out.xml");
  // This first run has no limit and provides the earlier output that has to survive.
  ASSERT_EQ(convertWithProgram(folder_, input, output).status, 0);
  const std::string earlier = readFile(output);
  constexpr rlim_t kLimit = 4096;
  // Guards the test itself: if the document fitted under the limit, the second run would succeed
  // and prove nothing.
  ASSERT_GT(earlier.size(), 10 * kLimit);  // the document cannot be written under the limit

  const LimitedRun limited = convertUnderFileSizeLimit(folder_, input, output, kLimit);
  // Repacked so that the check shared with the other refusals can be used; a failed write is
  // reported in the same form.
  const ProgramRun run{limited.status, limited.out, limited.err};
  expectRefused(run, input, output, output + ": File too large");
  EXPECT_EQ(readFile(output), earlier);
  // The output has a folder of its own, so that the captured streams in `folder_` do not appear in
  // this list.
  EXPECT_EQ(folderEntries(path("out")), std::vector<std::string>{"out.xml"});
}

}  // namespace
