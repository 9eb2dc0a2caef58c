// What every segmentation step asks and shares: the scan's geometry and the
// least volume that can be segmented.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imageops/image_ops.h"
#include "segmentation/common/constraint_maps.h"
#include "segmentation/common/pinned_depths.h"
#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/size_requirements.h"

namespace {

// ---- Which rules are in force ------------------------------------------------

struct RuleCase {
  int ascans, bscans;
  bool masksCosts, writesUndefinedRegion, bandWindowInDisc;
};

TEST(ScanGeometry, DiscRulesFollowTheirOwnSize) {
  const RuleCase cases[] = {
      {400, 400, true, true, true},    {64, 400, true, false, false},  {400, 64, false, true, true},
      {1000, 400, true, false, false}, {128, 64, false, false, false}, {0, 0, false, false, false},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.ascans) + " x " + std::to_string(c.bscans));
    const ScanGeometry geometry(c.ascans, c.bscans);
    for (int level : {1, 2, 4, 8}) EXPECT_EQ(geometry.fieldOfView(level).masksCosts, c.masksCosts) << level;
    EXPECT_EQ(geometry.writesUndefinedRegion(), c.writesUndefinedRegion);
    EXPECT_EQ(geometry.bandWindowInDisc(), c.bandWindowInDisc);
  }
}

// ---- Where the circles lie -----------------------------------------------------

TEST(ScanGeometry, FieldOfViewOnEachLevel) {
  struct LevelCase {
    int level, radius, centreColumn, centreRow;
  };
  const ScanGeometry geometry(100, 400);
  for (const LevelCase& c :
       {LevelCase{1, 210, 50, 200}, LevelCase{2, 105, 25, 100}, LevelCase{4, 52, 12, 50}, LevelCase{8, 26, 6, 25}}) {
    SCOPED_TRACE(c.level);
    const FieldOfView disc = geometry.fieldOfView(c.level);
    EXPECT_EQ(disc.radius, c.radius);
    EXPECT_EQ(disc.circle.centreColumn, c.centreColumn);
    EXPECT_EQ(disc.circle.centreRow, c.centreRow);
    EXPECT_EQ(disc.circle.radiusSquared, static_cast<long>(c.radius) * c.radius);
  }
}

// The field-of-view circle is the one maskOutsideDisc zeroes on and outside.
TEST(ScanGeometry, FieldOfViewIsTheCircleTheCostMaskUses) {
  const ScanGeometry geometry(120, 400);
  const int level = 4;
  DoubleImage::Pointer costs = DoubleImage::New();
  costs->SetRegions(DoubleImage::RegionType(DoubleImage::SizeType{{30, 100, 1}}));
  costs->Allocate();
  costs->FillBuffer(1.0);
  const FieldOfView disc = geometry.fieldOfView(level);
  maskOutsideDisc({costs}, disc.radius);
  int differences = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 30; ++x) {
      const double kept = disc.circle.strictlyInside(x, y) ? 1.0 : 0.0;
      if (costs->GetPixel({{x, y, 0}}) != kept) ++differences;
    }
  EXPECT_EQ(differences, 0);
}

TEST(ScanGeometry, WindowsAndTheUndefinedRegion) {
  const ScanGeometry geometry(128, 64);
  const EnFaceCircle quarter = geometry.topWindowAtLevel4();
  EXPECT_EQ(quarter.centreColumn, 25);
  EXPECT_EQ(quarter.centreRow, 25);
  EXPECT_EQ(quarter.radiusSquared, 729);
  const EnFaceCircle half = geometry.topWindowAtLevel2();
  EXPECT_EQ(half.centreColumn, 8);  // R/2 for both coordinates, R = 64 / 4
  EXPECT_EQ(half.centreRow, 8);
  EXPECT_EQ(half.radiusSquared, 105 * 105);
  const EnFaceCircle band = geometry.bandWindow();
  EXPECT_EQ(band.centreColumn, 25);
  EXPECT_EQ(band.radiusSquared, 689);
  const EnFaceCircle inner = geometry.innerWindow();
  EXPECT_EQ(inner.centreColumn, 64);
  EXPECT_EQ(inner.centreRow, 32);
  EXPECT_EQ(inner.radiusSquared, 210 * 210);
  EXPECT_EQ(geometry.undefinedRegionRadius(), 210);
  const EnFaceCircle undefined = ScanGeometry::undefinedRegionCircle(210);
  EXPECT_EQ(undefined.centreColumn, 200);
  EXPECT_EQ(undefined.centreRow, 200);
  EXPECT_EQ(ScanGeometry::kUndefinedRegionGridSize, 400);
}

// The windows count the circle as inside; the field of view and the
// undefined region count it as outside.
TEST(EnFaceCircle, TheCircleItselfBelongsToOneSideByTheRule) {
  const EnFaceCircle circle{10, 20, 25};
  EXPECT_TRUE(circle.onOrInside(13, 24));  // distance 5: on the circle
  EXPECT_FALSE(circle.strictlyInside(13, 24));
  EXPECT_TRUE(circle.strictlyInside(13, 23));
  EXPECT_FALSE(circle.onOrInside(14, 24));
}

