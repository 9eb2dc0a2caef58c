// StrativoReport: thickness and sectors on hand-made documents, the review
// flags on a generated volume and mutated copies of its surfaces, the page
// in a real browser, and bad inputs.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/sha256.h"
#include "report/colour_map.h"
#include "report/field_sectors.h"
#include "report/layer_document.h"
#include "report/layer_thickness.h"
#include "report/review_flags.h"
#include "report/volume_samples.h"
#include "surfacefile/surfaces_writer.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/slow_test.h"
#include "tools/surfaces_document.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = STRATIVO_BIN_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CommandResult {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out, err;
};

// A fresh folder for one test's files, removed afterwards, and the programs
// run inside it.
class ReportFolder : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "report_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // Runs a built program with `arguments`.
  CommandResult run(const std::string& program, const std::string& arguments) const {
    return runCommand(kBin + "/" + program + " " + arguments);
  }
  CommandResult runCommand(const std::string& command) const {
    const std::string out = path(".out"), err = path(".err");
    const int status = std::system((command + " >" + out + " 2>" + err).c_str());
    CommandResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(out);
    result.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return result;
  }

  fs::path folder_;
};

// Rows of a CSV file as maps from the header's names to the fields (no
// quoted commas in the tables read here).
std::vector<std::map<std::string, std::string>> readCsv(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> rows;
  auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
  };
  if (std::getline(in, line)) header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Hand-made documents.

// Depths of some surfaces on a grid, written as a version-3 document either
// in Strativo's form (no version, no voxel size, surfaces named 1, 2, ...)
// or in the general form (version 3.0, surface_size, surface_num, voxel size
// in um, surfaces named by type).
struct HandMade {
  int width, height;
  std::vector<std::string> names;              // type abbreviations, for the general form
  std::vector<std::vector<int>> depths;        // per surface, y * width + x
  std::vector<std::pair<int, int>> undefined;  // (x, y)
  int scanDepth = 0;                           // samples per A-scan in the general form's header; 0: none

  std::string version3(bool strativoForm, double vx = 0, double vy = 0, double vz = 0) const {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" ?>\n<surfaces>\n";
    if (!strativoForm) {
      xml << "<version>3.0</version><scan_characteristics>";
      if (scanDepth > 0) {
        xml << "<size><x>" << width << "</x><y>" << height << "</y><z>" << scanDepth << "</z></size>";
      }
      xml << "<voxel_size><unit>um</unit><x>" << vx << "</x><y>" << vy << "</y><z>" << vz
          << "</z></voxel_size></scan_characteristics>\n<surface_size><x>" << width << "</x><y>" << height
          << "</y></surface_size><surface_num>" << depths.size() << "</surface_num>\n";
    } else {
      xml << "<executable><name>ScanLoupe</name><version>08/05/2010</version></executable>\n";
    }
    for (size_t s = 0; s < depths.size(); ++s) {
      xml << "<surface><label>" << s + 1 << "</label>";
      if (strativoForm || !names[s].empty()) {
        xml << "<name>" << (strativoForm ? std::to_string(s + 1) : names[s]) << "</name>";  // "": no name
      }
      xml << "\n";
      for (int y = 0; y < height; ++y) {
        xml << "<bscan>";
        for (int x = 0; x < width; ++x) xml << "<z>" << depths[s][static_cast<size_t>(y) * width + x] << "</z>";
        xml << "</bscan>\n";
      }
      xml << "</surface>\n";
    }
    if (!undefined.empty()) {
      xml << "<undefined_region>";
      for (const auto& [x, y] : undefined) xml << "<ascan><x>" << x << "</x><y>" << y << "</y></ascan>";
      xml << "</undefined_region>\n";
    }
    xml << "</surfaces>\n";
    return xml.str();
  }
};

// The sector a column falls in, by the documented rules, for designing the
// hand-made thicknesses: centre (width / 2, height / 2), half-open rings of
// equal width from the disc to the edge, quadrants within 45 degrees of an
// axis, a diagonal going to the next quadrant in the order x+, y+, x-, y-.
struct DesignGeometry {
  int width, height;
  double vx, vy, disc, edge;
  double dx(int x) const { return (x - 0.5 * width) * vx; }
  double dy(int y) const { return (y - 0.5 * height) * vy; }
  double distance(int x, int y) const { return std::hypot(dx(x), dy(y)); }
  int ring(int x, int y) const {  // -1 disc, 3 beyond the edge
    const double r = distance(x, y);
    if (r < disc) return -1;
    if (r >= edge) return 3;
    return static_cast<int>((r - disc) / ((edge - disc) / 3));
  }
  int quadrant(int x, int y) const {  // 0 x+, 1 y+, 2 x-, 3 y-
    const double a = dx(x), b = dy(y);
    if (a > 0 && -a <= b && b < a) return 0;
    if (b > 0 && -b < a && a <= b) return 1;
    if (a < 0 && a < b && b <= -a) return 2;
    return 3;
  }
};

// A 40 x 30 grid of 20 x 25 x 2 um voxels with three surfaces: ILM at depth
// 100, then NFL-GCL-IPL 30, 35, 40 voxels thick in the inner, middle and
// outer ring (45 in the corners beyond the edge, 99 in the disc), then INL
// 10, 11, 12, 13 voxels in the quadrants x+, y+, x-, y- (50 in the disc).
// A block of columns is undefined (with absurd depths), and three columns
// lack the middle surface.
constexpr double kDisc = 75;  // um; the edge is 375 um (half of 30 rows of 25 um)
const DesignGeometry kDesign{40, 30, 20, 25, kDisc, 375};
const int kRingVoxels[] = {30, 35, 40, 45};
const int kQuadrantVoxels[] = {10, 11, 12, 13};

HandMade designedDocument() {
  HandMade d{kDesign.width, kDesign.height, {"ILM", "IPL-INL", "INL-OPL"}, {}, {}};
  d.depths.assign(3, std::vector<int>(static_cast<size_t>(d.width) * d.height));
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const size_t i = static_cast<size_t>(y) * d.width + x;
      const int ring = kDesign.ring(x, y);
      const int nfl = ring < 0 ? 99 : kRingVoxels[ring];
      const int inl = ring < 0 ? 50 : kQuadrantVoxels[kDesign.quadrant(x, y)];
      d.depths[0][i] = 100;
      d.depths[1][i] = 100 + nfl;
      d.depths[2][i] = 100 + nfl + inl;
    }
  }
  for (int y = 2; y < 6; ++y) {
    for (int x = 30; x < 34; ++x) {
      d.undefined.emplace_back(x, y);
      d.depths[2][static_cast<size_t>(y) * d.width + x] = 900;
    }
  }
  for (const int x : {2, 3, 4}) d.depths[1][static_cast<size_t>(15) * d.width + x] = -1;
  return d;
}

using Table = std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>>;

Table thicknessTable(const std::string& path) {
  Table table;
  for (const auto& row : readCsv(path)) table[{row.at("layer"), row.at("sector")}] = row;
  return table;
}

double field(const Table& table, const std::string& layer, const std::string& sector, const std::string& name) {
  return std::stod(table.at({layer, sector}).at(name));
}

class HandMadeReport : public ReportFolder {};

