// Tests of the outer segmentation: column filters, the column shift, the
// search adapters (one, three and four surfaces), end to end the five outer
// surfaces on generated volumes against their truth, and the outer anatomy
// measured from drawn volumes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <itkCastImageFilter.h>
#include <tinyxml.h>

#include "imageops/image_ops.h"
#include "octvolume/bioptigen_reader.h"
#include "segmentation/common/search_adapters.h"
#include "segmentation/layer_segmenter.h"
#include "segmentation/outer/column_filters.h"
#include "segmentation/outer/outer_anatomy.h"
#include "segmentation/outer/outer_separations.h"
#include "tests/support/slow_test.h"
#include "tools/field_geometry.h"

namespace {

DoubleImage::Pointer makeVolume(int X, int Y, int Z, const std::function<double(int, int, int)>& value) {
  DoubleImage::Pointer volume = DoubleImage::New();
  DoubleImage::RegionType region;
  region.SetSize(
      {{static_cast<itk::SizeValueType>(X), static_cast<itk::SizeValueType>(Y), static_cast<itk::SizeValueType>(Z)}});
  volume->SetRegions(region);
  volume->Allocate();
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x) volume->SetPixel({{x, y, z}}, value(x, y, z));
  return volume;
}

double voxel(const DoubleImage::Pointer& volume, int x, int y, int z) { return volume->GetPixel({{x, y, z}}); }

int sizeOf(const DoubleImage::Pointer& volume, int axis) {
  return static_cast<int>(volume->GetLargestPossibleRegion().GetSize()[axis]);
}

// ---- Column contrast filters ---------------------------------------------

struct StepCase {
  const char* name;
  double above;  // intensity at depths < edge
  double below;  // intensity at depths >= edge
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.above << " above the edge, " << c.below << " below"; }

class AxialBoxStepEdge : public ::testing::TestWithParam<StepCase> {};

TEST_P(AxialBoxStepEdge, GivesTenAndFiveTimesTheStepAroundTheEdge) {
  const StepCase c = GetParam();
  const int edge = 6;
  DoubleImage::Pointer volume = makeVolume(9, 3, 13, [&](int, int, int z) { return z < edge ? c.above : c.below; });
  DoubleImage::Pointer down = axialBoxStepDown(volume, 4, 2);
  DoubleImage::Pointer up = axialBoxStepUp(volume, 4, 2);
  const double step = c.above - c.below;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x)
      for (int z = 0; z < 13; ++z) {
        double expected = 0.0;
        if (z == edge - 1 || z == edge) expected = 10 * step;
        if (z == edge - 2 || z == edge + 1) expected = 5 * step;
        EXPECT_DOUBLE_EQ(voxel(down, x, y, z), expected) << x << " " << y << " " << z;
        EXPECT_DOUBLE_EQ(voxel(up, x, y, z), -expected) << x << " " << y << " " << z;
      }
}

INSTANTIATE_TEST_SUITE_P(Steps, AxialBoxStepEdge,
                         ::testing::Values(StepCase{"DarkerBelow", 3.0, 1.0}, StepCase{"BrighterBelow", 0.25, 2.0},
                                           StepCase{"NoStep", -1.0, -1.0}),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(AxialBoxStep, IsZeroOnAVolumeConstantAlongDepth) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> intensity(0.0, 1.0);
  std::vector<double> columns(7 * 4);
  for (double& c : columns) c = intensity(random);
  DoubleImage::Pointer volume = makeVolume(7, 4, 10, [&](int x, int y, int) { return columns[x + 7 * y]; });
  DoubleImage::Pointer down = axialBoxStepDown(volume, 4, 2);
  DoubleImage::Pointer up = axialBoxStepUp(volume, 4, 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 7; ++x)
      for (int z = 0; z < 10; ++z) {
        EXPECT_NEAR(voxel(down, x, y, z), 0.0, 1e-12);
        EXPECT_NEAR(voxel(up, x, y, z), 0.0, 1e-12);
      }
}

// One bright voxel shows the window's shape: 5 A-scans wide, 2 depths above
// and below, only in its own B-scan, and the voxel's own depth left out.
TEST(AxialBoxStep, WindowCoversFiveAScansAndTwoDepthsOnEachSideInOneBScan) {
  const int x0 = 5, y0 = 1, z0 = 6;
  DoubleImage::Pointer volume =
      makeVolume(11, 3, 13, [&](int x, int y, int z) { return x == x0 && y == y0 && z == z0 ? 1.0 : 0.0; });
  DoubleImage::Pointer down = axialBoxStepDown(volume, 4, 2);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x)
      for (int z = 0; z < 13; ++z) {
        double expected = 0.0;
        if (y == y0 && std::abs(x - x0) <= 2) {
          if (z == z0 + 1 || z == z0 + 2) expected = 1.0;   // the voxel lies above
          if (z == z0 - 1 || z == z0 - 2) expected = -1.0;  // the voxel lies below
        }
        EXPECT_DOUBLE_EQ(voxel(down, x, y, z), expected) << x << " " << y << " " << z;
      }
}

// At the x borders the nearest A-scan stands in for the missing ones.
TEST(AxialBoxStep, RepeatsTheBorderAScan) {
  DoubleImage::Pointer volume =
      makeVolume(6, 1, 8, [](int x, int, int z) { return z < 4 ? (x == 0 ? 2.0 : 0.0) : 0.0; });
  DoubleImage::Pointer down = axialBoxStepDown(volume, 4, 2);
  // Column 0 sees A-scans -2..2, three of which are A-scan 0 (value 2).
  EXPECT_DOUBLE_EQ(voxel(down, 0, 0, 4), 2 * 3 * 2.0);
  EXPECT_DOUBLE_EQ(voxel(down, 2, 0, 4), 2 * 1 * 2.0);
  EXPECT_DOUBLE_EQ(voxel(down, 3, 0, 4), 0.0);
}