// ---- The least volume ------------------------------------------------------------

TEST(SizeRequirements, LeastWidthForTheNumberOfBScans) {
  struct WidthCase {
    int bscans, leastAScans;
  };
  // 8 B-scans: one row of the one-eighth grid, 25 rows from its window's
  // centre, so the row must reach within 10 columns of column 25. Square
  // scans reach it from 56 x 56. Tall scans need their quarter grid to reach
  // within 105 columns of column R/2.
  for (const WidthCase& c :
       {WidthCase{4, 0}, WidthCase{8, 128}, WidthCase{56, 56}, WidthCase{48, 64}, WidthCase{88, 28}, WidthCase{400, 28},
        WidthCase{892, 28}, WidthCase{896, 32}, WidthCase{1000, 84}}) {
    EXPECT_EQ(leastAScansPerBScan(c.bscans), c.leastAScans) << c.bscans << " B-scans";
  }
}

// ---------------------------------------------------------------------------
// Constraint maps and row smoothing.

TEST(ConstraintMaps, SmoothnessMapsRelaxOnlyTheCentreAtRadiusZero) {
  SmoothnessMap first, second;
  makeSmoothnessMaps(first, second, 5, 4, 5, 10, 0, 4);
  ASSERT_EQ(first.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(first[i].size(), 4u);
    for (int j = 0; j < 4; ++j) {
      const bool centre = i == 2 && j == 2;
      EXPECT_EQ(first[i][j], std::make_pair(centre ? 17 : 5, centre ? 17 : 5));
      EXPECT_EQ(second[i][j], std::make_pair(centre ? 22 : 10, centre ? 22 : 10));
    }
  }
}

TEST(ConstraintMaps, SeparationMaps) {
  SeparationMap minSep, maxSep;
  makeSeparationMaps(minSep, maxSep, 3, 6, 4, 9, 0);
  EXPECT_EQ(minSep, SeparationMap(3, std::vector<int>(6, 4)));
  EXPECT_EQ(maxSep, SeparationMap(3, std::vector<int>(6, 9)));
  makeSeparationMaps(minSep, maxSep, 5, 5, 4, 9, 2);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      const int d2 = (i - 2) * (i - 2) + (j - 2) * (j - 2);
      EXPECT_EQ(minSep[i][j], d2 < 4 ? 0 : 4) << i << "," << j;
      EXPECT_EQ(maxSep[i][j], 9);
    }
}

TEST(ConstraintMaps, SmoothSurfaceRows) {
  struct row_case {
    std::vector<int> in;
    int window;
    std::vector<int> out;
  };
  const std::vector<row_case> cases = {
      {{0, 0, 9, 0, 0}, 3, {0, 3, 3, 3, 0}},
      {{1, 2, 3}, 5, {1, 2, 2, 3}},
      {{0, -5, -1, 0, 0}, 4, {0, -5, -1, 0, 0}},  // an even window acts as the next odd one
      {{4, -3, -2, 9}, 1, {4, -3, -2, 9}},
      {{4, -3, -2, 9}, 0, {4, -3, -2, 9}},
      {{0, -3, -4, -3, 1}, 3, {0, -2, -3, -2, 1}},  // -7/3 and -10/3 truncate toward zero
      {{-2, -3}, 2, {-2, -3}},
  };
  for (const row_case& c : cases)
    EXPECT_EQ(smoothSurfaceRows({c.in, c.in}, c.window), (std::vector<std::vector<int>>{c.out, c.out}));
  EXPECT_THROW(smoothSurfaceRows({{1}}, 5), std::out_of_range);
}

// A 3 x 9 surface whose columns 2 to 6 lie inside the disc of radius 3 around
// (1, 4) in every row; the columns outside hold 100, as a search leaves them
// on zeroed costs. Inside the disc only inside columns are averaged; outside
// it, at the copied ends and where the whole window is inside, the result is
// the plain smoothing's.
TEST(ConstraintMaps, SmoothSurfaceRowsInsideDisc) {
  struct disc_case {
    int window, radius;
    std::vector<int> out;
  };
  const std::vector<int> in = {100, 100, 10, 12, 14, 16, 18, 100, 100};
  const std::vector<disc_case> cases = {
      {3, 3, {100, 70, 11, 12, 14, 16, 17, 72, 100}},    // plain: 40 and 44 at the disc's edge
      {5, 3, {100, 100, 12, 13, 14, 15, 16, 100, 100}},  // plain: 47, 30, 14, 32, 49
      {3, 5, {100, 70, 40, 12, 14, 16, 44, 72, 100}},    // the whole grid inside: the plain smoothing
      {1, 3, in},
  };
  for (const disc_case& c : cases) {
    const std::vector<std::vector<int>> rows(3, in);
    EXPECT_EQ(smoothSurfaceRowsInsideDisc(rows, c.window, c.radius), std::vector<std::vector<int>>(3, c.out))
        << "window " << c.window << ", radius " << c.radius;
  }
  EXPECT_EQ(smoothSurfaceRowsInsideDisc({{0, -3, -4, -3, 1}}, 3, 9),
            (std::vector<std::vector<int>>{{0, -2, -3, -2, 1}}));
  EXPECT_THROW(smoothSurfaceRowsInsideDisc({{1}}, 5, 3), std::out_of_range);
}