TEST_F(HandMadeReport, SectorMeansAreExactAndLeaveOutTheDiscUndefinedAndMissingColumns) {
  std::ofstream(path("doc.xml")) << designedDocument().version3(false, 20, 25, 2);
  const CommandResult r = run("StrativoReport", "--disc-radius 75 " + path("doc.xml") + " " + path("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Table t = thicknessTable(path("out/thickness.csv"));

  const char* rings[] = {"inner", "middle", "outer"};
  const char* quadrants[] = {"x+", "y+", "x-", "y-"};
  // Columns of each ring quadrant, counted on the grid by hand (the outer
  // x- quadrant without the three that lack the middle surface), and the
  // INL's mean and population standard deviation over each ring: 20, 22,
  // 24 and 26 um in those columns, e.g. inner (40 * 20 + 39 * 22 + 40 * 24
  // + 39 * 26) / 158 = 22.99 um, sd sqrt(84280 / 158 - 22.99^2) = 2.24 um.
  const int columnsIn[3][4] = {{40, 39, 40, 39}, {71, 68, 71, 68}, {99, 103, 97, 95}};
  const double inlMean[] = {22.99, 22.98, 22.95};
  const double inlSd[] = {2.24, 2.24, 2.22};
  for (int ring = 0; ring < 3; ++ring) {
    SCOPED_TRACE(rings[ring]);
    EXPECT_EQ(field(t, "NFL-GCL-IPL", rings[ring], "mean_um"), 2.0 * kRingVoxels[ring]);
    EXPECT_EQ(field(t, "NFL-GCL-IPL", rings[ring], "sd_um"), 0);
    double inlSum = 0, columns = 0;
    for (int q = 0; q < 4; ++q) {
      const std::string sector = std::string(rings[ring]) + " " + quadrants[q];
      EXPECT_EQ(field(t, "INL", sector, "mean_um"), 2.0 * kQuadrantVoxels[q]) << sector;
      EXPECT_EQ(field(t, "NFL-GCL-IPL", sector, "mean_um"), 2.0 * kRingVoxels[ring]) << sector;
      EXPECT_EQ(field(t, "INL", sector, "columns"), columnsIn[ring][q]) << sector;
      inlSum += field(t, "INL", sector, "columns") * 2.0 * kQuadrantVoxels[q];
      columns += field(t, "INL", sector, "columns");
    }
    EXPECT_EQ(field(t, "INL", rings[ring], "columns"), columns);
    EXPECT_NEAR(field(t, "INL", rings[ring], "mean_um"), inlSum / columns, 0.005);
    EXPECT_EQ(field(t, "INL", rings[ring], "mean_um"), inlMean[ring]);
    EXPECT_EQ(field(t, "INL", rings[ring], "sd_um"), inlSd[ring]);
    EXPECT_EQ(field(t, "INL", rings[ring], "min_um"), 20);
    EXPECT_EQ(field(t, "INL", rings[ring], "max_um"), 26);
  }
  // The whole area's NFL-GCL-IPL: 158, 278 and 394 columns of 60, 70 and
  // 80 um in the rings and 320 of 90 um in the corners, mean 89260 / 1150 =
  // 77.62 um; the population standard deviation is 10.06 um (10.07 divided
  // by n - 1). The total adds each column's INL and keeps the three columns
  // without the middle surface: 1153 columns, sd 10.34 um (10.35 by n - 1).
  EXPECT_EQ(field(t, "NFL-GCL-IPL", "all", "columns"), 1150);
  EXPECT_EQ(field(t, "NFL-GCL-IPL", "all", "mean_um"), 77.62);
  EXPECT_EQ(field(t, "NFL-GCL-IPL", "all", "sd_um"), 10.06);
  EXPECT_EQ(field(t, "total", "all", "columns"), 1153);
  EXPECT_EQ(field(t, "total", "all", "mean_um"), 100.64);
  EXPECT_EQ(field(t, "total", "all", "sd_um"), 10.34);
  // The whole area: the rings and the corners beyond the edge (45 voxels),
  // nothing of the disc (99) or the undefined block (900).
  double ringColumns = 0, ringSum = 0;
  for (int ring = 0; ring < 3; ++ring) {
    ringColumns += field(t, "NFL-GCL-IPL", rings[ring], "columns");
    ringSum += field(t, "NFL-GCL-IPL", rings[ring], "columns") * 2.0 * kRingVoxels[ring];
  }
  const double all = field(t, "NFL-GCL-IPL", "all", "columns");
  EXPECT_GT(all, ringColumns);
  EXPECT_NEAR(field(t, "NFL-GCL-IPL", "all", "mean_um"), (ringSum + (all - ringColumns) * 90) / all, 0.005);
  EXPECT_EQ(field(t, "NFL-GCL-IPL", "all", "max_um"), 90);
  EXPECT_LE(field(t, "total", "all", "max_um"), 2.0 * (45 + 13));

  // Columns: every one outside the disc and the undefined block for the
  // total; three fewer where the middle surface has no depth.
  size_t outsideDisc = 0;
  for (int y = 0; y < kDesign.height; ++y)
    for (int x = 0; x < kDesign.width; ++x) outsideDisc += kDesign.ring(x, y) >= 0;
  EXPECT_EQ(field(t, "total", "all", "columns"), outsideDisc - 16);
  EXPECT_EQ(field(t, "INL", "all", "columns"), outsideDisc - 16 - 3);
}

// The profile: bins of 50 um from the disc (75 um) out to the edge (375
// um) in each quadrant. The NFL-GCL-IPL is 60, 70 and 80 um in the rings
// (75-175, 175-275, 275-375 um), so the bins of 150-200 and 250-300 um
// straddle two rings; the INL holds its quadrant's thickness throughout.
// Columns counted on the grid by hand; the corners beyond the edge, the
// three columns without the middle surface (x-, 360 um) and the undefined
// block's columns (x+ and y-, 320 um and beyond) are in no bin.
TEST_F(HandMadeReport, ProfileBinsHoldTheDesignedThickness) {
  std::ofstream(path("doc.xml")) << designedDocument().version3(false, 20, 25, 2);
  const CommandResult r = run("StrativoReport", "--disc-radius 75 " + path("doc.xml") + " " + path("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  struct Bin {
    const char* direction;
    const char* from;
    const char* to;
    int columns;
    const char* nflMean;
  };
  const Bin expected[] = {
      {"x+", "75.00", "100.00", 7, "60.00"},   {"x+", "100.00", "150.00", 22, "60.00"},
      {"x+", "150.00", "200.00", 24, "65.42"}, {"x+", "200.00", "250.00", 35, "70.00"},
      {"x+", "250.00", "300.00", 45, "74.89"}, {"x+", "300.00", "350.00", 53, "80.00"},
      {"x+", "350.00", "375.00", 24, "80.00"}, {"y+", "75.00", "100.00", 7, "60.00"},
      {"y+", "100.00", "150.00", 19, "60.00"}, {"y+", "150.00", "200.00", 26, "65.00"},
      {"y+", "200.00", "250.00", 36, "70.00"}, {"y+", "250.00", "300.00", 41, "75.37"},
      {"y+", "300.00", "350.00", 54, "80.00"}, {"y+", "350.00", "375.00", 27, "80.00"},
      {"x-", "75.00", "100.00", 7, "60.00"},   {"x-", "100.00", "150.00", 22, "60.00"},
      {"x-", "150.00", "200.00", 24, "65.42"}, {"x-", "200.00", "250.00", 35, "70.00"},
      {"x-", "250.00", "300.00", 45, "74.89"}, {"x-", "300.00", "350.00", 51, "80.00"},
      {"x-", "350.00", "375.00", 24, "80.00"}, {"y-", "75.00", "100.00", 7, "60.00"},
      {"y-", "100.00", "150.00", 19, "60.00"}, {"y-", "150.00", "200.00", 26, "65.00"},
      {"y-", "200.00", "250.00", 36, "70.00"}, {"y-", "250.00", "300.00", 41, "75.37"},
      {"y-", "300.00", "350.00", 50, "80.00"}, {"y-", "350.00", "375.00", 23, "80.00"},
  };
  const std::map<std::string, std::string> inlMean = {
      {"x+", "20.00"}, {"y+", "22.00"}, {"x-", "24.00"}, {"y-", "26.00"}};
  std::vector<std::string> nfl, inl;
  for (const auto& row : readCsv(path("out/profile.csv"))) {
    const std::string bin = row.at("direction") + " " + row.at("from_um") + "-" + row.at("to_um") + ": " +
                            row.at("columns") + " columns, " + row.at("mean_um") + " um";
    if (row.at("layer") == "NFL-GCL-IPL") nfl.push_back(bin);
    if (row.at("layer") == "INL") inl.push_back(bin);
  }
  std::vector<std::string> expectedNfl, expectedInl;
  for (const Bin& b : expected) {
    const std::string bin =
        std::string(b.direction) + " " + b.from + "-" + b.to + ": " + std::to_string(b.columns) + " columns, ";
    expectedNfl.push_back(bin + b.nflMean + " um");
    expectedInl.push_back(bin + inlMean.at(b.direction) + " um");
  }
  EXPECT_EQ(nfl, expectedNfl);
  EXPECT_EQ(inl, expectedInl);
}

// A sector without columns gets NA for every figure. With columns 200 um
// apart along x, the nearest columns beside the centre lie 200 um away,
// beyond the inner ring (75-175 um): its x+ and x- quadrants are empty.
TEST_F(HandMadeReport, ASectorWithoutColumnsGetsNA) {
  std::ofstream(path("doc.xml")) << designedDocument().version3(false, 20, 25, 2);
  const CommandResult r =
      run("StrativoReport", "--name eye --voxel-size 200 25 2 --disc-radius 75 " + path("doc.xml") + " " + path("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> empty;
  for (const auto& row : readCsv(path("out/thickness.csv"))) {
    if (row.at("columns") != "0") continue;
    empty.insert(row.at("layer") + ", " + row.at("sector"));
    for (const char* figure : {"mean_um", "sd_um", "min_um", "max_um"}) {
      EXPECT_EQ(row.at(figure), "NA") << row.at("layer") << ", " << row.at("sector") << ": " << figure;
    }
  }
  std::set<std::string> expected;
  for (const char* layer : {"NFL-GCL-IPL", "INL", "total"}) {
    for (const char* sector : {"inner x+", "inner x-"}) expected.insert(std::string(layer) + ", " + sector);
  }
  EXPECT_EQ(empty, expected);
}

TEST_F(HandMadeReport, VersionThreeAndItsUpgradeToVersionFourGiveTheSameTables) {
  std::ofstream(path("v3.xml")) << designedDocument().version3(false, 20, 25, 2);
  ASSERT_EQ(run("StrativoUp", path("v3.xml") + " " + path("v4.xml")).status, 0);
  for (const char* version : {"v3", "v4"}) {
    const CommandResult r = run("StrativoReport", std::string("--name eye --disc-radius 75 ") +
                                                      path(std::string(version) + ".xml") + " " + path(version));
    ASSERT_EQ(r.status, 0) << version << ": " << r.err;
  }
  for (const char* table : {"thickness.csv", "profile.csv", "qc.csv"}) {
    const std::string v3 = readFile(path(std::string("v3/") + table));
    EXPECT_GT(v3.size(), 100u) << table;
    EXPECT_EQ(v3, readFile(path(std::string("v4/") + table))) << table;
  }
}

TEST_F(HandMadeReport, StrativosOwnDocumentsGetTheUpgradesVoxelSizeAndSurfaceTypes) {
  // Eight surfaces 10 voxels apart.
  HandMade d{40, 30, {}, {}, {}};
  for (int s = 0; s < 8; ++s) d.depths.emplace_back(40 * 30, 100 + 10 * s);
  std::ofstream(path("strativo.xml")) << d.version3(true);
  LayerDocument document;
  std::string error;
  ASSERT_TRUE(readLayerDocument(path("strativo.xml"), &document, &error)) << error;
  EXPECT_EQ(document.formVersion, 3);
  EXPECT_TRUE(document.strativoDefaults);
  EXPECT_EQ(document.voxelSize.x, 3.5);
  EXPECT_EQ(document.voxelSize.y, 3.5);
  EXPECT_EQ(document.voxelSize.z, 1.53);
  std::vector<std::string> names;
  for (const DocumentSurface& s : document.surfaces) names.push_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"ILM", "IPL-INL", "INL-OPL", "OPL-HFL", "BMEIS", "IS/OSJ", "IB_RPE", "OB_RPE"}));

  // The layers are named after them; the maps and the table use the names.
  const CommandResult r = run("StrativoReport", "--disc-radius 20 " + path("strativo.xml") + " " + path("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> layers;
  for (const auto& row : readCsv(path("out/thickness.csv"))) layers.insert(row.at("layer"));
  EXPECT_EQ(layers, (std::set<std::string>{"NFL-GCL-IPL", "INL", "OPL", "ONL", "IS", "OS", "RPE", "total"}));
  for (const char* map : {"map_NFL-GCL-IPL.png", "map_ONL.png", "map_total.png"}) {
    EXPECT_TRUE(fs::exists(path(std::string("out/") + map))) << map;
  }
  const Table t = thicknessTable(path("out/thickness.csv"));
  EXPECT_EQ(field(t, "RPE", "all", "mean_um"), 15.3);
  EXPECT_EQ(field(t, "total", "all", "mean_um"), 107.1);
}

TEST(FieldSectorsOf400Grid, RingsAndQuadrantsFollowTheDocumentedRules) {
  LayerDocument grid;
  grid.width = grid.height = 400;
  grid.undefined.assign(400 * 400, 0);
  const FieldSectors field(grid, kStrativoVoxelSize, 250);
  EXPECT_DOUBLE_EQ(field.edgeRadius(), 700);
  EXPECT_DOUBLE_EQ(field.ringRadius(1), 400);
  EXPECT_DOUBLE_EQ(field.ringRadius(2), 550);
  struct Case {
    int dx, dy;
    int ring;
    Quadrant quadrant;
  };
  // Offsets from the centre column (200, 200), in columns of 3.5 um.
  const Case cases[] = {
      {0, 71, -1, Quadrant::YPlus},     // 248.5 um: inside the disc
      {72, 0, 0, Quadrant::XPlus},      // 252 um
      {0, -115, 1, Quadrant::YMinus},   // 402.5 um
      {-199, 0, 2, Quadrant::XMinus},   // 696.5 um
      {199, 199, -1, Quadrant::YPlus},  // a corner beyond the edge; a diagonal goes to y+
      {-80, 80, 0, Quadrant::XMinus},   // diagonal between y+ and x-
      {-80, -80, 0, Quadrant::YMinus},  // between x- and y-
      {80, -80, 0, Quadrant::XPlus},    // between y- and x+
      {80, 79, 0, Quadrant::XPlus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
    EXPECT_EQ(field.ring(200 + c.dx, 200 + c.dy), c.ring);
    EXPECT_EQ(field.quadrant(200 + c.dx, 200 + c.dy), c.quadrant);
  }
}

TEST(ColourMap, LightnessRisesEvenlyFromEndToEnd) {
  // CIE L* of an sRGB colour: the standard transfer curve, then luminance.
  auto lightness = [](Rgb c) {
    auto linear = [](unsigned char v) {
      const double e = v / 255.0;
      return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
    };
    const double y = 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    return y > 216.0 / 24389 ? 116 * std::cbrt(y) - 16 : y * 24389.0 / 27;
  };
  constexpr int kSteps = 16;
  std::vector<double> l;
  for (int i = 0; i <= kSteps; ++i) l.push_back(lightness(colourMapAt(static_cast<double>(i) / kSteps)));
  EXPECT_LT(l.front(), 30);
  EXPECT_GT(l.back(), 85);
  const double mean = (l.back() - l.front()) / kSteps;
  for (int i = 1; i <= kSteps; ++i) {
    EXPECT_GT(l[i] - l[i - 1], 0.6 * mean) << i;
    EXPECT_LT(l[i] - l[i - 1], 1.4 * mean) << i;
  }
}

// ---------------------------------------------------------------------------
// A generated volume: 128 x 64 x 512, seed 7, as scripts/run_sample.sh makes
// it, with its truth and (for the slow test) Strativo's run. Made once and
// kept in the build folder, each beside a key of what made it: the bytes of
// the program, its arguments and the bytes of the files it read. A rebuilt
// program, other arguments or another volume make it again; a lock keeps
// parallel tests from making it twice.

const std::string kSampleVoxel = "--voxel-size 10.9375 21.875 1.53";  // 1.4 mm over 128 x 64 columns

// The 64-bit FNV-1a hash of `bytes`, continuing from `hash`.
uint64_t fnv1a(const std::string& bytes, uint64_t hash = 0xcbf29ce484222325) {
  for (const unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3;
  return hash;
}

class GeneratedSample {
public:
  static const GeneratedSample& get() {
    static GeneratedSample sample;
    return sample;
  }
  std::string volume() const { return folder_ + "/sample.OCT"; }
  std::string truth() const { return folder_ + "/sample_truth.xml"; }
  // Strativo's surfaces of the volume (about a minute the first time).
  std::string strativoRun() const {
    const std::string result = folder_ + "/sample_surfaces.xml";
    makeOnce({result}, "Strativo",
             volume() + " " + result + ".part >/dev/null 2>&1 && mv " + result + ".part " + result, {volume()});
    return result;
  }

private:
  GeneratedSample() : folder_(REPORT_FIXTURE_DIR) {
    fs::create_directories(folder_);
    makeOnce({truth(), volume()}, "strativo_synth",
             "--size 128 64 512 --seed 7 --preset normal --out " + volume() + ".part --truth " + truth() +
                 ".part >/dev/null && mv " + volume() + ".part " + volume() + " && mv " + truth() + ".part " + truth(),
             {});
  }
  // Runs `program` with `arguments` unless every one of `products` is there
  // and the key kept beside the first is that of this program, these
  // arguments and these `inputs`.
  void makeOnce(const std::vector<std::string>& products, const std::string& program, const std::string& arguments,
                const std::vector<std::string>& inputs) const {
    const int lock = ::open((folder_ + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
    ::flock(lock, LOCK_EX);
    const std::string binary = kBin + "/" + program;
    uint64_t hash = fnv1a(arguments, fnv1a(readFile(binary)));
    for (const std::string& input : inputs) hash = fnv1a(readFile(input), hash);
    const std::string key = std::to_string(hash) + "\n";
    const std::string keyFile = products.front() + ".key";
    const bool made = std::all_of(products.begin(), products.end(), [](const std::string& p) { return fs::exists(p); });
    if (!made || readFile(keyFile) != key) {
      fs::remove(keyFile);
      const int status = std::system((binary + " " + arguments).c_str());
      EXPECT_EQ(status, 0) << program << " " << arguments;
      if (status == 0) std::ofstream(keyFile) << key;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }
  std::string folder_;
};

std::set<std::string> flaggedChecks(const std::string& qcPath) {
  std::set<std::string> flagged;
  for (const auto& row : readCsv(qcPath)) {
    if (row.at("flagged") == "yes") flagged.insert(row.at("check"));
  }
  return flagged;
}

// A surfaces document changed one way; `expected` the checks it must flag.
struct Mutation {
  const char* name;
  std::function<void(SurfacesDocument&)> change;
  std::set<std::string> expected;
};

void shiftOverPatch(SurfacesDocument& d, int label, int shift, int x0, int x1, int y0, int y1) {
  for (auto& [l, surface] : d.surfaces) {
    if (l != label) continue;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) surface[y][x] += shift;
  }
}

const Mutation kMutations[] = {
    {"Unchanged", [](SurfacesDocument&) {}, {}},
    // OPL-HFL 15 voxels (23 um) deeper over a third of the field: the OPL
    // too thick there, the surface jumps at the patch's edge and leaves its
    // edge over the patch.
    {"OplHflShiftedOverAThird",
     [](SurfacesDocument& d) { shiftOverPatch(d, 4, 15, 0, 128, 0, 22); },
     {"too thick: OPL", "jumps: OPL-HFL", "off edge: OPL-HFL"}},
    // The same over a tenth: too small an area to call the surface off its
    // edge, large enough for a layer that is too thick.
    {"OplHflShiftedOverATenth",
     [](SurfacesDocument& d) { shiftOverPatch(d, 4, 15, 84, 128, 4, 20); },
     {"too thick: OPL", "jumps: OPL-HFL"}},
    // IPL-INL and INL-OPL swapped: out of order everywhere, the INL
    // negative, the OPL as thick as INL and OPL together.
    {"IplInlAndInlOplSwapped",
     [](SurfacesDocument& d) { std::swap(d.surfaces[1].second, d.surfaces[2].second); },
     {"surface order", "too thin: INL", "too thick: OPL"}},
};

// Every surface of a document moved by `shift` voxels over B-scans y0 to y1 - 1.
void shiftEverySurface(SurfacesDocument& d, int shift, int y0, int y1) {
  for (int label = 1; label <= 8; ++label) shiftOverPatch(d, label, shift, 0, 128, y0, y1);
}

// `check` of every layer, or of every surface.
std::set<std::string> ofEveryLayer(const std::string& check) {
  std::set<std::string> checks;
  for (const char* layer : {"NFL-GCL-IPL", "INL", "OPL", "ONL", "IS", "OS", "RPE", "total"}) {
    checks.insert(check + layer);
  }
  return checks;
}
std::set<std::string> ofEverySurface(const std::string& check) {
  std::set<std::string> checks;
  for (const char* surface : {"ILM", "IPL-INL", "INL-OPL", "OPL-HFL", "BMEIS", "IS/OSJ", "IB_RPE", "OB_RPE"}) {
    checks.insert(check + surface);
  }
  return checks;
}

// The checks that need the volume, just under and just over their
// thresholds, on the truth (Strativo's surfaces lie a voxel or so off the
// truth's here and there, which moves these shares by a few points: its
// run is not held to them). Every surface 6 voxels (9 um) shallower, off its
// edge without a jump, over the first 13 B-scans leaves 20.6-23.2% of the
// columns off their edges, over 16 B-scans 25.7-28.5% (threshold 25%).
// IB_RPE and OB_RPE 4 voxels (6 um) deeper, so that the choroid's lower
// edge lies less than 28 um below IB_RPE, over the first 34 B-scans
// brings 49.2% of the columns that close, over 36 B-scans 51.1%
// (threshold 50%); both surfaces leave their edges there as well.
const Mutation kEdgeThresholdMutations[] = {
    {"EverySurfaceShallowerOver13BScans", [](SurfacesDocument& d) { shiftEverySurface(d, -6, 0, 13); }, {}},
    {"EverySurfaceShallowerOver16BScans", [](SurfacesDocument& d) { shiftEverySurface(d, -6, 0, 16); },
     ofEverySurface("off edge: ")},
    {"PigmentEpitheliumDeeperOver34BScans",
     [](SurfacesDocument& d) {
       shiftOverPatch(d, 7, 4, 0, 128, 0, 34);
       shiftOverPatch(d, 8, 4, 0, 128, 0, 34);
     },
     {"off edge: IB_RPE", "off edge: OB_RPE"}},
    {"PigmentEpitheliumDeeperOver36BScans",
     [](SurfacesDocument& d) {
       shiftOverPatch(d, 7, 4, 0, 128, 0, 36);
       shiftOverPatch(d, 8, 4, 0, 128, 0, 36);
     },
     {"off edge: IB_RPE", "off edge: OB_RPE", "choroid edge"}},
};

class ReviewFlags : public ReportFolder {
protected:
  // Reports `document` changed by `mutation` with the volume, and checks
  // the flags.
  void expectFlags(const std::string& document, const Mutation& mutation) {
    SCOPED_TRACE(mutation.name);
    SurfacesDocument d;
    std::string error;
    ASSERT_TRUE(readSurfacesDocument(document, &d, &error)) << error;
    mutation.change(d);
    SurfaceList list;
    for (const auto& entry : d.surfaces) list.push_back(entry.second);
    ASSERT_TRUE(saveSurfacesDocument(list, path("mutated.xml")));
    const CommandResult r = run("StrativoReport", kSampleVoxel + " --volume " + GeneratedSample::get().volume() + " " +
                                                      path("mutated.xml") + " " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flaggedChecks(path("out/qc.csv")), mutation.expected);
  }
};

TEST_F(ReviewFlags, TruthAndMutatedCopiesRaiseTheRightFlags) {
  for (const Mutation& m : kMutations) expectFlags(GeneratedSample::get().truth(), m);
  for (const Mutation& m : kEdgeThresholdMutations) expectFlags(GeneratedSample::get().truth(), m);
}

// The choroid's lower edge closer to IB_RPE than the outer band's search
// expects: generated retinas of the sample's size whose choroid is drawn
// thinner, reported with their truth, raise that flag alone.
TEST_F(ReviewFlags, AThinChoroidIsFlaggedOnItsOwn) {
  struct Case {
    const char* name;
    double choroidMicrons;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"usual choroid", 17, {}},
      {"choroid of 12 um", 12, {"choroid edge"}},
      {"choroid of 8 um", 8, {"choroid edge"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = path("thin.OCT"), truth = path("thin.xml");
    const CommandResult made =
        run("strativo_synth", "--size 128 64 512 --seed 7 --choroid-um " + std::to_string(c.choroidMicrons) +
                                  " --out " + volume + " --truth " + truth);
    ASSERT_EQ(made.status, 0) << made.err;
    const CommandResult r =
        run("StrativoReport", kSampleVoxel + " --volume " + volume + " " + truth + " " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flaggedChecks(path("out/qc.csv")), c.expected);
  }
}

// The same thin choroids in documents the adaptive band made (a run
// record naming them): that band follows such a choroid, so the check
// keeps its row and value but raises no flag, and says why.
TEST_F(ReviewFlags, AThinChoroidIsNoFlagWhereTheAdaptiveBandMadeTheDocument) {
  const std::string volume = path("thin.OCT"), truth = path("thin.xml");
  const CommandResult made =
      run("strativo_synth", "--size 128 64 512 --seed 7 --choroid-um 8 --out " + volume + " --truth " + truth);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bytes = readFile(truth);
  std::ofstream(truth + ".run.json") << R"({"options": {"outer_band": "adaptive"}, "document": {"name": "thin.xml", )"
                                     << R"("bytes": )" << bytes.size() << R"(, "sha256": ")" << sha256Hex(bytes)
                                     << "\"}}";
  const CommandResult r = run("StrativoReport", kSampleVoxel + " --volume " + volume + " " + truth + " " + path("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flaggedChecks(path("out/qc.csv")), std::set<std::string>{});
  bool seen = false;
  for (const auto& row : readCsv(path("out/qc.csv"))) {
    if (row.at("check") != "choroid edge") continue;
    seen = true;
    EXPECT_GT(std::stod(row.at("value")), std::stod(row.at("threshold")));
    EXPECT_NE(row.at("reason").find("(the adaptive band that made this document follows such a choroid)"),
              std::string::npos);
  }
  EXPECT_TRUE(seen);
}

// Slow: runs Strativo on a noisy scan (a few seconds, a minute under the
// sanitizers). Its faint IPL-INL edge lies under the noise in a quarter of
// the columns where the run, like the truth within a voxel, puts it: that
// is no reason to review the run, whose surfaces are as good as on a clean
// scan; a surface two voxels off that edge still is.
SLOW_TEST_F(ReviewFlags, ANoisyScansFaintEdgesAreNoFlagUnlessTheSurfaceLeavesThem) {
  const std::string volume = path("noisy.OCT"), truth = path("noisy.xml"), segmented = path("segmented.xml");
  ASSERT_EQ(
      run("strativo_synth", "--size 128 128 512 --seed 7 --preset noisy --out " + volume + " --truth " + truth).status,
      0);
  ASSERT_EQ(run("Strativo", volume + " " + segmented).status, 0);
  const std::string voxel = "--voxel-size 10.9375 10.9375 1.53";  // 1.4 mm over 128 x 128 columns
  ASSERT_EQ(run("StrativoReport", voxel + " --volume " + volume + " " + segmented + " " + path("out")).status, 0);
  EXPECT_EQ(flaggedChecks(path("out/qc.csv")), std::set<std::string>{});

  SurfacesDocument moved;
  std::string error;
  ASSERT_TRUE(readSurfacesDocument(truth, &moved, &error)) << error;
  shiftOverPatch(moved, 2, 2, 0, 128, 0, 128);
  SurfaceList list;
  for (const auto& entry : moved.surfaces) list.push_back(entry.second);
  ASSERT_TRUE(saveSurfacesDocument(list, path("moved.xml")));
  ASSERT_EQ(run("StrativoReport", voxel + " --volume " + volume + " " + path("moved.xml") + " " + path("out")).status,
            0);
  EXPECT_EQ(flaggedChecks(path("out/qc.csv")), std::set<std::string>{"off edge: IPL-INL"});
}

// Slow: runs Strativo on the volume once (about a minute).
SLOW_TEST_F(ReviewFlags, StrativosOwnRunAndMutatedCopiesRaiseTheRightFlags) {
  for (const Mutation& m : kMutations) expectFlags(GeneratedSample::get().strativoRun(), m);
}

// ---------------------------------------------------------------------------
// The checks on the surfaces alone, just under and just over their
// thresholds, on a hand-made document.
//
// Strativo's eight surfaces on 119 x 17 columns of 10 x 10 x 1 um (depths
// in um), reported with a disc of 1 um, which holds no column (the centre
// lies between columns): 2000 valid columns, of which 1% is 20, 5% is 100
// and 25% is 500, and 3842 pairs of neighbours, of which 0.05% is 1.9. From
// the ILM at 100 um the layers are 60, 30, 15, 50, 15 and 20 um thick, and
// the RPE 10 to 14 um by B-scan: 355 columns each at 10, 11 and 12 um, 462
// at 13, 473 at 14. Undefined columns fence off an island of 10 x 10
// columns in one corner and a single column in another, so that layers
// changed there move no surface between neighbours: the island holds 5% of
// the columns, the island and the single column one more.

constexpr int kFlagsWidth = 119, kFlagsHeight = 17;
constexpr int kBmeis = 4, kIsOsj = 5, kIbRpe = 6, kObRpe = 7;  // surfaces, from 0

// Thickness of NFL-GCL-IPL, INL, OPL, ONL, IS, OS and RPE, um.
using LayerMicrons = std::array<int, 7>;

LayerMicrons usualLayers(int y) { return {60, 30, 15, 50, 15, 20, 10 + (y + 3) % 5}; }

bool fencesOff(int x, int y) {
  return (x == 10 && y <= 10) || (y == 10 && x < 10) || (x == 117 && y == 0) || (x == 118 && y == 1);
}
constexpr int kSingleX = 118, kSingleY = 0;

int& depthAt(HandMade& d, int surface, int x, int y) { return d.depths[surface][static_cast<size_t>(y) * d.width + x]; }

// The layers of column (x, y), from the ILM at 100 um down.
void setLayers(HandMade& d, int x, int y, const LayerMicrons& layers) {
  int z = depthAt(d, 0, x, y) = 100;
  for (size_t l = 0; l < layers.size(); ++l) depthAt(d, static_cast<int>(l) + 1, x, y) = z += layers[l];
}

HandMade flagsDocument() {
  HandMade d{kFlagsWidth,
             kFlagsHeight,
             {"ILM", "IPL-INL", "INL-OPL", "OPL-HFL", "BMEIS", "IS/OSJ", "IB_RPE", "OB_RPE"},
             {},
             {}};
  d.depths.assign(8, std::vector<int>(static_cast<size_t>(d.width) * d.height));
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      setLayers(d, x, y, usualLayers(y));
      if (fencesOff(x, y)) d.undefined.emplace_back(x, y);
    }
  }
  return d;
}

// The island's layers (100 columns), and the single column's with `single`.
std::function<void(HandMade&)> islandOf(LayerMicrons layers, bool single) {
  return [layers, single](HandMade& d) {
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) setLayers(d, x, y, layers);
    if (single) setLayers(d, kSingleX, kSingleY, layers);
  };
}

// IS/OSJ at (60, 14) `above` um above BMEIS.
std::function<void(HandMade&)> isOsjAboveBmeis(int above) {
  return [above](HandMade& d) { depthAt(d, kIsOsj, 60, 14) = depthAt(d, kBmeis, 60, 14) - above; };
}

// `count` columns along B-scan 14 each without the depth of one surface,
// every surface in turn.
std::function<void(HandMade&)> depthsMissing(int count) {
  return [count](HandMade& d) {
    for (int i = 0; i < count; ++i) depthAt(d, i % 8, 20 + i, 14) = -1;
  };
}

// Every surface 20 um deeper from A-scan 60 on, which is no jump, and 21 um
// in the first `bscans` B-scans: that many pairs per surface jump.
std::function<void(HandMade&)> everySurfaceStepped(int bscans) {
  return [bscans](HandMade& d) {
    for (int s = 0; s < 8; ++s)
      for (int y = 0; y < d.height; ++y)
        for (int x = 60; x < d.width; ++x) depthAt(d, s, x, y) += y < bscans ? 21 : 20;
  };
}

// `surface` moved down in the first `count` valid columns, B-scan by
// B-scan, of an RPE of 12 um or more, to `separation` um above OB_RPE: the
// thin end of the separation's range (the RPE's 10 um, or IS/OSJ's 30 um),
// whose share then exceeds that one voxel inside it (355 columns each) by
// count / 2000.
std::function<void(HandMade&)> piledAtThinEnd(int surface, int separation, int count) {
  return [surface, separation, count](HandMade& d) {
    int moved = 0;
    for (int y = 0; y < d.height && moved < count; ++y) {
      for (int x = 0; x < d.width && moved < count; ++x) {
        if (fencesOff(x, y) || usualLayers(y)[6] < 12) continue;
        depthAt(d, surface, x, y) = depthAt(d, kObRpe, x, y) - separation;
        ++moved;
      }
    }
  };
}

// A hand-made document changed one way; `expected` the checks it must flag.
struct HandMadeMutation {
  const char* name;
  std::function<void(HandMade&)> change;
  std::set<std::string> expected;
};

const LayerMicrons kLeast = {30, 12, 5, 10, 4, 5, 4};  // their sum, 70 um, is a thin retina
const LayerMicrons kBelowLeast = {29, 11, 4, 9, 3, 4, 3};
const LayerMicrons kMost = {120, 55, 35, 110, 30, 45, 30};  // their sum, 425 um, is a thick retina
const LayerMicrons kBeyondMost = {121, 56, 36, 111, 31, 46, 31};

const HandMadeMutation kThresholdMutations[] = {
    {"Unchanged", [](HandMade&) {}, {}},
    // Surface order: flagged above 0% of the columns.
    {"IsOsjOnBmeisInOneColumn", isOsjAboveBmeis(0), {}},
    {"IsOsjAboveBmeisInOneColumn", isOsjAboveBmeis(1), {"surface order"}},
    // Missing depths: above 1%.
    {"DepthsMissingIn20Columns", depthsMissing(20), {}},
    {"DepthsMissingIn21Columns", depthsMissing(21), {"missing depths"}},
    // Plausible thickness: beyond each layer's range in more than 5%.
    {"EveryLayerAtItsLeastIn101Columns", islandOf(kLeast, true), {"too thin: total"}},
    {"EveryLayerBelowItsLeastIn100Columns", islandOf(kBelowLeast, false), {}},
    {"EveryLayerBelowItsLeastIn101Columns", islandOf(kBelowLeast, true), ofEveryLayer("too thin: ")},
    {"RetinaAtItsLeastIn101Columns", islandOf({30, 15, 8, 20, 8, 10, 9}, true), {}},
    {"RetinaBelowItsLeastIn101Columns", islandOf({30, 15, 8, 20, 8, 10, 8}, true), {"too thin: total"}},
    {"EveryLayerAtItsMostIn101Columns", islandOf(kMost, true), {"too thick: total"}},
    {"EveryLayerBeyondItsMostIn100Columns", islandOf(kBeyondMost, false), {}},
    {"EveryLayerBeyondItsMostIn101Columns", islandOf(kBeyondMost, true), ofEveryLayer("too thick: ")},
    {"RetinaAtItsMostIn101Columns", islandOf({110, 50, 30, 100, 20, 25, 15}, true), {}},
    {"RetinaBeyondItsMostIn101Columns", islandOf({110, 50, 30, 100, 20, 25, 16}, true), {"too thick: total"}},
    // Jumps: moves of more than 20 um in more than 0.05% of the pairs.
    {"EverySurfaceJumpsOnce", everySurfaceStepped(1), {}},
    {"EverySurfaceJumpsTwice", everySurfaceStepped(2), ofEverySurface("jumps: ")},
    // Pinned separations: piled up at an end by more than 25 points.
    {"RpePiledAtItsThinEndBy25Points", piledAtThinEnd(kIbRpe, 10, 500), {}},
    {"RpePiledAtItsThinEndByMore", piledAtThinEnd(kIbRpe, 10, 501), {"pinned: IB_RPE-OB_RPE"}},
    {"OuterSegmentsAndRpePiledBy25Points", piledAtThinEnd(kIsOsj, 30, 500), {}},
    {"OuterSegmentsAndRpePiledByMore", piledAtThinEnd(kIsOsj, 30, 501), {"pinned: IS/OSJ-OB_RPE"}},
};

TEST_F(ReviewFlags, HandMadeDocumentIsFlaggedJustOverEachThresholdAndNotAtIt) {
  for (const HandMadeMutation& m : kThresholdMutations) {
    SCOPED_TRACE(m.name);
    HandMade d = flagsDocument();
    m.change(d);
    std::ofstream(path("mutated.xml")) << d.version3(false, 10, 10, 1);
    const CommandResult r = run("StrativoReport", "--disc-radius 1 " + path("mutated.xml") + " " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flaggedChecks(path("out/qc.csv")), m.expected);
  }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The line a report's page opens with, right under its title.
std::string lineUnderTheTitle(const std::string& page) {
  const std::string title = "</h1>\n";
  const size_t at = page.find(title);
  if (at == std::string::npos) return "";
  const size_t from = at + title.size();
  return page.substr(from, page.find('\n', from) - from);
}

// The text of the first <code> element of `html`.
std::string codeText(const std::string& html) {
  const size_t code = html.find("<code>");
  const size_t end = html.find("</code>", code);
  if (code == std::string::npos || end == std::string::npos) return "";
  return html.substr(code + 6, end - code - 6);
}

// When raised flags catch the default outer band's failures, the page opens
// with the command that segments again with the adaptive band, unless a
// run record beside the document says that band made it and names the
// document's bytes (size, then SHA-256): then it opens by saying so. A
// record left by a run that made another document, or one naming no
// document, is as none. Either way no reason repeats the advice, and the
// review command follows the flags as before. A surface that jumps twice
// raises "jumps" flags, an RPE piled at its thin end a "pinned" one, which
// is no such flag: alone, the page opens with the flags, as without advice.
TEST_F(ReviewFlags, BandFailuresOpenThePageWithTheAdaptiveBandUnlessItMadeTheDocument) {
  enum Opening { kSegmentAgain, kFoundWithIt, kTheFlags };
  struct Case {
    const char* name;
    // Beside the document, BYTES and SHA256 standing for the document's
    // size and digest, OTHER for another document's digest; "": none.
    std::string record;
    bool jumps;  // every surface stepped twice, besides the piled RPE
    Opening opening;
    bool savedReview = false;  // a review's state beside the document
  };
  const std::string adaptive = R"({"options": {"outer_band": "adaptive"})";
  const std::string byDefault = R"({"options": {"outer_band": "default"})";
  const std::string ofThisDocument = R"(, "document": {"name": "stepped.xml", "bytes": BYTES, "sha256": "SHA256"}})";
  const Case cases[] = {
      {"no run record", "", true, kSegmentAgain},
      {"a default run's record", byDefault + ofThisDocument, true, kSegmentAgain},
      {"an unreadable record", "{not json", true, kSegmentAgain},
      {"an adaptive run's record", adaptive + ofThisDocument, true, kFoundWithIt},
      {"an adaptive run's record of the document under another name",
       adaptive + R"(, "document": {"name": "before.xml", "bytes": BYTES, "sha256": "SHA256"}})", true, kFoundWithIt},
      {"an adaptive run's record naming no document, as records did before", adaptive + "}", true, kSegmentAgain},
      {"an adaptive run's record of another document",
       adaptive + R"(, "document": {"name": "stepped.xml", "bytes": 16, "sha256": "OTHER"}})", true, kSegmentAgain},
      {"an adaptive run's record of another document of the same size",
       adaptive + R"(, "document": {"name": "stepped.xml", "bytes": BYTES, "sha256": "OTHER"}})", true, kSegmentAgain},
      {"an adaptive run's record of the document's digest and another size",
       adaptive + R"(, "document": {"name": "stepped.xml", "bytes": 16, "sha256": "SHA256"}})", true, kSegmentAgain},
      {"an adaptive run's record whose size is text",
       adaptive + R"(, "document": {"name": "stepped.xml", "bytes": "BYTES", "sha256": "SHA256"}})", true,
       kSegmentAgain},
      {"no flag of the band raised, no run record", "", false, kTheFlags},
      {"no flag of the band raised, an adaptive run's record", adaptive + ofThisDocument, false, kTheFlags},
      {"a review's saved document, which a run would write over", "", true, kTheFlags, true},
  };
  const std::string document = path("stepped.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade d = flagsDocument();
    if (c.jumps) everySurfaceStepped(2)(d);
    piledAtThinEnd(kIbRpe, 10, 501)(d);
    const std::string bytes = d.version3(false, 10, 10, 1);
    std::ofstream(document) << bytes;
    fs::remove(document + ".run.json");
    fs::remove(path("stepped.review.json"));
    if (c.savedReview) std::ofstream(path("stepped.review.json")) << "{}\n";
    if (!c.record.empty()) {
      const std::string sized = replaced(c.record, "BYTES", std::to_string(bytes.size()));
      std::ofstream(document + ".run.json")
          << replaced(replaced(sized, "SHA256", sha256Hex(bytes)), "OTHER", sha256Hex("another document"));
    }
    if (c.jumps) {
      EXPECT_EQ(madeWithAdaptiveBand(document), c.opening == kFoundWithIt);
    }
    const CommandResult r = run("StrativoReport", "--disc-radius 1 " + document + " " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    int jumps = 0;
    for (const auto& row : readCsv(path("out/qc.csv"))) {
      jumps += row.at("flagged") == "yes" && row.at("check").rfind("jumps: ", 0) == 0;
      EXPECT_EQ(row.at("reason").find("adaptive"), std::string::npos) << row.at("check") << ": " << row.at("reason");
    }
    EXPECT_EQ(jumps, c.jumps ? 8 : 0);

    const std::string page = readFile(path("out/report.html"));
    const std::string opening = lineUnderTheTitle(page);
    switch (c.opening) {
      case kSegmentAgain:
        EXPECT_EQ(opening.rfind("<p class=\"advice\">Segment again with the adaptive outer band", 0), 0u) << opening;
        EXPECT_EQ(codeText(opening), "Strativo --outer-band adaptive VOLUME.OCT '" + document + "'") << opening;
        EXPECT_NE(opening.find("in place of VOLUME.OCT"), std::string::npos) << opening;
        break;
      case kFoundWithIt:
        EXPECT_EQ(opening.rfind("<p class=\"advice found\">", 0), 0u) << opening;
        EXPECT_NE(opening.find("found with the adaptive outer band"), std::string::npos) << opening;
        EXPECT_EQ(opening.find("<code>"), std::string::npos) << opening;
        break;
      case kTheFlags:
        EXPECT_EQ(opening, "<section id=\"flags\"><h2>Review flags</h2>");
        EXPECT_EQ(page.find("class=\"advice\""), std::string::npos);
        break;
    }
    // The flags come before the review command, the advice before both,
    // and only once.
    const size_t advice = page.find("<p class=\"advice"), flags = page.find("<section id=\"flags\">"),
                 review = page.find("<p class=\"review\">");
    EXPECT_LT(flags, review);
    if (c.opening != kTheFlags) {
      EXPECT_LT(advice, flags);
      EXPECT_EQ(page.find("<p class=\"advice", advice + 1), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// The page and the folder.

class ReportPage : public ReportFolder {
protected:
  std::string makeSampleReport(bool withVolume) {
    const CommandResult r =
        run("StrativoReport", kSampleVoxel + (withVolume ? " --volume " + GeneratedSample::get().volume() : "") + " " +
                                  GeneratedSample::get().truth() + " " + path("out"));
    EXPECT_EQ(r.status, 0) << r.err;
    return path("out/report.html");
  }
  std::set<std::string> outputFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("out"))) names.insert(entry.path().filename().string());
    return names;
  }
};

// True when headless Chromium can load a page here.
bool chromiumStarts(const std::string& profile) {
  const std::string command = "chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + profile +
                              " --dump-dom about:blank >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(ReportPage, OpensInABrowserWithEveryPictureDecoded) {
  const std::string page = readFile(makeSampleReport(true));
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);  // nothing fetched from elsewhere
  size_t images = 0;
  for (size_t at = page.find("<img"); at != std::string::npos; at = page.find("<img", at + 1)) ++images;
  EXPECT_EQ(images, 8u + 1u + 5u);  // maps, profile, B-scans

  // The page, with a script that counts the pictures the browser decoded.
  std::string checked = page;
  checked.insert(checked.rfind("</body>"),
                 "<script>window.addEventListener('load', function () {"
                 " var ok = 0; for (const img of document.images) if (img.complete && img.naturalWidth > 0) ++ok;"
                 " document.body.setAttribute('data-decoded', ok + ' of ' + document.images.length); });"
                 "</script>");
  std::ofstream(path("out/checked.html")) << checked;
  const CommandResult r =
      runCommand("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + path("profile") +
                 " --virtual-time-budget=1000 --dump-dom file://" + path("out/checked.html"));
  if (r.status != 0 && !chromiumStarts(path("profile"))) {
    GTEST_SKIP() << "headless Chromium cannot start on this machine";
  }
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = "data-decoded=\"" + std::to_string(images) + " of " + std::to_string(images) + "\"";
  EXPECT_NE(r.out.find(expected), std::string::npos) << "the browser decoded fewer pictures than the page holds";
}

TEST_F(ReportPage, ARerunReplacesTheWholeReport) {
  makeSampleReport(true);
  const std::set<std::string> withVolume = outputFiles();
  EXPECT_EQ(withVolume.count("bscan_5.png"), 1u);
  EXPECT_EQ(withVolume.count("map_RPE.png"), 1u);
  makeSampleReport(false);
  std::set<std::string> expected = withVolume;
  for (int i = 1; i <= 5; ++i) expected.erase("bscan_" + std::to_string(i) + ".png");
  EXPECT_EQ(outputFiles(), expected);  // no B-scans of the earlier run, no temporary files
  EXPECT_EQ(readFile(path("out/report.html")).find("bscan_1.png"), std::string::npos);
}

// The text of the page's review command: what its <code> element holds.
std::string reviewCommandText(const std::string& page) {
  const size_t paragraph = page.find("<p class=\"review\">");
  const size_t code = page.find("<code>", paragraph);
  const size_t end = page.find("</code>", code);
  if (paragraph == std::string::npos || code == std::string::npos || end == std::string::npos) return "";
  return page.substr(code + 6, end - code - 6);
}

// `html` with the entities the page writes turned back into characters;
// empty when it holds a markup character or a stray '&'.
std::string htmlText(const std::string& html) {
  static const std::pair<std::string, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string text;
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<' || html[i] == '>') return "";
    if (html[i] != '&') {
      text += html[i++];
      continue;
    }
    const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                     [&](const auto& e) { return html.compare(i, e.first.size(), e.first) == 0; });
    if (entity == std::end(kEntities)) return "";
    text += entity->second;
    i += entity->first.size();
  }
  return text;
}

// The page names the command that opens the review of its surfaces, and,
// as the document's OPL-HFL jumps, the one that segments it again with the
// adaptive band, with the paths the report was given made absolute, each
// one word of the shell whatever it holds. The shell itself reads each
// command back here: printf in place of the program prints the words it
// receives.
TEST_F(ReportPage, NamesItsCommandsWithEachPathOneWordOfTheShell) {
  struct Case {
    const char* name;
    std::string stem;  // of the volume (.OCT) and the document (.xml), links in the test's folder
    bool withVolume;
    bool relative;  // given as ./STEM from the test's folder
  };
  const Case cases[] = {
      {"a plain path", "eye", true, false},
      {"a path with a space", "left eye", true, false},
      {"a path with a single quote", "o'neil's eye", true, false},
      {"a path with characters of markup", "a<&>\"b", true, false},
      {"a relative path, made absolute", "eye", true, true},
      {"no volume: a placeholder in its place", "eye", false, false},
  };
  const std::string here = fs::canonical(folder_).string();
  SurfacesDocument jumping;
  std::string error;
  ASSERT_TRUE(readSurfacesDocument(GeneratedSample::get().truth(), &jumping, &error)) << error;
  shiftOverPatch(jumping, 4, 15, 84, 128, 4, 20);  // as OplHflShiftedOverATenth: "jumps: OPL-HFL"
  SurfaceList list;
  for (const auto& entry : jumping.surfaces) list.push_back(entry.second);
  ASSERT_TRUE(saveSurfacesDocument(list, path("jumping.xml")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    for (const auto& [extension, target] :
         {std::pair<std::string, std::string>{".OCT", GeneratedSample::get().volume()},
          {".xml", path("jumping.xml")}}) {
      fs::remove(path(c.stem + extension));
      fs::create_symlink(target, path(c.stem + extension));
    }
    // The paths reach StrativoReport through the environment, unquoted by
    // anything but the shell's own "$VARIABLE".
    const std::string given = c.relative ? "./" + c.stem : path(c.stem);
    setenv("REVIEW_VOLUME", (given + ".OCT").c_str(), 1);
    setenv("REVIEW_SURFACES", (given + ".xml").c_str(), 1);
    const CommandResult r =
        runCommand("cd '" + folder_.string() + "' && " + kBin + "/StrativoReport " + kSampleVoxel +
                   (c.withVolume ? " --volume \"$REVIEW_VOLUME\"" : "") + " \"$REVIEW_SURFACES\" out");
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string page = readFile(path("out/report.html"));
    const std::string folder = c.relative ? here : folder_.string();
    const std::string expected = (c.withVolume ? folder + "/" + c.stem + ".OCT" : std::string("VOLUME.OCT")) + "\n" +
                                 folder + "/" + c.stem + ".xml\n";
    const std::pair<std::string, std::string> commands[] = {
        {"StrativoReview ", reviewCommandText(page)},
        {"Strativo --outer-band adaptive ", codeText(lineUnderTheTitle(page))},
    };
    for (const auto& [program, html] : commands) {
      const std::string command = htmlText(html);
      ASSERT_EQ(command.rfind(program, 0), 0u) << "not the escaped command of " << program << ": " << html;
      std::ofstream(path("words.sh")) << "printf '%s\\n' " << command.substr(program.size()) << "\n";
      const CommandResult words = runCommand("sh '" + path("words.sh") + "'");
      ASSERT_EQ(words.status, 0) << words.err;
      EXPECT_EQ(words.out, expected) << program;
    }
    // Both commands say what stands in the volume's place.
    size_t notes = 0;
    for (size_t at = page.find("in place of VOLUME.OCT"); at != std::string::npos;
         at = page.find("in place of VOLUME.OCT", at + 1))
      ++notes;
    EXPECT_EQ(notes, c.withVolume ? 0u : 2u);
  }
  unsetenv("REVIEW_VOLUME");
  unsetenv("REVIEW_SURFACES");
}

// ---------------------------------------------------------------------------
// Bad inputs: one line on standard error, a non-zero exit, OUTDIR as it was.

class BadInput : public ReportFolder {};

TEST_F(BadInput, OneLineNonZeroExitAndNothingWritten) {
  std::ofstream(path("malformed.xml")) << "<surfaces><surface><bscan><z>1</z></bscan>";
  std::ofstream(path("one.xml")) << "<surfaces><surface><label>1</label><name>1</name><bscan><z>5</z><z>6</z>"
                                    "</bscan></surface></surfaces>";
  std::ofstream(path("ragged.xml")) << "<surfaces><surface><name>1</name><bscan><z>5</z><z>6</z></bscan>"
                                       "<bscan><z>5</z></bscan></surface><surface><name>2</name><bscan><z>7</z>"
                                       "<z>8</z></bscan><bscan><z>9</z></bscan></surface></surfaces>";
  std::ofstream(path("ragged_name.xml")) << "<surfaces><surface><name>left\nright</name><bscan><z>5</z><z>6</z>"
                                            "</bscan><bscan><z>5</z></bscan></surface></surfaces>";
  // Version-4 depth elements (y) in a document that is not of version 4.
  std::ofstream(path("y_depths.xml")) << "<surfaces><version>3.0</version><surface><name>1</name><bscan><y>5</y>"
                                         "<y>6</y></bscan></surface><surface><name>2</name><bscan><y>7</y><y>8</y>"
                                         "</bscan></surface></surfaces>";
  std::ofstream(path("file")) << "a file, not a folder";
  ASSERT_EQ(run("strativo_synth", "--size 32 8 128 --out " + path("small.OCT")).status, 0);
  std::ofstream(path("broken.OCT")) << "too short";
  std::ofstream(path("huge_voxels.xml")) << designedDocument().version3(false, 1e300, 1e300, 1e300);
  const std::string truth = GeneratedSample::get().truth();

  struct Case {
    const char* name;
    std::string arguments;
    std::string message;  // a part of the line on standard error
  };
  const std::string out = " " + path("out");
  const Case cases[] = {
      {"missing document", path("none.xml") + out, "cannot be read"},
      {"malformed document", path("malformed.xml") + out, "cannot be read as XML"},
      {"not a surfaces document", path("file") + out, "cannot be read"},
      {"one surface", path("one.xml") + out, "needs at least two"},
      {"rows of different lengths", path("ragged.xml") + out, "holds 1 depths, not 2"},
      {"a name holding a line end", path("ragged_name.xml") + out, "surface 1 (left right): B-scan 1"},
      {"version-4 depths in a version-3 document", "--voxel-size 20 20 2 --disc-radius 1 " + path("y_depths.xml") + out,
       "surface 1 (ILM): it holds no depths"},
      {"output folder under a file", kSampleVoxel + " " + truth + " " + path("file") + "/out", "cannot be created"},
      {"output folder is a file", kSampleVoxel + " " + truth + " " + path("file"), "not a folder"},
      {"volume of another grid", kSampleVoxel + " --volume " + path("small.OCT") + " " + truth + out,
       "grid is 32 A-scans x 8 B-scans, the document's 128 x 64 (" + truth + ")"},
      {"unreadable volume", kSampleVoxel + " --volume " + path("broken.OCT") + " " + truth + out, "broken.OCT"},
      {"disc covering the field", "--disc-radius 800 " + kSampleVoxel + " " + truth + out, "covers the whole"},
      {"voxel size beyond reason in the document", path("huge_voxels.xml") + out, "lies outside 0.01-1000 um"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
    std::ofstream(path("out/thickness.csv")) << "an earlier report";
    const CommandResult r = run("StrativoReport", c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("StrativoReport: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(path("out/thickness.csv")), "an earlier report");
  }
  EXPECT_EQ(readFile(path("file")), "a file, not a folder");
}

TEST_F(BadInput, ACommandLineItCannotUseGetsTheUsage) {
  for (const std::string arguments :
       {"", "only.xml", "a.xml b c", "--disc-radius -5 a.xml out", "--voxel-size 1 2 a.xml out", "--unknown a.xml out",
        "--voxel-size 1e300 1e300 1e300 a.xml out", "--voxel-size 3.5 3.5 0.001 a.xml out",
        "--voxel-size 3.5 1001 1.53 a.xml out", "--voxel-size 1e-300 3.5 1.53 a.xml out"}) {
    SCOPED_TRACE(arguments);
    const CommandResult r = run("StrativoReport", arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.err.empty());
  }
}

// ---------------------------------------------------------------------------
// The output folder: replaced whole, with the user's entries kept.

// What a folder holds, entry by entry (paths relative to it): a file's
// bytes, "-> target" for a link, "folder" for a folder. A missing folder
// gives one entry "" saying so.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& folder) {
  if (!fs::is_directory(fs::symlink_status(folder))) return {{"", "no folder"}};
  Snapshot entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entries[name] = "folder";
    } else {
      entries[name] = readFile(it->path());
    }
  }
  return entries;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Entries of the user's in an output folder: a map and B-scans of names a
// report could have, a folder and a link.
void addUsersEntries(const fs::path& out) {
  std::ofstream(out / "map_my_holiday.png") << "a holiday";
  std::ofstream(out / "bscan_7.png") << "B-scan 7";
  std::ofstream(out / "bscan_\xC3\xBC.png") << "B-scan u umlaut";
  fs::create_directory(out / "notes");
  std::ofstream(out / "notes" / "a.txt") << "notes";
  fs::create_symlink("../elsewhere", out / "link");
}

// The designed document with a fourth surface 5 voxels below the third:
// its report has one map more (OPL).
HandMade withFourthSurface(HandMade d) {
  d.names.push_back("OPL-HFL");
  d.depths.push_back(d.depths[2]);
  for (int& z : d.depths.back()) z += 5;
  return d;
}

// Reports into p/out: an earlier report of four surfaces, with the user's
// entries, replaced by a report of three.
class ReportFolderReplacement : public ReportFolder {
protected:
  void SetUp() override {
    ReportFolder::SetUp();
    std::ofstream(path("earlier.xml")) << withFourthSurface(designedDocument()).version3(false, 20, 25, 2);
    std::ofstream(path("later.xml")) << designedDocument().version3(false, 20, 25, 2);
    fs::create_directory(path("p"));
  }
  std::string out() const { return path("p/out"); }
  std::string reportCommand(const std::string& document, const std::string& name) const {
    return kBin + "/StrativoReport --disc-radius 75 --name " + name + " " + path(document) + " " + out();
  }
  std::string laterReport() const { return reportCommand("later.xml", "later"); }
  void writeEarlierReport() {
    const CommandResult r = runCommand(reportCommand("earlier.xml", "earlier"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // p/out as `state` holds it (copied), p otherwise empty.
  void restore(const std::string& state) {
    fs::remove_all(path("p"));
    fs::create_directory(path("p"));
    if (fs::exists(path(state)))
      fs::copy(path(state), out(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void keep(const std::string& state) {
    fs::remove_all(path(state));
    if (fs::exists(out())) fs::copy(out(), path(state), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
};

TEST_F(ReportFolderReplacement, RemovesOnlyWhatAnEarlierReportWrote) {
  const CommandResult clean = runCommand(laterReport());
  ASSERT_EQ(clean.status, 0) << clean.err;
  const Snapshot laterAlone = snapshot(out());
  fs::remove_all(out());

  struct Case {
    const char* name;
    bool earlierReport;
    bool manifest;  // false: a report of an earlier version, which kept no list of its files
  };
  const Case cases[] = {
      {"the user's entries alone", false, false},
      {"an earlier report", true, true},
      {"an earlier version's report", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore("none");
    fs::create_directory(out());
    if (c.earlierReport) writeEarlierReport();
    if (!c.manifest) fs::remove(out() + "/.strativo-report-files");
    const std::string earlierMap = readFile(out() + "/map_OPL.png");
    addUsersEntries(out());
    Snapshot expected = laterAlone;
    const Snapshot users = {{"map_my_holiday.png", "a holiday"},
                            {"bscan_7.png", "B-scan 7"},
                            {"bscan_\xC3\xBC.png", "B-scan u umlaut"},
                            {"notes", "folder"},
                            {"notes/a.txt", "notes"},
                            {"link", "-> ../elsewhere"}};
    expected.insert(users.begin(), users.end());
    // Without a list of its files, an earlier version's map that this
    // report does not write cannot be told from the user's.
    if (c.earlierReport && !c.manifest) expected["map_OPL.png"] = earlierMap;

    const CommandResult r = runCommand(laterReport());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(out()), expected);
    EXPECT_EQ(namesIn(path("p")), std::set<std::string>{"out"});
  }
}

// Entries that hold a name the report writes but are not an earlier
// report's files: the run stops and OUTDIR stays as it was.
TEST_F(ReportFolderReplacement, RefusesToReplaceWhatIsNotAnEarlierReportsFile) {
  std::ofstream(path("victim")) << "precious";
  std::ofstream(path("two.xml")) << HandMade{
      kDesign.width,
      kDesign.height,
      {"ILM", "IPL-INL"},
      {designedDocument().depths[0], designedDocument().depths[1]},
      {}}.version3(false, 20, 25, 2);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* message;
  };
  const Case cases[] = {
      {"a folder named report.html",
       [](const fs::path& out) {
         fs::remove(out / "report.html");
         fs::create_directory(out / "report.html");
         std::ofstream(out / "report.html" / "inside") << "kept";
       },
       "report.html: is not a regular file"},
      {"a link named qc.csv",
       [this](const fs::path& out) {
         fs::remove(out / "qc.csv");
         fs::create_symlink(path("victim"), out / "qc.csv");
       },
       "qc.csv: is not a regular file"},
      {"the user's map of a layer the earlier report did not have",
       [](const fs::path& out) { std::ofstream(out / "map_INL.png") << "the user's"; },
       "map_INL.png: was not written by an earlier report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore("none");
    const CommandResult earlier = runCommand(reportCommand("two.xml", "earlier"));
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    c.plant(out());
    const Snapshot before = snapshot(out());
    const CommandResult r = runCommand(laterReport());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(out()), before);
    EXPECT_EQ(namesIn(path("p")), std::set<std::string>{"out"});
  }
  EXPECT_EQ(readFile(path("victim")), "precious");
}

// Links planted where earlier versions put their temporary files and their
// probe (names made of the process number) lead nowhere now: the file they
// point at stays as it was, and the report's files are files.
TEST_F(ReportFolderReplacement, LinksAtPredictableNamesAreNotFollowed) {
  for (const char* planted : {".qc.csv.tmp.$$", ".report.html.tmp.$$", ".strativo_report_probe.$$"}) {
    SCOPED_TRACE(planted);
    restore("none");
    writeEarlierReport();
    std::ofstream(path("victim")) << "precious";
    // The shell plants the link under its own process number, which the
    // report takes over by exec.
    const CommandResult r =
        runCommand("sh -c 'ln -s " + path("victim") + " " + out() + "/" + planted + " && exec " + laterReport() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("victim")), "precious");
    for (const char* file : {"qc.csv", "report.html", "thickness.csv"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() + "/" + file))) << file;
    }
  }
}

// OUTDIR given as a link to a folder: the folder it leads to takes the
// report, and the link stays a link.
TEST_F(ReportFolderReplacement, AFolderGivenByALinkIsReplacedWhereItLies) {
  writeEarlierReport();
  addUsersEntries(out());
  fs::create_directory_symlink("p/out", path("link"));
  const CommandResult r =
      runCommand(kBin + "/StrativoReport --disc-radius 75 --name later " + path("later.xml") + " " + path("link"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(readFile(out() + "/thickness.csv").find("earlier"), std::string::npos);
  EXPECT_FALSE(fs::exists(out() + "/map_OPL.png"));
  EXPECT_EQ(readFile(out() + "/map_my_holiday.png"), "a holiday");
  EXPECT_EQ(namesIn(path("p")), std::set<std::string>{"out"});
}

// A write that fails part way leaves OUTDIR, an earlier report with the
// user's entries, byte for byte as it was, and nothing beside it.
TEST_F(ReportFolderReplacement, AFailedWriteLeavesTheEarlierReportAsItWas) {
  writeEarlierReport();
  addUsersEntries(out());
  const Snapshot earlier = snapshot(out());
  constexpr rlim_t kLimit = 4096;
  ASSERT_GT(readFile(out() + "/report.html").size(), 10 * kLimit);  // the new page cannot be written either

  const LimitedRun r = runUnderFileSizeLimit(
      {kBin + "/StrativoReport", "--disc-radius", "75", "--name", "later", path("later.xml"), out()}, kLimit,
      path(".out"), path(".err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(": cannot be written: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(out()), earlier);
  EXPECT_EQ(namesIn(path("p")), std::set<std::string>{"out"});
}

// Whether strace can trace a program here (it may be missing, or ptrace
// forbidden in a container).
bool straceWorks() { return std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0; }

// `command` under strace with `options`. LeakSanitizer cannot work in a
// traced process and ends it with an error, so a sanitizer build's leak
// check is off there.
std::string underStrace(const std::string& options, const std::string& command) {
  return "ASAN_OPTIONS=detect_leaks=0 strace -f " + options + " " + command;
}

// The calls that create, write, link, rename and remove files and folders.
const char* const kFileCalls = "mkdir,link,linkat,rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync,fchmod";

// How often `command` makes each of kFileCalls, as strace counts them.
std::map<std::string, int> countFileCalls(const std::string& command, const std::string& trace) {
  std::system((underStrace("-o " + trace + " -e trace=" + kFileCalls, command) + " >/dev/null 2>&1").c_str());
  std::map<std::string, int> counts;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pid, call;
    words >> pid >> call;
    if (call.find('(') == std::string::npos || line.find("resumed>") != std::string::npos) continue;
    ++counts[call.substr(0, call.find('('))];
  }
  return counts;
}

// The report killed (SIGKILL from strace) on entering each call it makes
// to the file system, one run per call: OUTDIR then holds the earlier
// state or the new report, each with the user's entries (a folder of the
// user's may wait in a staging folder beside it); the next run completes
// the report and clears everything the killed one left.
SLOW_TEST_F(ReportFolderReplacement, AKilledRunLeavesTheEarlierReportOrTheNewOne) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace programs here";
  struct Scenario {
    const char* name;
    bool earlierReport;
  };
  for (const Scenario scenario :
       {Scenario{"over an earlier report and the user's entries", true}, Scenario{"into a missing folder", false}}) {
    SCOPED_TRACE(scenario.name);
    restore("none");
    if (scenario.earlierReport) {
      writeEarlierReport();
      addUsersEntries(out());
    }
    keep("earlier");
    const Snapshot earlier = snapshot(out());
    const std::map<std::string, int> calls = countFileCalls(laterReport(), path("trace"));
    const Snapshot later = snapshot(out());
    ASSERT_NE(later, earlier);
    Snapshot laterWithoutFolder = later;  // the user's folder not yet moved over
    laterWithoutFolder.erase("notes");
    laterWithoutFolder.erase("notes/a.txt");

    int kills = 0;
    for (const auto& [call, count] : calls) {
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(call + " " + std::to_string(n) + " of " + std::to_string(count));
        restore("earlier");
        runCommand(
            underStrace("-o /dev/null -e inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n), laterReport()));
        ++kills;
        const Snapshot now = snapshot(out());
        bool folderBeside = false;
        for (const std::string& entry : namesIn(path("p"))) {
          folderBeside = folderBeside || (entry != "out" && snapshot(path("p/" + entry)).count("notes/a.txt") > 0);
        }
        EXPECT_TRUE(now == earlier || now == later ||
                    (scenario.earlierReport && now == laterWithoutFolder && folderBeside))
            << "a mixed folder after the kill";
        const CommandResult again = runCommand(laterReport());
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(snapshot(out()), later);
        EXPECT_EQ(namesIn(path("p")), std::set<std::string>{"out"}) << "something left beside the report";
      }
    }
    EXPECT_GT(kills, 10);
  }
}

// Where the file system cannot exchange two folders in one step (the
// exchange fails as it does there), the report still replaces OUTDIR whole.
TEST_F(ReportFolderReplacement, WithoutTheExchangeTheReportStillReplacesTheFolder) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace programs here";
  const CommandResult clean = runCommand(laterReport());
  ASSERT_EQ(clean.status, 0) << clean.err;
  const Snapshot laterAlone = snapshot(out());
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"an empty folder", [this] { fs::create_directory(out()); }},
      {"an earlier report", [this] { writeEarlierReport(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore("none");
    c.setUp();
    const CommandResult r = runCommand(underStrace("-o /dev/null -e inject=renameat2:error=EINVAL", laterReport()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(out()), laterAlone);
    EXPECT_EQ(namesIn(path("p")), std::set<std::string>{"out"});
  }
}

// ---------------------------------------------------------------------------
// Surfaces of one name, or of none: every layer keeps its own map.

TEST_F(HandMadeReport, SurfacesOfOneNameOrOfNoneGetAMapPerLayer) {
  const HandMade designed = withFourthSurface(designedDocument());
  auto named = [&](std::vector<std::string> names) {
    HandMade d = designed;
    d.names = std::move(names);
    return d.version3(false, 20, 25, 2);
  };
  std::ofstream(path("one_name.xml")) << named({"Q", "Q", "Q", "R"});
  std::ofstream(path("no_names.xml")) << named({"", "", "", ""});
  ASSERT_EQ(run("StrativoUp", path("no_names.xml") + " " + path("no_names_v4.xml")).status, 0);
  struct Case {
    const char* name;
    const char* document;
    std::set<std::string> maps;
  };
  const Case cases[] = {
      {"surfaces 1-3 of one name",
       "one_name.xml",
       {"map_Q_to_Q_1.png", "map_Q_to_Q_2.png", "map_Q_to_R.png", "map_total.png"}},
      {"a version-4 document made from one without names", "no_names_v4.xml", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
    std::ofstream(path("out/notes.txt")) << "the user's";
    const CommandResult r = run("StrativoReport", "--disc-radius 75 " + path(c.document) + " " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> maps;
    for (const std::string& name : namesIn(path("out"))) {
      if (name.rfind("map_", 0) == 0) maps.insert(name);
    }
    EXPECT_EQ(maps.size(), 4u);  // three layers and the total
    if (!c.maps.empty()) {
      EXPECT_EQ(maps, c.maps);
    }
    const std::string page = readFile(path("out/report.html"));
    for (const std::string& map : maps) EXPECT_NE(page.find("(" + map + ")"), std::string::npos) << map;
    EXPECT_EQ(readFile(path("out/notes.txt")), "the user's");
  }
}

// ---------------------------------------------------------------------------
// Depths that no scan holds.

TEST_F(BadInput, DepthsBeyondTheScanOrBelowMinusOneAreRefused) {
  // Strativo's form, eight surfaces 10 voxels apart on a 40 x 30 grid: one
  // depth set to `z` at surface `surface`, B-scan 3, A-scan 5.
  auto strativoDocument = [](int surface, long long z) {
    HandMade d{40, 30, {}, {}, {}};
    for (int s = 0; s < 8; ++s) d.depths.emplace_back(40 * 30, 100 + 10 * s);
    std::string xml = d.version3(true);
    const std::string row = "<bscan>";
    size_t at = 0;
    for (int i = 0; i <= (surface - 1) * 30 + 3; ++i) at = xml.find(row, at) + row.size();
    for (int x = 0; x < 5; ++x) at = xml.find("</z>", at) + 4;
    const size_t value = xml.find("<z>", at) + 3;
    return xml.replace(value, xml.find("</z>", value) - value, std::to_string(z));
  };
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(path(name)) << text;
    return path(name);
  };
  HandMade headed{40, 30, {"ILM", "IPL-INL"}, {std::vector<int>(40 * 30, 100), std::vector<int>(40 * 30, 130)}, {}};
  headed.scanDepth = 512;
  headed.depths[1][3 * 40 + 5] = 600;
  write("strativo_5000.xml", strativoDocument(2, 5000));
  ASSERT_EQ(run("StrativoUp", path("strativo_5000.xml") + " " + path("v4_5000.xml")).status, 0);
  ASSERT_EQ(run("strativo_synth", "--size 40 30 160 --out " + path("v160.OCT")).status, 0);
  ASSERT_EQ(run("strativo_synth", "--size 40 30 1100 --out " + path("v1100.OCT")).status, 0);

  struct Case {
    const char* name;
    std::string arguments;
    int status;
    const char* message;  // a part of the line on standard error
  };
  const std::string disc = "--disc-radius 20 ";
  const Case cases[] = {
      {"the largest int", disc + write("max.xml", strativoDocument(2, 2147483647)), 1,
       "surface 2 (IPL-INL), B-scan 3, A-scan 5: depth 2147483647 lies beyond the 1024 samples"},
      {"the first sample beyond Strativo's scans", disc + write("1024.xml", strativoDocument(8, 1024)), 1,
       "surface 8 (OB_RPE), B-scan 3, A-scan 5: depth 1024 lies beyond the 1024 samples"},
      {"the last sample of Strativo's scans", disc + write("1023.xml", strativoDocument(8, 1023)), 0, ""},
      {"5000 where the version-4 header says 1024", disc + path("v4_5000.xml"), 1,
       "surface 2 (IPL-INL), B-scan 3, A-scan 5: depth 5000 lies beyond the 1024 samples the document gives"},
      {"600 where the version-3 header says 512",
       "--disc-radius 75 " + write("headed.xml", headed.version3(false, 20, 25, 2)), 1,
       "surface 2 (IPL-INL), B-scan 3, A-scan 5: depth 600 lies beyond the 512 samples the document gives"},
      {"-7", disc + write("minus7.xml", strativoDocument(3, -7)), 1,
       "surface 3 (INL-OPL), B-scan 3, A-scan 5: depth -7 is not a depth"},
      {"-99999", disc + write("minus99999.xml", strativoDocument(3, -99999)), 1, "depth -99999 is not a depth"},
      {"the least int", disc + write("min.xml", strativoDocument(3, -2147483648LL)), 1,
       "depth -2147483648 is not a depth"},
      {"-1, a missing depth", disc + write("minus1.xml", strativoDocument(3, -1)), 0, ""},
      {"beyond a volume of 160 samples", disc + "--volume " + path("v160.OCT") + " " + path("1023.xml"), 1,
       "surface 7 (IB_RPE), B-scan 0, A-scan 0: depth 160 lies beyond the 160 samples of the volume"},
      {"within a volume of 1100 samples",
       disc + "--volume " + path("v1100.OCT") + " " + write("1050.xml", strativoDocument(8, 1050)), 0, ""},
      {"the same without the volume", disc + path("1050.xml"), 1, "depth 1050 lies beyond the 1024 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
    std::ofstream(path("out/thickness.csv")) << "an earlier report";
    const CommandResult r = run("StrativoReport", c.arguments + " " + path("out"));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) continue;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(namesIn(path("out")), std::set<std::string>{"thickness.csv"});
    EXPECT_EQ(readFile(path("out/thickness.csv")), "an earlier report");
  }
}

// ---------------------------------------------------------------------------
// Text from the input in the page and the tables.

// True when `file` holds valid UTF-8 throughout (iconv converts it).
bool isValidUtf8File(const std::string& file) {
  return std::system(("iconv -f UTF-8 -t UTF-8 '" + file + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(HandMadeReport, TextThatIsNotUtf8ReachesThePageAndTablesAsValidUtf8) {
  const std::string document = designedDocument().version3(false, 20, 25, 2);
  struct Case {
    const char* name;
    std::string file;     // the document's file name
    std::string options;  // with the volume's name, in single quotes
  };
  const Case cases[] = {
      {"a file name in Latin-1", "eye_\xE9.xml", ""},
      {"a name cut short", "eye.xml", "--name 'eye\xC3'"},
      {"an overlong slash", "eye.xml",
       "--name 'a\xC0\xAF"
       "b'"},
      {"a surrogate", "eye.xml",
       "--name 'a\xED\xA0\x80"
       "b'"},
      {"a stray continuation byte", "eye.xml", "--name '\x80x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::ofstream(path(c.file)) << document;
    const CommandResult r =
        run("StrativoReport", "--disc-radius 75 " + c.options + " '" + path(c.file) + "' " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"report.html", "thickness.csv", "profile.csv", "qc.csv"}) {
      EXPECT_TRUE(isValidUtf8File(path(std::string("out/") + file))) << file;
      EXPECT_NE(readFile(path(std::string("out/") + file)).find("\xEF\xBF\xBD"), std::string::npos) << file;
    }
  }
}

// A text cell that a spreadsheet would run as a formula gets a leading
// quote; numbers, negative ones too, stay numbers.
TEST_F(HandMadeReport, FormulaLikeTextsInTheTablesGetALeadingQuote) {
  HandMade swapped = designedDocument();
  std::swap(swapped.depths[1], swapped.depths[2]);  // the INL negative
  swapped.names = {"=HYPERLINK(\"x\")", "-IPL", "@INL"};
  std::ofstream(path("formula.xml")) << swapped.version3(false, 20, 25, 2);
  struct Case {
    const char* name;
    std::string volume;  // as given with --name
    std::string cell;    // the volume's cell in the tables
  };
  const Case cases[] = {
      {"=", "=1+2", "'=1+2"},         {"+", "+1", "'+1"},     {"-", "-1", "'-1"},
      {"@", "@SUM(A1)", "'@SUM(A1)"}, {"tab", "\tx", "'\tx"}, {"carriage return", "\rx", "\"'\rx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    const CommandResult r =
        run("StrativoReport", "--disc-radius 75 --name '" + c.volume + "' " + path("formula.xml") + " " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* table : {"thickness.csv", "profile.csv", "qc.csv"}) {
      SCOPED_TRACE(table);
      std::istringstream lines(readFile(path(std::string("out/") + table)));
      std::string line;
      std::getline(lines, line);  // the header
      size_t rows = 0, negativeNumbers = 0;
      while (std::getline(lines, line)) {
        ++rows;
        EXPECT_EQ(line.rfind(c.cell + ",", 0), 0u) << line;
        std::stringstream cells(line.substr(c.cell.size() + 1));
        for (std::string cell; std::getline(cells, cell, ',');) {
          if (!cell.empty() && cell[0] == '"') cell.erase(0, 1);  // a quoted cell: what it holds
          if (cell.empty() || std::string("=+-@\t\r").find(cell[0]) == std::string::npos) continue;
          char* end = nullptr;
          std::strtod(cell.c_str(), &end);
          EXPECT_TRUE(cell[0] == '-' && *end == '\0') << "a formula-like cell: " << cell;
          negativeNumbers += cell[0] == '-';
        }
      }
      EXPECT_GT(rows, 0u);
      if (std::string(table) == "thickness.csv") {
        EXPECT_GT(negativeNumbers, 0u);  // the INL's
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Where the review checks fire: the B-scans and A-scan ranges each check
// lists, on the hand-made document with some columns displaced.

namespace {

// A volume for the hand-made document, the same in every column: 50 above
// the ILM's depth (100), 150 down to 130 and 0 below. The ILM sits on a
// rising edge of 100; moved to 130 it sits on a falling edge of 150, strong
// enough that the mean step over the nine columns around any column of a
// moved block (a corner's four of them inside) falls, and weak enough that
// around any column outside the block (three inside at most) it rises.
// Flat elsewhere, so the noise the check measures is 0.
constexpr int kPlacesVolumeDepth = 320;

std::vector<unsigned int> layeredVolume() {
  std::vector<unsigned int> samples(static_cast<size_t>(kFlagsWidth) * kFlagsHeight * kPlacesVolumeDepth);
  for (int z = 0; z < kPlacesVolumeDepth; ++z) {
    const unsigned int value = z < 100 ? 50 : z < 130 ? 150 : 0;
    std::fill_n(samples.begin() + static_cast<size_t>(z) * kFlagsWidth * kFlagsHeight, kFlagsWidth * kFlagsHeight,
                value);
  }
  return samples;
}

// The flag named `check` of the checks on `d` (reported with a disc of 1 um,
// as the program does), with `volume` when it is not null.
ReviewFlag flagOf(const HandMade& d, const std::string& check, const VolumeSamples* volume) {
  const std::string xml = d.version3(false, 10, 10, 1);
  LayerDocument document;
  std::string error;
  EXPECT_TRUE(readLayerDocumentBytes(xml.data(), xml.size(), "places.xml", &document, &error)) << error;
  const FieldSectors field(document, document.voxelSize, 1);
  const MeasuredReviewInput measured(document, field, volume);
  for (const ReviewFlag& flag : reviewSegmentation(measured.input)) {
    if (flag.check == check) return flag;
  }
  ADD_FAILURE() << "no check " << check;
  return {};
}

// "B-scan 5: 30-33" per range, one a line, for readable failures.
std::string placesText(const std::vector<FlaggedRange>& places) {
  std::string text;
  for (const FlaggedRange& r : places) {
    text += "B-scan " + std::to_string(r.bscan) + ": " + std::to_string(r.first) + "-" + std::to_string(r.last) + "\n";
  }
  return text;
}

// Layers of the usual thickness but ONL, `onl` um thin, in the columns of
// the B-scans `fromY` to `toY` and the A-scans `fromX` to `toX`.
void thinOnl(HandMade& d, int fromX, int toX, int fromY, int toY, int onl) {
  for (int y = fromY; y <= toY; ++y) {
    for (int x = fromX; x <= toX; ++x) {
      LayerMicrons layers = usualLayers(y);
      layers[3] = onl;
      setLayers(d, x, y, layers);
    }
  }
}

struct PlacesCase {
  const char* name;
  std::function<void(HandMade&)> change;
  const char* check;
  std::vector<FlaggedRange> expected;
  bool withVolume = false;
};

const PlacesCase kPlacesCases[] = {
    // Nothing counted, nothing listed.
    {"UnchangedSurfaceOrder", [](HandMade&) {}, "surface order", {}},
    {"UnchangedMissingDepths", [](HandMade&) {}, "missing depths", {}},
    {"UnchangedThinOnl", [](HandMade&) {}, "too thin: ONL", {}},
    {"UnchangedJumps", [](HandMade&) {}, "jumps: ILM", {}},
    {"UnchangedOffEdge", [](HandMade&) {}, "off edge: ILM", {}, true},
    // A run of five columns and a single column, one counted by another pair.
    {"IsOsjAboveBmeis",
     [](HandMade& d) {
       for (int x = 40; x <= 44; ++x) depthAt(d, kIsOsj, x, 14) = depthAt(d, kBmeis, x, 14) - 1;
       depthAt(d, kIsOsj, 70, 3) = depthAt(d, kBmeis, 70, 3) - 1;
       depthAt(d, kObRpe, 71, 3) = depthAt(d, kIbRpe, 71, 3) - 1;
     },
     "surface order",
     {{3, 70, 71}, {14, 40, 44}}},
    // Each surface in turn, and a column beside an undefined one.
    {"DepthsMissing",
     [](HandMade& d) {
       for (int i = 0; i < 6; ++i) depthAt(d, i, 20 + i, 14) = -1;
       depthAt(d, kObRpe, 11, 3) = -1;
     },
     "missing depths",
     {{3, 11, 11}, {14, 20, 25}}},
    // A block of 4 x 2 columns and a single column at the grid's edge.
    {"OnlTooThin",
     [](HandMade& d) {
       thinOnl(d, 30, 33, 5, 6, 9);
       thinOnl(d, 118, 118, 16, 16, 9);
     },
     "too thin: ONL",
     {{5, 30, 33}, {6, 30, 33}, {16, 118, 118}}},
    {"OnlAtItsLeast", [](HandMade& d) { thinOnl(d, 30, 33, 5, 6, 10); }, "too thin: ONL", {}},
    // One column moved: both columns of each of its pairs, except the
    // undefined neighbour of (11, 5); and a corner column of the grid.
    {"IlmJumps",
     [](HandMade& d) {
       depthAt(d, 0, 11, 5) += 21;
       depthAt(d, 0, 0, 16) -= 21;
     },
     "jumps: ILM",
     {{4, 11, 11}, {5, 11, 12}, {6, 11, 11}, {15, 0, 0}, {16, 0, 1}}},
    {"IlmMovesByTheLimit", [](HandMade& d) { depthAt(d, 0, 60, 8) += 20; }, "jumps: ILM", {}},
    // A block of 6 x 5 columns whose ILM lies on the falling edge.
    {"IlmOffItsEdge",
     [](HandMade& d) {
       for (int y = 5; y <= 9; ++y)
         for (int x = 50; x <= 55; ++x) depthAt(d, 0, x, y) = 130;
     },
     "off edge: ILM",
     {{5, 50, 55}, {6, 50, 55}, {7, 50, 55}, {8, 50, 55}, {9, 50, 55}},
     true},
};

TEST(ReviewPlaces, EachCheckListsExactlyTheColumnsItCounted) {
  const std::vector<unsigned int> samples = layeredVolume();
  const VolumeSamples volume{samples.data(), kFlagsWidth, kFlagsHeight, kPlacesVolumeDepth};
  for (const PlacesCase& c : kPlacesCases) {
    SCOPED_TRACE(c.name);
    HandMade d = flagsDocument();
    c.change(d);
    const ReviewFlag flag = flagOf(d, c.check, c.withVolume ? &volume : nullptr);
    EXPECT_EQ(placesText(flag.places), placesText(c.expected));
    EXPECT_EQ(flag.value > 0, !c.expected.empty()) << flag.reason;
  }
}

}  // namespace