// ---- Column shift ----------------------------------------------------------

TEST(ShiftColumnsInDepth, MovesEachColumnByItsOwnShift) {
  const int X = 4, Y = 2, Z = 9;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> intensity(1.0, 2.0);
  std::vector<double> values(X * Y * Z);
  for (double& v : values) v = intensity(random);
  auto in = [&](int x, int y, int z) { return values[x + X * (y + Y * z)]; };
  DoubleImage::Pointer volume = makeVolume(X, Y, Z, in);
  // Row y = 0: no shift, down 3, up 2, down by the whole depth;
  // row y = 1: down beyond the depth, up beyond it, up 1, down 1.
  const std::vector<std::vector<int>> shift = {{0, 3, -2, Z}, {Z + 5, -Z, -1, 1}};
  const double fill = -7.5;
  DoubleImage::Pointer out = shiftColumnsInDepth(volume, shift, fill);
  ASSERT_EQ(sizeOf(out, 2), Z);
  for (int y = 0; y < Y; ++y)
    for (int x = 0; x < X; ++x)
      for (int z = 0; z < Z; ++z) {
        const int source = z - shift[y][x];
        const double expected = source >= 0 && source < Z ? in(x, y, source) : fill;
        EXPECT_EQ(voxel(out, x, y, z), expected) << x << " " << y << " " << z;
      }
  // The input is only read.
  EXPECT_EQ(voxel(volume, 1, 0, 0), in(1, 0, 0));
}

// ---- Search adapters -------------------------------------------------------

// Cost volumes with one zero-cost depth per column (1 elsewhere); the depths
// vary with x and y, differently in each slice, so that a transposed or
// swapped slice gives other surfaces.
constexpr int kX = 6, kY = 4, kZ = 32;

int planted(int k, int x, int y) { return 2 + 7 * k + (x % 3) + (y % 2) * 2; }

DoubleImage::Pointer plantedCost(int k) {
  return makeVolume(kX, kY, kZ, [k](int x, int y, int z) { return z == planted(k, x, y) ? 0.0 : 1.0; });
}

Surface plantedSurface(int k) {
  Surface surface(kY, std::vector<int>(kX));
  for (int y = 0; y < kY; ++y)
    for (int x = 0; x < kX; ++x) surface[y][x] = planted(k, x, y);
  return surface;
}

SmoothnessMap looseSmoothness(int rows = kY) {
  return SmoothnessMap(rows, std::vector<std::pair<int, int>>(kX, {kZ, kZ}));
}

SeparationMap separationOf(int value) { return SeparationMap(kY, std::vector<int>(kX, value)); }

SurfaceLimits looseLimits(int rows = kY) { return {looseSmoothness(rows), looseSmoothness()}; }

Separation oneToTwelve() { return {separationOf(1), separationOf(12)}; }

// Each surface k comes from cost volume k, in single precision for one and
// three surfaces and in double precision for four.
TEST(SearchAdapters, SurfaceKComesFromVolumeK) {
  EXPECT_EQ(searchSurfaceImages<float>({plantedCost(0)}, {looseLimits()}, {}, "one"), SurfaceList({plantedSurface(0)}));

  DoubleImage::Pointer c1 = plantedCost(1);
  EXPECT_EQ(
      searchSurfaceImages<float>({plantedCost(0), c1, plantedCost(2)}, {looseLimits(), looseLimits(), looseLimits()},
                                 {oneToTwelve(), oneToTwelve()}, "three"),
      SurfaceList({plantedSurface(0), plantedSurface(1), plantedSurface(2)}));
  // A volume the caller still holds is not changed by the packing.
  EXPECT_EQ(voxel(c1, 0, 0, planted(1, 0, 0)), 0.0);

  EXPECT_EQ(searchSurfaceImages<double>({plantedCost(0), plantedCost(1), plantedCost(2), plantedCost(3)},
                                        std::vector<SurfaceLimits>(4, looseLimits()),
                                        {oneToTwelve(), oneToTwelve(), oneToTwelve()}, "four"),
            SurfaceList({plantedSurface(0), plantedSurface(1), plantedSurface(2), plantedSurface(3)}));
}

