// What every segmentation step asks and shares: the scan's geometry and the
// least volume that can be segmented.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imageops/image_ops.h"
#include "segmentation/common/size_requirements.h"
#include "strativo/scan_geometry.h"

namespace {

// ---- Which rules are in force ------------------------------------------------

struct RuleCase {
  int ascans, bscans;
  bool masksCosts, writesUndefinedRegion, bandWindowInDisc;
};

TEST(ScanGeometry, DiscRulesFollowTheirOwnSize) {
  const RuleCase cases[] = {
      {400, 400, true, true, true},     {64, 400, true, false, false},  {400, 64, false, true, true},
      {1000, 400, true, false, false},  {128, 64, false, false, false}, {0, 0, false, false, false},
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
  for (const LevelCase& c : {LevelCase{1, 210, 50, 200}, LevelCase{2, 105, 25, 100}, LevelCase{4, 52, 12, 50},
                             LevelCase{8, 26, 6, 25}}) {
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
  for (const WidthCase& c : {WidthCase{4, 0}, WidthCase{8, 128}, WidthCase{56, 56}, WidthCase{48, 64},
                             WidthCase{88, 28}, WidthCase{400, 28}, WidthCase{892, 28}, WidthCase{896, 32},
                             WidthCase{1000, 84}}) {
    EXPECT_EQ(leastAScansPerBScan(c.bscans), c.leastAScans) << c.bscans << " B-scans";
  }
}

}  // namespace