// ---- The user's pins on each level ------------------------------------------

// Grids are rows of B-scans; -1 pins nothing.
struct LevelCase {
  const char* name;
  PinGrid fine;
  int level;
  PinGrid coarse;
};

TEST(PinnedDepths, PinsAtLevelAreTheMeanOfTheirBlockShrunkAndRounded) {
  const int A = kPinAboveFrame;
  const LevelCase cases[] = {
      {"one pin per block", {{8, -1, -1, 17}, {-1, -1, -1, -1}}, 2, {{4, 9}}},
      {"a mean of two", {{10, 13}, {-1, -1}}, 2, {{6}}},  // 11.5 / 2 = 5.75
      {"a grid smaller than one block", {{10, -1}, {-1, 12}}, 4, {}},
      {"a block without pins", {{-1, -1}, {-1, -1}}, 2, {{-1}}},
      {"a pin above the frame stays one", {{A, 20}, {-1, -1}}, 2, {{A}}},
      {"rows past the last whole block go", {{4, 4}, {4, 4}, {9, 9}}, 2, {{2}}},
      {"an empty grid", {}, 2, {}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinsAtLevel(c.fine, c.level), c.coarse);
  }
}

TEST(PinnedDepths, MovedPinsKeepTheirMarks) {
  EXPECT_EQ(movedPins({{5, -1, 2}}, -3), (PinGrid{{2, -1, kPinAboveFrame}}));
  EXPECT_EQ(movedPins({{5, -1, 2}}, {{1, 7, -2}}), (PinGrid{{6, -1, 0}}));
  EXPECT_EQ(movedPins({{kPinAboveFrame}}, 100), (PinGrid{{kPinAboveFrame}}));
}

TEST(PinnedDepths, FilledAlongColumnsWhereTheStrokesSpeak) {
  // Columns: pinned rows 3 apart, none, one pinned row alone.
  const PinGrid pins = {{-1, -1, -1}, {-1, -1, -1}, {10, -1, 7},  {-1, -1, -1},
                        {-1, -1, -1}, {16, -1, -1}, {-1, -1, -1}, {-1, -1, -1}};
  // Reach 4: joined between, and on to an edge within 2 rows; the lone pin
  // is not continued.
  const PinGrid within4 = {{10, -1, -1}, {10, -1, -1}, {10, -1, 7},  {12, -1, -1},
                           {14, -1, -1}, {16, -1, -1}, {16, -1, -1}, {16, -1, -1}};
  EXPECT_EQ(pinsFilledAlongColumns(pins, 4), within4);
  // Reach 2: rows 3 apart are not joined, the edges 2 rows away not reached.
  EXPECT_EQ(pinsFilledAlongColumns(pins, 2), pins);
}

struct SpeakingCase {
  std::vector<int> rows;
  int y, count, reach;
  int before, after;
};

TEST(PinnedDepths, RowsSpeakingForARow) {
  const SpeakingCase cases[] = {
      {{10, 30}, 10, 100, 64, 10, 10},  // pinned itself
      {{10, 30}, 20, 100, 64, 10, 30},  // between two near ones
      {{10, 90}, 50, 100, 64, -1, -1},  // between two too far apart
      {{10, 30}, 3, 100, 64, 10, 10},   // towards the near edge
      {{40, 60}, 3, 100, 64, -1, -1},   // the edge 40 rows away
      {{10, 80}, 95, 100, 64, 80, 80},  // towards the far edge, 19 rows away
      {{10}, 3, 100, 64, -1, -1},       // a lone stroke speaks for itself only
      {{}, 5, 100, 64, -1, -1},
  };
  for (const SpeakingCase& c : cases) {
    const SpeakingRows found = rowsSpeakingFor(c.rows, c.y, c.count, c.reach);
    EXPECT_EQ(found.before, c.before) << c.y;
    EXPECT_EQ(found.after, c.after) << c.y;
  }
}

TEST(PinnedDepths, HoldingPutsBackOnlyThePins) {
  Surface surface = {{1, 2, 3}, {4, 5, 6}};
  holdPins(surface, {{-1, 9, -1}, {kPinAboveFrame, -1, 0}});
  EXPECT_EQ(surface, (Surface{{1, 9, 3}, {4, 5, 0}}));
  StagePins stage;
  stage.grids = {PinGrid(), {{-1, 3, -1}, {-1, -1, -1}}};
  stage.eased.push_back({1, 0, 1, 2});
  holdStagePins(surface, stage, 1, 10);
  EXPECT_EQ(surface, (Surface{{1, 13, 3}, {12, 5, 0}}));
}

}  // namespace