// An x-direction smoothness map with too few rows makes the search fail: the
// failure names the step and carries the graph search's text, and nothing
// is printed.
TEST(SearchAdapters, AFailedSearchThrowsItsStepAndCause) {
  testing::internal::CaptureStdout();
  try {
    searchSurfaceImages<double>({plantedCost(0), plantedCost(1), plantedCost(2), plantedCost(3)},
                                {looseLimits(), looseLimits(), looseLimits(), looseLimits(kY - 1)},
                                {oneToTwelve(), oneToTwelve(), oneToTwelve()}, "the band at half resolution");
    ADD_FAILURE() << "no exception";
  } catch (const SearchFailure& failure) {
    EXPECT_EQ(failure.step(), "the band at half resolution");
    EXPECT_EQ(failure.cause(), "optnet_pr_3d_multi::set_params: Invalid argument.");
    EXPECT_STREQ(
        failure.what(),
        "the search for the band at half resolution failed: optnet_pr_3d_multi::set_params: Invalid argument.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Search adapters with pins ---------------------------------------------

PinGrid noPins() { return PinGrid(kY, std::vector<int>(kX, -1)); }

PinGrid pinAt(int x, int y, int depth, PinGrid grid = noPins()) {
  grid[y][x] = depth;
  return grid;
}

StagePins twoSurfacePins(PinGrid first, PinGrid second, bool coarse, std::vector<std::string>* notes) {
  StagePins pins;
  pins.grids = {std::move(first), std::move(second)};
  pins.names = {10, 11};
  pins.letGoOfContradictions = coarse;
  pins.notes = notes;
  return pins;
}

SurfaceList searchTwoWithPins(StagePins& pins, SurfaceLimits limits = looseLimits()) {
  return searchSurfaceImages<float>({plantedCost(0), plantedCost(1)}, {limits, limits}, {oneToTwelve()}, "two", &pins);
}

// What a search does with its pins, case by case: which columns end where,
// and whether the search had to ease a pin or widen a separation.
struct PinCase {
  const char* name;
  PinGrid first, second;
  bool coarse;
  // One column to look at after the search, its depths on both surfaces.
  int x, y, firstDepth, secondDepth;
  std::size_t eased;
  bool noted;
};

TEST(SearchAdapters, PinsHoldOrAreEasedAndSaidSo) {
  const int p0 = planted(0, 2, 1), p1 = planted(1, 2, 1);
  const PinCase cases[] = {
      {"grids without a pin: the search as without", noPins(), noPins(), false, 2, 1, p0, p1, 0, false},
      {"a pin holds, the other surface follows its costs", pinAt(2, 1, p0 + 3), noPins(), false, 2, 1, p0 + 3, p1, 0,
       false},
      {"pins closer than the separation widen it", pinAt(2, 1, 20), pinAt(2, 1, 20), false, 2, 1, 20, 20, 0, true},
      {"a pin below the depths is eased", noPins(), pinAt(2, 1, kZ + 5), false, 2, 1, p0, p1, 1, true},
      {"a coarse search drops crossing pins", pinAt(2, 1, 20), pinAt(2, 1, 10), true, 2, 1, p0, p1, 0, false},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    StagePins pins = twoSurfacePins(c.first, c.second, c.coarse, &notes);
    const SurfaceList found = searchTwoWithPins(pins);
    EXPECT_EQ(found[0][c.y][c.x], c.firstDepth);
    EXPECT_EQ(found[1][c.y][c.x], c.secondDepth);
    EXPECT_EQ(pins.eased.size(), c.eased);
    EXPECT_EQ(!notes.empty(), c.noted);
  }
}

// A stroke steeper than the surface may rise between two A-scans: the
// search goes round the second pin and keeps the first.
TEST(SearchAdapters, AStrokeSteeperThanTheLimitsIsEased) {
  SurfaceLimits tight;
  tight.x = SmoothnessMap(kY, std::vector<std::pair<int, int>>(kX, {1, 1}));
  tight.y = SmoothnessMap(kY, std::vector<std::pair<int, int>>(kX, {kZ, kZ}));
  std::vector<std::string> notes;
  StagePins pins = twoSurfacePins(pinAt(3, 2, 15, pinAt(2, 2, 5)), noPins(), false, &notes);
  const SurfaceList found = searchTwoWithPins(pins, tight);
  EXPECT_EQ(found[0][2][2], 5);
  ASSERT_EQ(pins.eased.size(), 1u);
  EXPECT_EQ(pins.eased[0].x, 3);
  EXPECT_EQ(pins.eased[0].depth, 15);
  EXPECT_EQ(notes.size(), 1u);
}

TEST(SearchAdapters, CrossingPinsAreRefusedWithTheirPlace) {
  StagePins pins = twoSurfacePins(pinAt(4, 3, 20), pinAt(4, 3, 12), false, nullptr);
  try {
    searchTwoWithPins(pins);
    ADD_FAILURE() << "no exception";
  } catch (const PinsCannotHold& cannot) {
    EXPECT_EQ(cannot.name(), 11);
    EXPECT_EQ(cannot.x(), 4);
    EXPECT_EQ(cannot.y(), 3);
    EXPECT_EQ(cannot.step(), "two");
  }
}

// ---- End to end on generated volumes ---------------------------------------

// A volume made by the generator, with its truth, in a folder of its own.
class GeneratedVolume {
public:
  GeneratedVolume(int ascans, int bscans, int depth, int seed) {
    std::ostringstream name;
    name << "strativo_outer_" << ascans << "x" << bscans << "x" << depth << "_" << seed << "_" << ::getpid();
    m_Folder = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(m_Folder);
    std::ostringstream command;
    command << STRATIVO_BIN_DIR << "/strativo_synth --size " << ascans << " " << bscans << " " << depth << " --seed "
            << seed << " --preset normal --out " << volumePath() << " --truth " << truthPath() << " > "
            << (m_Folder / "synth.log").string() << " 2>&1";
    m_Status = std::system(command.str().c_str());
  }
  ~GeneratedVolume() { std::filesystem::remove_all(m_Folder); }

  bool made() const { return m_Status == 0; }
  std::string volumePath() const { return (m_Folder / "volume.OCT").string(); }
  std::string truthPath() const { return (m_Folder / "truth.xml").string(); }

private:
  std::filesystem::path m_Folder;
  int m_Status = -1;
};

// The working volume exactly as the run prepares it for a scan that is not
// 1000 A-scans wide: cast, B-scans averaged over 3, rescaled to [0, 1].
DoubleImage::Pointer preparedVolume(const std::string& path) {
  using CastFilter = itk::CastImageFilter<UIntImage, DoubleImage>;
  CastFilter::Pointer cast = CastFilter::New();
  cast->SetInput(readBioptigenVolume(path.c_str()));
  cast->Update();
  DoubleImage::Pointer volume = cast->GetOutput();
  volume->DisconnectPipeline();
  return rescaleIntensity(averageAdjacentBScans(std::move(volume), 3), 0.0, 1.0);
}

// The surfaces of a surfaces document, in document order.
SurfaceList readSurfacesDocument(const std::string& path) {
  SurfaceList surfaces;
  TiXmlDocument document(path.c_str());
  if (!document.LoadFile()) return surfaces;
  const TiXmlElement* root = document.RootElement();
  for (const TiXmlElement* s = root->FirstChildElement("surface"); s; s = s->NextSiblingElement("surface")) {
    Surface surface;
    for (const TiXmlElement* b = s->FirstChildElement("bscan"); b; b = b->NextSiblingElement("bscan")) {
      std::vector<int> row;
      for (const TiXmlElement* z = b->FirstChildElement("z"); z; z = z->NextSiblingElement("z"))
        row.push_back(std::atoi(z->GetText()));
      surface.push_back(std::move(row));
    }
    surfaces.push_back(std::move(surface));
  }
  return surfaces;
}

// Mean unsigned distance over the columns the scorer compares.
double meanUnsignedError(const Surface& found, const Surface& truth) {
  const int bscans = static_cast<int>(truth.size());
  const int ascans = static_cast<int>(truth[0].size());
  double sum = 0.0;
  int count = 0;
  for (int y = 0; y < bscans; ++y)
    for (int x = 0; x < ascans; ++x)
      if (isScoredColumn(x, y, ascans, bscans)) {
        sum += std::abs(found[y][x] - truth[y][x]);
        ++count;
      }
  return count ? sum / count : 0.0;
}

// Small volumes cover the same field as full-size ones with far fewer
// A-scans, so the surfaces are steep from column to column and the row
// smoothing bends them: the errors are larger than on a full-size scan. Each
// surface is held to 1.4 times the mean unsigned error measured on its
// volume, rounded up to 0.05 (the generator and the segmentation are
// deterministic, so the figures are exact for these volumes): a regression
// that makes a surface 40% worse fails.
struct EndToEndCase {
  int ascans, bscans, depth, seed;
  // Mean unsigned error allowed, voxels, for the top surface and the four
  // band surfaces (truth surfaces 1, 5, 6, 7 and 8).
  std::array<double, 5> tolerance;
};

void expectOuterSurfacesNearTruth(const EndToEndCase& c) {
  GeneratedVolume generated(c.ascans, c.bscans, c.depth, c.seed);
  ASSERT_TRUE(generated.made()) << "strativo_synth failed";
  const SurfaceList truth = readSurfacesDocument(generated.truthPath());
  ASSERT_EQ(truth.size(), 8u);

  LayerSegmenter segmenter;
  segmenter.setImage(preparedVolume(generated.volumePath()));
  segmenter.setSurfaces({Surface{{1}}}, {});  // replaced by the step
  testing::internal::CaptureStdout();
  segmenter.segmentOuterSurfaces();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("SEGMENTING OUTER SURFACES OF MOUSE BIOPTOGEN SCAN...\n", 0), 0u) << printed;

  const SurfaceList& found = segmenter.outerSurfaces();
  ASSERT_EQ(found.size(), 5u);
  // Top surface = truth surface 1 (index 0), band = truth surfaces 5 to 8.
  const int truthIndex[5] = {0, 4, 5, 6, 7};
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(found[k].size(), static_cast<std::size_t>(c.bscans)) << "surface " << k;
    for (const auto& row : found[k]) ASSERT_EQ(row.size(), static_cast<std::size_t>(c.ascans)) << "surface " << k;
    const double error = meanUnsignedError(found[k], truth[truthIndex[k]]);
    EXPECT_LE(error, c.tolerance[k]) << "outer surface " << k << " against truth surface " << truthIndex[k] + 1;
    std::printf("outer surface %d (truth %d): mean unsigned error %.3f\n", k, truthIndex[k] + 1, error);
  }
}

// The levels halve the grid down to an eighth and a fine column looks up the
// coarse column (x/2, y/2): other sizes are refused before any work.
TEST(OuterSurfaces, RefusesSizesThatAreNotMultiplesOfFour) {
  for (const auto& size : std::vector<std::pair<int, int>>{{10, 8}, {8, 6}}) {
    SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
    LayerSegmenter segmenter;
    segmenter.setImage(makeVolume(size.first, size.second, 16, [](int, int, int z) { return z; }));
    try {
      segmenter.segmentOuterSurfaces();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_NE(std::string(refusal.what()).find("multiples of 4"), std::string::npos) << refusal.what();
    }
    EXPECT_TRUE(segmenter.outerSurfaces().empty());
  }
}

// Not 400 B-scans: no disc masks. 512 samples is the least depth that holds
// the retina at its real scale, which the level-8 separations expect. The
// level-8 grid needs a few columns across the nerve head: at 64 x 48 it is
// 8 x 6, the cup fills whole coarse columns, and on some seeds the coarse top
// surface stays above it and the finer levels follow it (8 to 40 voxels of
// error), whatever the anatomy around it. From 16 x 12 on it is found.
TEST(OuterEndToEnd, FindsTheFiveOuterSurfacesOfAScanWithoutDiscField) {
  expectOuterSurfacesNearTruth({128,
                                96,
                                512,
                                3,
                                {1.90,     // measured 1.341
                                 1.05,     // measured 0.733
                                 1.25,     // measured 0.892
                                 1.05,     // measured 0.728
                                 0.95}});  // measured 0.662
}

// 400 B-scans: every search works on cost volumes masked to the disc. Narrower
// scans leave the band too steep between neighbouring A-scans for its
// smoothness limits (48 A-scans: 8 voxels of error). Slow: the 400-B-scan
// volume takes long under the sanitizers.
SLOW_TEST(OuterEndToEnd, FindsTheFiveOuterSurfacesOfAScanWithDiscField) {
  expectOuterSurfacesNearTruth({64,
                                400,
                                512,
                                4,
                                {2.95,     // measured 2.098
                                 3.30,     // measured 2.351
                                 3.35,     // measured 2.370
                                 2.75,     // measured 1.929
                                 2.45}});  // measured 1.749
}

}  // namespace

