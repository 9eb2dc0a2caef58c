// The colour range of the report's thickness maps: the rule that keeps a
// layer's fixed range or fits one to the eye (colour_map.h), on made-up maps,
// and the report of a generated late-degeneration eye, whose thin layers get
// fitted maps while every map_<layer>.png keeps the fixed range.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/colour_map.h"
#include "report/field_sectors.h"
#include "report/figures.h"
#include "report/layer_document.h"
#include "report/layer_thickness.h"

namespace fs = std::filesystem;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Frees what cairo and fontconfig keep for the life of the program once the
// tests have drawn, as StrativoReport does at its end, so that the leak
// checker of the sanitizer run sees every block freed.
class DrawingCaches : public ::testing::Environment {
public:
  void TearDown() override { releaseDrawingCaches(); }
};
::testing::Environment* const kDrawingCaches = ::testing::AddGlobalTestEnvironment(new DrawingCaches);

// A map of `columns` valid columns whose thickness runs evenly from `low` to
// `high`, then `outliers` columns of `outlier` um, then `missing` NaN
// columns (the disc, say).
std::vector<float> evenMap(size_t columns, double low, double high, size_t outliers = 0, float outlier = 0,
                           size_t missing = 0) {
  std::vector<float> map;
  for (size_t i = 0; i < columns; ++i) {
    map.push_back(static_cast<float>(columns > 1 ? low + (high - low) * i / (columns - 1) : low));
  }
  map.insert(map.end(), outliers, outlier);
  map.insert(map.end(), missing, kNaN);
  return map;
}