// ---- The outer anatomy measured from the volume ------------------------------

namespace anatomy_test {

// An eye drawn layer by layer below the top surface, in whole voxels, as a
// grader would place the surfaces; choroid 0 draws no lower edge (the
// choroid's level goes on to the bottom of the scan).
struct DrawnEye {
  int ellipsoidDepth, ellipsoidThickness, outerSegments, rpe, choroid;
  double ellipsoidGain;
};

// Where the top surface lies: flat at 80, or tilted across the grid.
enum class Top { Flat, Tilted };

struct AnatomyCase {
  const char* name;
  DrawnEye eye;
  Top top;
  double noiseDecades;  // standard deviation of the noise per voxel, decades of intensity
  bool shadowedTile;    // tile (1, 1) under a vessel whose shadow leaves no signal
  double toleranceVoxels;
  int mayFallBack;  // tiles outside the shadow that may fall back on noise, per quantity
};

void PrintTo(const AnatomyCase& c, std::ostream* out) { *out << c.name; }

constexpr int kSide = 32, kDepth = 400, kTile = 8;
// The working volume's scale: about 0.18 of its range per decade of the
// scan's intensity.
constexpr double kUnitsPerDecade = 0.18;

int topDepth(Top top, int x, int y) { return top == Top::Flat ? 80 : 50 + 2 * x + y; }

// Reflectivity at depth d below the top surface (the mouse retina's layers,
// relative to the noise floor).
double reflectivity(const DrawnEye& e, int d) {
  if (d < 0) return 0.1;
  const int bmeis = e.ellipsoidDepth, isos = bmeis + e.ellipsoidThickness, ibRpe = isos + e.outerSegments;
  const int obRpe = ibRpe + e.rpe;
  const double inner[][2] = {{15, 1500}, {50, 200}, {70, 14}, {80, 240}};
  for (const auto& layer : inner)
    if (d < layer[0]) return layer[1];
  if (d < bmeis - 8) return 7;    // outer nuclear layer
  if (d < bmeis - 6) return 110;  // external limiting membrane
  if (d < bmeis) return 10;       // myoid
  if (d < isos) return 600 * e.ellipsoidGain;
  if (d < ibRpe) return 38;
  if (d < obRpe) return 1200;
  if (e.choroid == 0 || d < obRpe + e.choroid) return 170;
  return 25 * std::exp(-(d - obRpe - e.choroid) / 8.0);
}

// The volume of one case: the log-compressed intensity blurred along depth
// (a Gaussian of one voxel) and noisy, on the working volume's scale.
DoubleImage::Pointer drawnVolume(const AnatomyCase& c) {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, c.noiseDecades);
  std::vector<double> column(kDepth), blurred(kDepth);
  DoubleImage::Pointer volume = makeVolume(kSide, kSide, kDepth, [](int, int, int) { return 0.0; });
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool shadowed = c.shadowedTile && x / kTile == 1 && y / kTile == 1;
      const int top = topDepth(c.top, x, y);
      for (int z = 0; z < kDepth; ++z) {
        const double gain = shadowed && z > top + 20 ? 1e-4 : 1.0;
        column[z] = std::log10(gain * reflectivity(c.eye, z - top) + 1);
      }
      for (int z = 0; z < kDepth; ++z) {
        double sum = 0, weight = 0;
        for (int i = -3; i <= 3; ++i) {
          const double w = std::exp(-0.5 * i * i);
          sum += w * column[std::clamp(z + i, 0, kDepth - 1)];
          weight += w;
        }
        blurred[z] = sum / weight;
      }
      for (int z = 0; z < kDepth; ++z) volume->SetPixel({{x, y, z}}, kUnitsPerDecade * (blurred[z] + noise(random)));
    }
  return volume;
}

Surface drawnTop(Top top) {
  Surface surface(kSide, std::vector<int>(kSide));
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) surface[y][x] = topDepth(top, x, y);
  return surface;
}

const DrawnEye kNormalEye{122, 8, 13, 8, 11, 1.0};

class OuterAnatomyCase : public ::testing::TestWithParam<AnatomyCase> {};

// Every quantity of the volume within the case's tolerance of the drawn
// one. Without a choroid edge below the RPE no tile finds one, so the
// reading cannot tell the RPE from a bright choroid: the tiles keep what
// they measured, the volume takes no quantity.
TEST_P(OuterAnatomyCase, MeasuresTheDrawnAnatomy) {
  const AnatomyCase& c = GetParam();
  AnatomyOptions options;
  options.tileAscans = kTile;
  const OuterAnatomy a = estimateOuterAnatomy(drawnVolume(c), drawnTop(c.top), options);
  ASSERT_EQ(a.tilesX, kSide / kTile);
  ASSERT_EQ(a.tilesY, kSide / kTile);

  const DrawnEye& e = c.eye;
  const double drawn[kAnatomyQuantities] = {
      static_cast<double>(e.ellipsoidDepth), static_cast<double>(e.ellipsoidThickness),
      static_cast<double>(e.outerSegments), static_cast<double>(e.rpe), static_cast<double>(e.rpe + e.choroid)};
  for (int q = 0; q < kAnatomyQuantities; ++q) {
    SCOPED_TRACE(anatomyQuantityName(static_cast<AnatomyQuantity>(q)));
    const AnatomyValue& v = a.volume[q];
    if (e.choroid == 0) {
      EXPECT_FALSE(v.decided);
      EXPECT_EQ(v.reason, AnatomyFallback::AmbiguousRpe);
      EXPECT_EQ(v.voxels, kAnatomyDefaults[q].nominal());
      EXPECT_EQ(a.tilesWithChoroidEdge, 0);
      const bool edge = static_cast<AnatomyQuantity>(q) == AnatomyQuantity::RpeToChoroidEdge;
      for (const AnatomyTile& t : a.tiles) EXPECT_EQ(t.values[q].decided, !edge);
      continue;
    }
    EXPECT_TRUE(v.decided) << anatomyFallbackName(v.reason);
    EXPECT_NEAR(v.voxels, drawn[q], c.toleranceVoxels);
    EXPECT_NEAR(v.microns, v.voxels * 1.53, 1e-9);
    int fellBack = 0;
    for (int ty = 0; ty < a.tilesY; ++ty)
      for (int tx = 0; tx < a.tilesX; ++tx) {
        const bool decided = a.tile(tx, ty).values[q].decided;
        if (c.shadowedTile && tx == 1 && ty == 1)
          EXPECT_FALSE(decided) << "the shadowed tile";
        else
          fellBack += decided ? 0 : 1;
      }
    EXPECT_LE(fellBack, c.mayFallBack);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DrawnEyes, OuterAnatomyCase,
    ::testing::Values(
        AnatomyCase{"NormalEye", kNormalEye, Top::Flat, 0, false, 0.75, 0},
        AnatomyCase{"ThinOnlShortOuterSegmentsWeakEllipsoid", {95, 7, 5, 8, 11, 0.4}, Top::Tilted, 0, false, 0.75, 0},
        AnatomyCase{"ThinChoroid", {122, 8, 13, 8, 5, 1.0}, Top::Tilted, 0, false, 0.75, 0},
        AnatomyCase{"ThickRpe", {122, 8, 13, 11, 11, 1.0}, Top::Flat, 0, false, 0.75, 0},
        AnatomyCase{"NoChoroidEdge", {122, 8, 13, 8, 0, 1.0}, Top::Flat, 0, false, 0.75, 0},
        AnatomyCase{"Noisy", kNormalEye, Top::Tilted, 0.5, false, 1.5, 2},
        AnatomyCase{"VesselShadowOverOneTile", kNormalEye, Top::Tilted, 0.1, true, 1.0, 0}),
    [](const ::testing::TestParamInfo<AnatomyCase>& info) { return std::string(info.param.name); });

}  // namespace anatomy_test