// `first` columns from one map and the rest from another, as one map.
std::vector<float> joined(std::vector<float> first, const std::vector<float>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct RangeCase {
  const char* name;
  const char* layer;
  std::vector<float> map;
  bool fitted;
  DisplayRange shown;
};

// The range mapRange chooses for the case's map; returned for more checks.
MapRange expectChosenRange(const RangeCase& c) {
  const MapRange range = mapRange(c.layer, c.map);
  EXPECT_EQ(range.fitted, c.fitted);
  EXPECT_EQ(range.shown.low, c.shown.low);
  EXPECT_EQ(range.shown.high, c.shown.high);
  return range;
}

TEST(MapRange, KeepsTheFixedRangeUnlessMostOfTheMapWouldTakeItsEndColours) {
  const RangeCase cases[] = {
      {"a normal ONL, 60-75 um, around the disc", "ONL", evenMap(5000, 60, 75, 0, 0, 800), false, {20, 100}},
      {"a normal total, 220-245 um", "total", evenMap(5000, 220, 245), false, {175, 275}},
      {"a normal OS spanning its whole range and a little beyond", "OS", evenMap(5000, 8, 37), false, {10, 35}},
      {"an ONL of late degeneration, 17-23 um: below its range or in its lowest tenth",
       "ONL",
       evenMap(5000, 17, 23, 0, 0, 800),
       true,
       {15, 25}},
      {"outer segments of 4-8 um, all below their range", "OS", evenMap(5000, 4, 8), true, {0, 10}},
      {"a total retina of 150-165 um, all below its range", "total", evenMap(5000, 150, 165), true, {150, 165}},
      {"a total retina of 176-184 um: inside its range, in its lowest tenth",
       "total",
       evenMap(5000, 176, 184),
       true,
       {175, 185}},
      {"an ONL of 105-120 um, all above its range", "ONL", evenMap(5000, 105, 120), true, {105, 120}},
      {"a normal total with 3% of its columns at 0 um and 3% at 400 um (segmentation slips)",
       "total",
       joined(evenMap(4700, 220, 245, 150, 0), evenMap(0, 0, 0, 150, 400)),
       false,
       {175, 275}},
      {"thin outer segments with 1.5% of columns at 30 um: the bulk sets the fitted range",
       "OS",
       evenMap(5000, 4, 8, 75, 30),
       true,
       {0, 10}},
      {"half an ONL in its lowest tenth, half mid-range: not more than half",
       "ONL",
       joined(evenMap(2500, 21, 27), evenMap(2500, 50, 70)),
       false,
       {20, 100}},
      {"a map whose every column is NaN", "total", evenMap(0, 0, 0, 0, 0, 4000), false, {175, 275}},
      {"a map of no columns", "ONL", {}, false, {20, 100}},
      {"a thin ONL of 49 columns: too few for percentiles", "ONL", evenMap(49, 17, 19, 0, 0, 1000), false, {20, 100}},
      {"a thin ONL of 50 columns", "ONL", evenMap(50, 17, 19, 0, 0, 1000), true, {15, 20}},
      {"a layer without a fixed range gets its own", "Q to R", evenMap(5000, 12, 31), true, {10, 35}},
      {"a layer without a fixed range, no column", "Q to R", evenMap(0, 0, 0, 0, 0, 100), false, {0, 10}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expectChosenRange(c).hasFixed, std::string(c.layer) != "Q to R");
  }
}

TEST(MapRange, FixedRangesAreTheDocumentedOnes) {
  const struct {
    const char* layer;
    bool has;
    DisplayRange range;
  } cases[] = {
      {"NFL-GCL-IPL", true, {40, 100}}, {"INL", true, {15, 45}},     {"OPL", true, {5, 30}},
      {"ONL", true, {20, 100}},         {"IS", true, {5, 25}},       {"OS", true, {10, 35}},
      {"RPE", true, {5, 25}},           {"total", true, {175, 275}}, {"Q to R", false, {0, 0}},
      {"onl", false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    DisplayRange range{0, 0};
    EXPECT_EQ(fixedRange(c.layer, &range), c.has);
    EXPECT_EQ(range.low, c.range.low);
    EXPECT_EQ(range.high, c.range.high);
    const MapRange chosen = mapRange(c.layer, evenMap(100, 0, 0, 0, 0, 10));
    EXPECT_EQ(chosen.fixed.low, c.range.low);
    EXPECT_EQ(chosen.fixed.high, c.range.high);
  }
}

TEST(MapRange, FittedRangesAreWholeMultiplesOfFiveAtLeastFiveWide) {
  const RangeCase cases[] = {
      {"every column 6.1 um", "OS", evenMap(1000, 6.1, 6.1), true, {5, 10}},
      {"every column 26 um, above the range", "RPE", evenMap(1000, 26, 26), true, {25, 30}},
      {"crossed surfaces, -3 to 2 um", "OS", evenMap(1000, -3, 2), true, {-5, 5}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectChosenRange(c);
  }
}

// ---------------------------------------------------------------------------
// The report of generated eyes.

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a built program with `arguments`, its output into `log`; its exit
// status, -1 when it did not exit normally.
int run(const std::string& program, const std::string& arguments, const fs::path& log) {
  const int status = std::system(
      (std::string(STRATIVO_BIN_DIR) + "/" + program + " " + arguments + " >" + log.string() + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GeneratedEyeReport : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "report_maps_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

// The generator's grid of 128 x 64 columns spans the field of a full-size
// scan: 1400 um each way.
const char* const kVoxelSize = "10.9375 21.875 1.53";
const VoxelSize kVoxel{10.9375, 21.875, 1.53};

const char* const kLayers[] = {"NFL-GCL-IPL", "INL", "OPL", "ONL", "IS", "OS", "RPE", "total"};

struct EyeCase {
  const char* name;
  const char* options;  // the generator's
  std::set<std::string> fitted;
};

// The caption of the page's figure of `file`, "" when the page has none.
std::string captionOf(const std::string& page, const std::string& file) {
  const size_t end = page.find(" (" + file + ")</figcaption>");
  if (end == std::string::npos) return "";
  const size_t start = page.rfind("<figcaption>", end);
  return page.substr(start + 12, end - start - 12);
}

TEST_F(GeneratedEyeReport, ThinLayersGetFittedMapsAndEveryFixedMapKeepsItsRange) {
  const EyeCase cases[] = {
      {"a normal eye", "", {}},
      {"a late-degeneration eye with a thinned inner retina",
       "--onl-um 11 --os-um 8 --ellipsoid-gain 0.4 --inner-scale 0.85",
       {"ONL", "OS", "total"}},
  };
  for (const EyeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path volume = folder_ / "eye.OCT", truth = folder_ / "eye.xml", out = folder_ / "out";
    fs::remove_all(out);
    ASSERT_EQ(run("strativo_synth",
                  std::string("--size 128 64 512 --seed 7 ") + c.options + " --out " + volume.string() + " --truth " +
                      truth.string(),
                  folder_ / "synth.log"),
              0)
        << readFile(folder_ / "synth.log");
    ASSERT_EQ(
        run("StrativoReport", std::string("--voxel-size ") + kVoxelSize + " " + truth.string() + " " + out.string(),
            folder_ / "report.log"),
        0)
        << readFile(folder_ / "report.log");
    const std::string page = readFile(out / "report.html");

    LayerDocument document;
    std::string error;
    ASSERT_TRUE(readLayerDocument(truth.string(), &document, &error)) << error;
    const FieldSectors field(document, kVoxel, 250);
    const std::vector<Layer> layers = reportLayers(document);
    ASSERT_EQ(layers.size(), 8u);
    for (size_t l = 0; l < layers.size(); ++l) {
      const Layer& layer = layers[l];
      SCOPED_TRACE(layer.name);
      ASSERT_EQ(layer.name, kLayers[l]);
      const std::string file = "map_" + fileSafeName(layer.name) + ".png", fitted = fittedMapFile(file);
      DisplayRange fixed{0, 0};
      ASSERT_TRUE(fixedRange(layer.name, &fixed));
      const std::string fixedText = std::to_string(static_cast<int>(fixed.low)) + "-" +
                                    std::to_string(static_cast<int>(fixed.high)) + " \xC2\xB5m";

      // map_<layer>.png is always the map over the fixed range, as the
      // cohort's thumbnails and other eyes' reports show it.
      const std::vector<float> map = thicknessMap(document, field, layer);
      EXPECT_TRUE(readFile(out / file) == drawThicknessMap(field, layer, map, fixed))
          << file << " is not the map over the fixed range";
      EXPECT_NE(captionOf(page, file).find("fixed range, " + fixedText), std::string::npos) << captionOf(page, file);

      if (c.fitted.count(layer.name) == 0) {
        EXPECT_FALSE(fs::exists(out / fitted));
        EXPECT_EQ(captionOf(page, fitted), "");
        EXPECT_EQ(captionOf(page, file).find("fitted"), std::string::npos) << captionOf(page, file);
        continue;
      }
      // The fitted map says so, with its numbers, and lies where this eye's
      // thickness does: below the fixed range.
      ASSERT_TRUE(fs::exists(out / fitted));
      const std::string caption = captionOf(page, fitted);
      std::smatch numbers;
      ASSERT_TRUE(
          std::regex_search(caption, numbers, std::regex("colours fitted to this eye, (-?[0-9]+)-([0-9]+) \xC2\xB5m")))
          << caption;
      const double low = std::stod(numbers[1]), high = std::stod(numbers[2]);
      EXPECT_LT(low, high);
      EXPECT_LE(high, fixed.low + 0.1 * (fixed.high - fixed.low));
      EXPECT_NE(caption.find("the fixed range, " + fixedText), std::string::npos) << caption;
      EXPECT_TRUE(readFile(out / fitted) ==
                  drawThicknessMap(field, layer, map, {low, high},
                                   "colours fitted to this eye; the fixed range is " + fixedText))
          << fitted << " is not the map over the range its caption names";
      // The page shows the fitted map first and keeps the fixed one folded.
      EXPECT_LT(page.find("(" + fitted + ")"), page.find("<details><summary>The maps fitted"));
      EXPECT_GT(page.find("(" + file + ")"), page.find("<details><summary>The maps fitted"));
    }
  }
}

}  // namespace