// ---- The separations derived from a measured anatomy ----------------------------

namespace separations_test {

constexpr double kUndecided = -1;
using Distances = std::array<double, kAnatomyQuantities>;  // full-resolution voxels, kUndecided where not measured

AnatomyValues valuesOf(const Distances& distances) {
  AnatomyValues values;
  for (int q = 0; q < kAnatomyQuantities; ++q) {
    values[q].decided = distances[q] != kUndecided;
    values[q].voxels = values[q].decided ? distances[q] : kAnatomyDefaults[q].nominal();
    values[q].reason = values[q].decided ? AnatomyFallback::None : AnatomyFallback::NoClearStep;
  }
  return values;
}

OuterAnatomy anatomyOf(const Distances& volume, const std::vector<Distances>& tiles) {
  OuterAnatomy anatomy;
  anatomy.tilesX = static_cast<int>(tiles.size());
  anatomy.tilesY = 1;
  for (const Distances& distances : tiles) {
    AnatomyTile tile;
    tile.values = valuesOf(distances);
    anatomy.tiles.push_back(tile);
  }
  anatomy.volume = valuesOf(volume);
  return anatomy;
}

bool sameRange(SeparationRange a, SeparationRange b) { return a.minimum == b.minimum && a.maximum == b.maximum; }

// Every pair of neighbouring surfaces of every stage: its separation, the
// stage's resolution factor, and the distance it spans.
struct Pair {
  const char* name;
  SeparationRange range;
  SeparationRange fixed;
  int factor;
  double distance;
};

std::vector<Pair> pairsOf(const OuterSeparations& s, const Distances& d) {
  const OuterSeparations f;
  const double band[3] = {d[1], d[2], d[4]};
  std::vector<Pair> pairs = {
      {"level 8 top-middle", s.level8TopToMiddle, f.level8TopToMiddle, 8, d[0]},
      {"level 8 middle-bottom", s.level8MiddleToBottom, f.level8MiddleToBottom, 8, d[1] + d[2] + d[4]},
      {"quarter BMEIS-IB_RPE", s.quarter[0], f.quarter[0], 4, d[1] + d[2]},
      {"quarter IB_RPE-choroid", s.quarter[1], f.quarter[1], 4, d[4]},
      {"pinned IB_RPE-OB_RPE", s.pinned[0], f.pinned[0], 1, d[3]},
      {"pinned OB_RPE-choroid", s.pinned[1], f.pinned[1], 1, d[4] - d[3]},
  };
  for (int k = 0; k < 3; ++k) {
    pairs.push_back({"half", s.half[k], f.half[k], 2, band[k]});
    pairs.push_back({"full", s.full[k], f.full[k], 1, band[k]});
  }
  return pairs;
}

struct SeparationCase {
  const char* name;
  Distances volume;
  std::vector<Distances> tiles;
  std::vector<Distances> admitted = {};  // what every stage must admit; empty: every tile
};

Distances eyeWith(double depth, double ellipsoid) { return {depth, ellipsoid, 12, 8, 19}; }

// Eyes inside and far outside the fixed separations (ILM to BMEIS, BMEIS to
// IS/OSJ, outer segments, RPE, IB_RPE to the choroid's edge): whatever the
// eye, every stage must admit the distance measured over the volume (a
// fixed separation to within a voxel) and a derived one also the tiles'
// (from the 10th to the 90th percentile), at its own resolution, or the
// band search cannot place its surfaces there.
// The pinned pair below OB_RPE spans no measured distance: the two pinned
// pairs must together reach every distance the full stage allows between
// IB_RPE and its deepest surface, or some columns have no place for OB_RPE.
const SeparationCase kSeparationCases[] = {
    {"a healthy eye", {200, 9, 12, 8, 19}, {{195, 9, 12, 8, 19}, {205, 9, 12, 8, 19}}},
    {"late degeneration", {85, 5, 5, 8, 19}, {{80, 5, 5, 8, 19}, {90, 5.5, 5.5, 8, 19}}},
    {"thin choroid", {200, 9, 12, 8, 10}, {{200, 9, 12, 8, 10}}},
    {"thick RPE", {200, 9, 12, 11.5, 22}, {{200, 9, 12, 11.5, 22}}},
    {"tiles spread past the margin",
     eyeWith(200, 9),
     {eyeWith(100, 4), eyeWith(130, 6), eyeWith(200, 9), eyeWith(200, 9), eyeWith(200, 9), eyeWith(200, 9),
      eyeWith(200, 9), eyeWith(200, 9), eyeWith(200, 9), eyeWith(280, 13), eyeWith(300, 14)},
     {eyeWith(130, 6), eyeWith(280, 13)}},  // the 10th and 90th percentiles
    {"tiny distances", {40, 1, 1, 1, 2}, {{40, 1, 1, 1, 2}}},
};

TEST(OuterSeparations, EveryStageAdmitsWhatTheTilesMeasured) {
  for (const SeparationCase& c : kSeparationCases) {
    SCOPED_TRACE(c.name);
    const OuterSeparations s = deriveSeparations(anatomyOf(c.volume, c.tiles));
    std::vector<Distances> measured = c.admitted.empty() ? c.tiles : c.admitted;
    measured.push_back(c.volume);
    for (const Distances& distances : measured)
      for (const Pair& pair : pairsOf(s, distances)) {
        SCOPED_TRACE(pair.name);
        EXPECT_GE(pair.range.minimum, 1);
        EXPECT_LE(pair.range.minimum, pair.range.maximum);
        if (pair.distance < pair.factor || pair.name == std::string("pinned OB_RPE-choroid")) continue;
        if (sameRange(pair.range, pair.fixed) && &distances != &measured.back()) continue;
        const double slack = sameRange(pair.range, pair.fixed) ? 1 : 0;
        EXPECT_LE(pair.range.minimum * pair.factor - slack, pair.distance);
        EXPECT_GE(pair.range.maximum * pair.factor + slack, pair.distance);
      }
    EXPECT_LE(s.pinned[0].minimum + s.pinned[1].minimum, s.full[2].minimum);
    EXPECT_GE(s.pinned[0].maximum + s.pinned[1].maximum, s.full[2].maximum);
  }
}

// Nothing measured: the fixed separations, every one. A healthy eye (its
// choroid's edge measured within a voxel past the full stage's range): the
// full and pinned stages, whose surfaces are the result, search as by
// default. One quantity measured outside: the pairs made of it follow it,
// those without it stay.
TEST(OuterSeparations, WhatIsNotMeasuredOrFitsKeepsTheFixedSeparations) {
  const Distances nothing = {kUndecided, kUndecided, kUndecided, kUndecided, kUndecided};
  for (const Pair& pair : pairsOf(deriveSeparations(anatomyOf(nothing, {})), nothing)) {
    SCOPED_TRACE(pair.name);
    EXPECT_TRUE(sameRange(pair.range, pair.fixed));
  }
  const Distances healthy = {122.7, 9.7, 10.2, 9.4, 20.9};
  const OuterSeparations h = deriveSeparations(anatomyOf(healthy, {healthy}));
  const OuterSeparations fixed;
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(sameRange(h.full[k], fixed.full[k])) << "full pair " << k;
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(sameRange(h.pinned[k], fixed.pinned[k])) << "pinned pair " << k;

  const Distances onlyChoroid = {kUndecided, kUndecided, kUndecided, kUndecided, 8};
  const OuterSeparations s = deriveSeparations(anatomyOf(onlyChoroid, {onlyChoroid}));
  EXPECT_TRUE(sameRange(s.level8TopToMiddle, fixed.level8TopToMiddle));
  EXPECT_TRUE(sameRange(s.quarter[0], fixed.quarter[0]));
  EXPECT_TRUE(sameRange(s.full[0], fixed.full[0]));
  EXPECT_TRUE(sameRange(s.pinned[0], fixed.pinned[0]));
  EXPECT_TRUE(sameRange(s.full[2], (SeparationRange{6, 10})));  // 8 -+ max(2, 25%)
  EXPECT_TRUE(sameRange(s.quarter[1], (SeparationRange{1, 3})));
}

// A thin choroid whose edge the full stage's fixed separation still
// admits: the pair below OB_RPE must leave room for the eye's 5.4 voxels
// (a minimum of 5 would hold OB_RPE about a voxel above its edge), and the
// two pinned pairs still add up to what the full stage allows.
TEST(OuterSeparations, ThePairBelowTheOuterRpeLeavesRoomForAThinChoroid) {
  const Distances thinChoroid = {122.6, 9.7, 10.2, 9.5, 14.9};
  const OuterSeparations s = deriveSeparations(anatomyOf(thinChoroid, {thinChoroid}));
  const OuterSeparations fixed;
  EXPECT_TRUE(sameRange(s.full[2], fixed.full[2]));
  EXPECT_TRUE(sameRange(s.pinned[0], fixed.pinned[0]));
  EXPECT_LE(s.pinned[1].minimum, 14.9 - 9.5 - 2);
  EXPECT_LE(s.pinned[0].minimum + s.pinned[1].minimum, s.full[2].minimum);
  EXPECT_GE(s.pinned[0].maximum + s.pinned[1].maximum, s.full[2].maximum);
}

// A fixed maximum must reach the measured distance itself where both
// surfaces of the pair are results (held a voxel short, the deeper one
// stays a voxel off its edge). The full stage's deepest surface only
// guides: its maximum may fall short of the choroid's edge, by a voxel, or
// by any distance while its minimum keeps it clear of the RPE's own lower
// edge (2 voxels below it at least); a thick RPE's edge in its reach
// makes it reach the choroid's.
TEST(OuterSeparations, AResultPairsMaximumReachesTheEstimate) {
  enum Expected { Reaches, KeepsTheFixed };
  struct Case {
    const char* name;
    Distances eye;
    std::function<SeparationRange(const OuterSeparations&)> pair;
    Expected expected;
    double distance;
  };
  auto rpePair = [](const OuterSeparations& s) { return s.pinned[0]; };
  auto deepestPair = [](const OuterSeparations& s) { return s.full[2]; };
  const Case cases[] = {
      {"an RPE of 10.6 against a maximum of 10", {122.7, 9.7, 10.2, 10.6, 22}, rpePair, Reaches, 10.6},
      {"an ellipsoid band of 13.5 against a maximum of 13",
       {122.7, 13.5, 10.2, 9.4, 20.9},
       [](const OuterSeparations& s) { return s.full[0]; },
       Reaches,
       13.5},
      {"a choroid edge of 20.9 against a maximum of 20", {122.7, 9.7, 10.2, 9.4, 20.9}, deepestPair, KeepsTheFixed, 0},
      {"a choroid edge of 26 below an RPE of 9.4", {122.7, 9.7, 10.2, 9.4, 26}, deepestPair, KeepsTheFixed, 0},
      {"a choroid edge of 22 below an RPE of 10.6", {122.7, 9.7, 10.2, 10.6, 22}, deepestPair, Reaches, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SeparationRange range = c.pair(deriveSeparations(anatomyOf(c.eye, {c.eye})));
    if (c.expected == Reaches) {
      EXPECT_GE(range.maximum, c.distance);
    } else {
      EXPECT_TRUE(sameRange(range, OuterSeparations().full[2]));
    }
  }
}

// The quarter stage's pull towards the level-8 guide: the design's reach
// of 7 quarter voxels on an eye the level-8 stage fits, the guide's own
// accuracy (2 level-8 voxels) on one shallower than its design, where the
// OPL lies within the design's reach of the band's top.
TEST(OuterSeparations, AShallowEyeDrawsTheQuarterStageCloserToItsGuide) {
  const Distances healthy = {122.7, 9.7, 10.2, 9.4, 20.9};
  const Distances lateDegeneration = {81, 9, 4.1, 9.6, 19.9};
  EXPECT_EQ(deriveSeparations(anatomyOf(healthy, {healthy})).quarterGuideReach, 7);
  EXPECT_EQ(deriveSeparations(anatomyOf(lateDegeneration, {lateDegeneration})).quarterGuideReach, 4);
  const Distances nothing = {kUndecided, kUndecided, kUndecided, kUndecided, kUndecided};
  EXPECT_EQ(deriveSeparations(anatomyOf(nothing, {})).quarterGuideReach, 7);
}

// The rule on one worked distance: 100 voxels get a margin of 25, so
// [75, 125], which is 9..16 at level 8 (floor and ceiling of an eighth).
TEST(OuterSeparations, MarginIsAQuarterOfTheDistanceRoundedOutwards) {
  const Distances eye = {100, kUndecided, kUndecided, kUndecided, kUndecided};
  const OuterSeparations s = deriveSeparations(anatomyOf(eye, {eye}));
  EXPECT_TRUE(sameRange(s.level8TopToMiddle, (SeparationRange{9, 16})))
      << s.level8TopToMiddle.minimum << ".." << s.level8TopToMiddle.maximum;
}

}  // namespace separations_test
