// Inner-surface step: the cost volumes of both stages on small hand-made
// volumes and surfaces, the depth window, and the outer-surface check.

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "imageops/image_ops.h"
#include "segmentation/inner/depth_window.h"
#include "segmentation/inner/inner_costs.h"
#include "segmentation/inner/inner_surfaces.h"
#include "segmentation/layer_segmenter.h"

namespace {

DoubleImage::Pointer randomVolume(int X, int Y, int Z, double spacing, unsigned seed) {
  DoubleImage::Pointer image = DoubleImage::New();
  DoubleImage::SizeType size;
  size[0] = X;
  size[1] = Y;
  size[2] = Z;
  DoubleImage::RegionType region;
  region.SetSize(size);
  image->SetRegions(region);
  DoubleImage::SpacingType sp;
  sp.Fill(spacing);
  image->SetSpacing(sp);
  image->Allocate();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  for (double* v = image->GetBufferPointer(); v != image->GetBufferPointer() + X * Y * Z; ++v) *v = value(random);
  return image;
}

double at(const DoubleImage::Pointer& image, int x, int y, int z) {
  DoubleImage::IndexType index;
  index[0] = x;
  index[1] = y;
  index[2] = z;
  return image->GetPixel(index);
}

// A surface of `rows` x `cols` with every entry `value`.
Surface flatSurface(int rows, int cols, int value) { return Surface(rows, std::vector<int>(cols, value)); }

// The value the column walk gives a voxel of surfaces 1 to 3: its edge cost
// (the cost of the same voxel without band or guidance), 100 above the band
// top and from the band bottom on, then 30 less inside the guidance band
// (never at depth 0).
double expectedInnerCost(double edgeCost, int k, int bandTop, int bandBottom, bool guided, int centre) {
  double cost = (k < bandTop || k >= bandBottom) ? 100.0 : edgeCost;
  if (guided && k >= 1 && std::abs(k - centre) <= 4) cost -= 30.0;
  return cost;
}

// The depth at which column (x, y) of the volume is lowest, or highest.
int extremeDepth(const DoubleImage::Pointer& image, int x, int y, bool lowest) {
  const int depth = static_cast<int>(image->GetLargestPossibleRegion().GetSize()[2]);
  int best = 0;
  for (int k = 1; k < depth; ++k) {
    const double value = at(image, x, y, k), bestValue = at(image, x, y, best);
    if (lowest ? value < bestValue : value > bestValue) best = k;
  }
  return best;
}

// ---------------------------------------------------------------------------
// Edge costs on a step: a window of 3 x 2 columns whose intensity steps by 1
// at depth `edge` (0.5 on that depth, so the edge lies exactly there), with
// the outer surfaces beyond the window on both sides (no band penalty, no
// anchor) and no coarse guidance. Surfaces 1 and 3 lie where intensity falls
// with depth (into the inner nuclear and the outer nuclear layer), surface 2
// where it rises (into the outer plexiform layer): a surface's cost is
// lowest on an edge of its own kind and highest on one of the other, and
// the flat parts lie between.

struct StepCase {
  const char* name;
  bool coarse;   // the coarse stage (half resolution, spacing 2), else the fine one
  bool falling;  // intensity 1 above the edge and 0 below, else the reverse
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class InnerEdgeCosts : public ::testing::TestWithParam<StepCase> {
protected:
  static const int kX = 3, kY = 2, kWindowTop = 50;

  // Deep enough for four of the wider Gaussian's sigmas (4 voxels at the
  // coarse stage, 6 at the fine one) on both sides of the edge.
  static int depthOf(const StepCase& c) { return c.coarse ? 33 : 49; }

  FourCostVolumes build(const StepCase& c) const {
    const int Z = depthOf(c), edge = Z / 2;
    DoubleImage::Pointer window = randomVolume(kX, kY, Z, c.coarse ? 2.0 : 1.0, 1);  // every voxel set below
    double* voxel = window->GetBufferPointer();
    for (int k = 0; k < Z; ++k) {
      const double below = k < edge ? 0.0 : k == edge ? 0.5 : 1.0;  // 0 above the edge, 1 below
      for (int column = 0; column < kX * kY; ++column) *voxel++ = c.falling ? 1.0 - below : below;
    }
    const int step = c.coarse ? 2 : 1;
    const Surface above = flatSurface(step * kY, step * kX, kWindowTop - 2);
    const Surface below = flatSurface(step * kY, step * kX, kWindowTop + step * Z + 2);
    if (c.coarse) return makeCoarseInnerCosts(window, kWindowTop, above, below);
    return makeFineInnerCosts(window, kWindowTop, above, below, {}, {}, {});
  }
};

TEST_P(InnerEdgeCosts, EachSurfaceIsLowestOnItsOwnKindOfEdge) {
  const StepCase c = GetParam();
  const FourCostVolumes costs = build(c);
  const int edge = depthOf(c) / 2;
  const int far = 2;  // a flat part, far from the edge
  for (int y = 0; y < kY; ++y) {
    for (int x = 0; x < kX; ++x) {
      SCOPED_TRACE("column (" + std::to_string(x) + ", " + std::to_string(y) + ")");
      for (int m = 1; m <= 3; ++m) {
        const bool drawn = (m != 2) == c.falling;  // this surface's kind of edge
        EXPECT_EQ(extremeDepth(costs[m], x, y, drawn), edge) << "surface " << m;
        if (drawn) {
          EXPECT_LT(at(costs[m], x, y, edge), at(costs[m], x, y, far)) << "surface " << m;
        } else {
          EXPECT_GT(at(costs[m], x, y, edge), at(costs[m], x, y, far)) << "surface " << m;
        }
      }
      for (int k = 0; k < depthOf(c); ++k) EXPECT_EQ(at(costs[0], x, y, k), 100.0) << "depth " << k;
    }
  }
  // The coarse stage's edge images are rescaled to [0, 1] before they are
  // weighted, so a surface's lowest cost there is 0, on its edge.
  if (!c.coarse) return;
  for (int m = 1; m <= 3; ++m) {
    if ((m != 2) == c.falling) {
      EXPECT_EQ(at(costs[m], 1, 1, edge), 0.0) << "surface " << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, InnerEdgeCosts,
                         ::testing::Values(StepCase{"CoarseFalling", true, true}, StepCase{"CoarseRising", true, false},
                                           StepCase{"FineFalling", false, true}, StepCase{"FineRising", false, false}),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// duplicateImage and scaleImage

TEST(InnerCostHelpers, DuplicateIsAnIndependentCopyAndScaleActsInPlace) {
  DoubleImage::Pointer original = randomVolume(3, 2, 5, 2.0, 1);
  DoubleImage::Pointer copy = duplicateImage(original);
  ASSERT_NE(copy.GetPointer(), original.GetPointer());
  EXPECT_EQ(copy->GetLargestPossibleRegion(), original->GetLargestPossibleRegion());
  EXPECT_EQ(copy->GetSpacing(), original->GetSpacing());
  const double before = at(original, 2, 1, 4);
  scaleImage(copy, -2.5);
  EXPECT_DOUBLE_EQ(at(copy, 2, 1, 4), -2.5 * before);
  EXPECT_DOUBLE_EQ(at(original, 2, 1, 4), before);
}

// ---------------------------------------------------------------------------
// Coarse stage: a 3 x 2 x 12 half-resolution window (spacing 2) below window
// top 20; the outer surfaces are read at [2y][2x] of a 4 x 6 full grid.

struct CoarseColumn {
  int x, y;
  int outerTop, outerNext;  // volume depth at full resolution
  int bandTop, bandBottom;  // expected, half-resolution window depth
  int anchor;               // expected anchor depth, -1 for none
};

class CoarseInnerCosts : public ::testing::Test {
protected:
  static const int kX = 3, kY = 2, kZ = 12, kWindowTop = 20;
  // Each case names what it shows.
  const std::vector<CoarseColumn> columns = {
      {0, 0, 26, 36, 3, 8, 3},     // ordinary band, penalty above and below
      {1, 0, 19, 40, 0, 10, 0},    // one voxel above the window: (-1)/2 = 0, anchored at 0
      {2, 0, 10, 80, -5, 30, -1},  // top above the window, next below it: nothing penalised, no anchor
      {0, 1, 24, 15, 2, -2, 2},    // next above the window top: the whole column from depth 0
      {1, 1, 21, 43, 0, 11, 0},    // 1/2 = 0 at the top, 23/2 = 11 at the bottom
      {2, 1, 60, 90, 20, 35, -1},  // top beyond the window: the whole column above, no anchor
  };

  void SetUp() override {
    halfWindow = randomVolume(kX, kY, kZ, 2.0, 7);
    outerTop = flatSurface(2 * kY, 2 * kX, -999);
    outerNext = flatSurface(2 * kY, 2 * kX, -999);
    for (const CoarseColumn& c : columns) {
      outerTop[2 * c.y][2 * c.x] = c.outerTop;
      outerNext[2 * c.y][2 * c.x] = c.outerNext;
    }
    // The edge costs alone: the band covers every depth of every column.
    edgeCosts = makeCoarseInnerCosts(halfWindow, kWindowTop, flatSurface(2 * kY, 2 * kX, kWindowTop - 2),
                                     flatSurface(2 * kY, 2 * kX, kWindowTop + 2 * kZ + 2));
  }

  DoubleImage::Pointer halfWindow;
  FourCostVolumes edgeCosts;
  Surface outerTop, outerNext;
};

TEST_F(CoarseInnerCosts, PenaltiesAndAnchorsFollowTheColumns) {
  const FourCostVolumes costs = makeCoarseInnerCosts(halfWindow, kWindowTop, outerTop, outerNext);
  for (const DoubleImage::Pointer& c : costs) {
    ASSERT_EQ(c->GetLargestPossibleRegion(), halfWindow->GetLargestPossibleRegion());
    EXPECT_EQ(c->GetSpacing(), halfWindow->GetSpacing());
  }
  for (const CoarseColumn& c : columns) {
    SCOPED_TRACE("column (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
    for (int k = 0; k < kZ; ++k) {
      EXPECT_EQ(at(costs[0], c.x, c.y, k), k == c.anchor ? 0.0 : 100.0) << "depth " << k;
      for (int m = 1; m <= 3; ++m) {
        const double edge = at(edgeCosts[m], c.x, c.y, k);
        EXPECT_DOUBLE_EQ(at(costs[m], c.x, c.y, k), expectedInnerCost(edge, k, c.bandTop, c.bandBottom, false, 0))
            << "surface " << m << " depth " << k;
      }
    }
  }
}

TEST_F(CoarseInnerCosts, EdgeImagesAndTheInputAreLeftAlone) {
  const double before = at(halfWindow, 0, 0, 0);
  const FourCostVolumes costs = makeCoarseInnerCosts(halfWindow, kWindowTop, outerTop, outerNext);
  EXPECT_EQ(at(halfWindow, 0, 0, 0), before);
  for (int m = 1; m <= 3; ++m) {
    for (int n = m + 1; n <= 3; ++n) EXPECT_NE(costs[m].GetPointer(), costs[n].GetPointer());
  }
}

// ---------------------------------------------------------------------------
// Fine stage: an odd-sized 5 x 3 x 40 window below window top 100, guided by
// a 2 x 1 coarse grid, so column x = 4 and row y = 2 have no coarse column.

struct FineColumn {
  int x, y;
  int outerTop, outerNext;  // volume depth
  int coarse[3];            // coarse depths of surfaces 1..3 at (x/2, y/2)
};

class FineInnerCosts : public ::testing::Test {
protected:
  static const int kX = 5, kY = 3, kZ = 40, kWindowTop = 100;

  void SetUp() override {
    window = randomVolume(kX, kY, kZ, 1.0, 11);
    outerTop = flatSurface(kY, kX, 102);
    outerNext = flatSurface(kY, kX, 135);
    outerTop[0][0] = 99;    // above the window: no anchor, no penalty above
    outerTop[1][1] = 100;   // anchored at depth 0
    outerNext[0][2] = 122;  // band bottom 22 inside surface 3's guidance band 20..28
    outerNext[2][3] = 90;   // above the window: the whole column penalised
    outerTop[2][4] = 150;   // beyond the window: whole column above, no anchor
    // One coarse row of two columns. Surface 2 at coarse depth 0 puts its
    // band on depth 0, which must keep its value (column (1, 1), not
    // penalised there).
    coarse1 = {{5, 7}};
    coarse2 = {{0, 3}};
    coarse3 = {{15, 12}};
    // The edge costs alone: the band covers every depth of every column,
    // and no column is guided.
    edgeCosts = makeFineInnerCosts(window, kWindowTop, flatSurface(kY, kX, kWindowTop - 1),
                                   flatSurface(kY, kX, kWindowTop + kZ + 1), {}, {}, {});
  }

  FourCostVolumes build() {
    return makeFineInnerCosts(window, kWindowTop, outerTop, outerNext, coarse1, coarse2, coarse3);
  }

  // The edge cost of surface m at voxel (x, y, k).
  double edge(int m, int x, int y, int k) const { return at(edgeCosts[m], x, y, k); }

  DoubleImage::Pointer window;
  FourCostVolumes edgeCosts;
  Surface outerTop, outerNext, coarse1, coarse2, coarse3;
};

TEST_F(FineInnerCosts, EveryVoxelFollowsPenaltyThenGuidance) {
  const FourCostVolumes costs = build();
  const Surface* coarse[4] = {nullptr, &coarse1, &coarse2, &coarse3};
  for (int y = 0; y < kY; ++y) {
    for (int x = 0; x < kX; ++x) {
      SCOPED_TRACE("column (" + std::to_string(x) + ", " + std::to_string(y) + ")");
      const int top = outerTop[y][x] - kWindowTop;
      const int bottom = outerNext[y][x] - kWindowTop;
      const bool guided = y / 2 < 1 && x / 2 < 2;
      for (int k = 0; k < kZ; ++k) {
        EXPECT_EQ(at(costs[0], x, y, k), k == top ? 0.0 : 100.0) << "depth " << k;
        for (int m = 1; m <= 3; ++m) {
          const int centre = guided ? 2 * (*coarse[m])[y / 2][x / 2] : 0;
          EXPECT_DOUBLE_EQ(at(costs[m], x, y, k), expectedInnerCost(edge(m, x, y, k), k, top, bottom, guided, centre))
              << "surface " << m << " depth " << k;
        }
      }
    }
  }
}

TEST_F(FineInnerCosts, NamedCornerCases) {
  const FourCostVolumes costs = build();
  // A penalised voxel inside the guidance band ends at 70.
  EXPECT_EQ(at(costs[3], 2, 0, 22), 70.0);
  EXPECT_EQ(at(costs[3], 2, 0, 28), 70.0);
  EXPECT_EQ(at(costs[3], 2, 0, 29), 100.0);
  // Depth 0 is never guided, even with the coarse surface at depth 0.
  EXPECT_DOUBLE_EQ(at(costs[2], 1, 1, 0), edge(2, 1, 1, 0));
  EXPECT_DOUBLE_EQ(at(costs[2], 1, 1, 1), edge(2, 1, 1, 1) - 30.0);
  // Row y = 2 and column x = 4 have no coarse column: no guidance.
  EXPECT_DOUBLE_EQ(at(costs[1], 0, 2, 10), edge(1, 0, 2, 10));
  EXPECT_DOUBLE_EQ(at(costs[1], 4, 0, 10), edge(1, 4, 0, 10));
  EXPECT_DOUBLE_EQ(at(costs[1], 3, 1, 10), edge(1, 3, 1, 10) - 30.0);
  // A top outer surface above the window: surface 0 is 100 in the whole column.
  for (int k = 0; k < kZ; ++k) EXPECT_EQ(at(costs[0], 0, 0, k), 100.0);
  EXPECT_EQ(at(costs[0], 1, 1, 0), 0.0);
}

TEST_F(FineInnerCosts, EmptyCoarseSurfacesLeaveEveryColumnUnguided) {
  coarse1.clear();
  coarse2.clear();
  coarse3.clear();
  const FourCostVolumes costs = build();
  for (int k = 3; k < 35; ++k) {
    EXPECT_DOUBLE_EQ(at(costs[1], 0, 0, k), edge(1, 0, 0, k));
    EXPECT_DOUBLE_EQ(at(costs[2], 1, 0, k), edge(2, 1, 0, k));
  }
}

// ---------------------------------------------------------------------------
// Depth window: a 3 x 500 grid, whose disc of radius 210 around (1, 250)
// takes the columns 40..460 of the middle row.

struct WindowCase {
  const char* name;
  int shallowTop;  // top outer surface at the column tested
  int deepNext;    // second outer surface at the column tested
  int column;      // where they are placed, middle row
  int depth;       // Z
  DepthWindow expected;
};

TEST(InnerDepthWindow, TakenWithinTheDiscAndClamped) {
  const WindowCase cases[] = {
      {"inside the disc", 60, 240, 250, 1024, {50, 250}},      {"on the disc's rim", 60, 240, 40, 1024, {50, 250}},
      {"just outside the disc", 60, 240, 39, 1024, {90, 210}}, {"far outside the disc", 60, 240, 499, 1024, {90, 210}},
      {"clamped at depth 0", 4, 240, 250, 1024, {0, 250}},     {"clamped at Z - 1", 60, 250, 460, 256, {50, 255}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Surface outerTop = flatSurface(3, 500, 100);
    Surface outerNext = flatSurface(3, 500, 200);
    outerTop[1][c.column] = c.shallowTop;
    outerNext[1][c.column] = c.deepNext;
    const DepthWindow window = findInnerDepthWindow(outerTop, outerNext, c.depth, ScanGeometry(500, 3).innerWindow());
    EXPECT_EQ(window.first, c.expected.first);
    EXPECT_EQ(window.last, c.expected.last);
  }
}

TEST(InnerDepthWindow, EmptyTopSurfaceGivesAnEmptyWindow) {
  const DepthWindow window = findInnerDepthWindow(Surface(), Surface(), 1024, ScanGeometry().innerWindow());
  EXPECT_EQ(window.first, 1990);
  EXPECT_EQ(window.last, 9);
}

// ---------------------------------------------------------------------------
// Outer surfaces that do not cover the grid end the run instead of being
// read past their end.

TEST(InnerOuterSurfaceCheck, SurfacesOnTheGridPass) {
  requireOuterSurfacesOnGrid({flatSurface(4, 6, 1), flatSurface(4, 6, 2)}, 4, 6);
  // An empty top surface is left to the depth crop, which refuses the empty window itself.
  requireOuterSurfacesOnGrid({Surface(), Surface()}, 4, 6);
}

TEST(InnerOuterSurfaceCheck, SurfacesOffTheGridAreRefused) {
  Surface shortRow = flatSurface(4, 6, 2);
  shortRow[3].pop_back();
  const SurfaceList cases[] = {
      {flatSurface(4, 6, 1)},
      {flatSurface(4, 6, 1), flatSurface(3, 6, 2)},
      {flatSurface(4, 6, 1), shortRow},
      {flatSurface(4, 5, 1), flatSurface(4, 6, 2)},
  };
  for (const SurfaceList& outer : cases) {
    try {
      requireOuterSurfacesOnGrid(outer, 4, 6);
      ADD_FAILURE() << "no exception for " << outer.size() << " surface(s)";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_NE(std::string(refusal.what()).find("inner surfaces need the first two outer surfaces"), std::string::npos)
          << refusal.what();
    }
  }
}

// ---------------------------------------------------------------------------
// The whole step on a small layered volume: 32 A-scans x 8 B-scans x 140
// depths, flat layers with a falling edge at depth 60, a rising edge at 80
// and a falling edge at 95, between a top outer surface at 20 and a second
// outer surface at 120. The window is then 10..130.

double layeredIntensity(int z) {
  if (z < 20) return 0.0;
  if (z < 60) return 1.0;
  if (z < 80) return 0.2;
  if (z < 95) return 0.9;
  if (z < 120) return 0.1;
  return 0.5;
}

class InnerSurfaceStep : public ::testing::Test {
protected:
  static const int kX = 32, kY = 8, kZ = 140;

  void SetUp() override {
    DoubleImage::Pointer volume = randomVolume(kX, kY, kZ, 1.0, 3);
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 0.02);
    double* v = volume->GetBufferPointer();
    for (int z = 0; z < kZ; ++z) {
      for (int c = 0; c < kX * kY; ++c) *v++ = layeredIntensity(z) + noise(random);
    }
    segmenter.setImage(volume);
    // Five outer surfaces as the outer step leaves them; the inner step
    // reads the first two. The inner list holds something to be replaced.
    segmenter.setSurfaces({flatSurface(kY, kX, 20), flatSurface(kY, kX, 120), flatSurface(kY, kX, 125),
                           flatSurface(kY, kX, 130), flatSurface(kY, kX, 135)},
                          {flatSurface(1, 1, 0), flatSurface(1, 1, 0), flatSurface(1, 1, 0), flatSurface(1, 1, 0)});
  }

  LayerSegmenter segmenter;
};

TEST_F(InnerSurfaceStep, FindsThePlantedEdgesInVolumeDepth) {
  testing::internal::CaptureStdout();
  segmenter.segmentInnerSurfaces();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "BEGINNING SEGMENTATION OF INNER SURFACES...\n");

  const SurfaceList& inner = segmenter.innerSurfaces();
  ASSERT_EQ(inner.size(), 3u);
  const int planted[3] = {60, 80, 95};
  for (int m = 0; m < 3; ++m) {
    ASSERT_EQ(inner[m].size(), static_cast<size_t>(kY)) << "inner surface " << m + 1;
    for (const std::vector<int>& row : inner[m]) {
      ASSERT_EQ(row.size(), static_cast<size_t>(kX)) << "inner surface " << m + 1;
      for (int depth : row) EXPECT_NEAR(depth, planted[m], 2) << "inner surface " << m + 1;
    }
  }
  // The outer surfaces are only read; the working volume is not needed
  // after the step and has been released.
  EXPECT_EQ(segmenter.outerSurfaces().size(), 5u);
  EXPECT_TRUE(segmenter.image().IsNull());
}

TEST_F(InnerSurfaceStep, OuterSurfacesOffTheGridAreRefusedBeforeAnySearch) {
  segmenter.setSurfaces({flatSurface(kY, kX, 20), flatSurface(kY - 1, kX, 120)}, {});
  try {
    segmenter.segmentInnerSurfaces();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& refusal) {
    EXPECT_NE(std::string(refusal.what()).find("inner surfaces need the first two outer surfaces"), std::string::npos)
        << refusal.what();
  }
  EXPECT_TRUE(segmenter.innerSurfaces().empty());
}

TEST_F(InnerSurfaceStep, EmptyTopOuterSurfaceIsRefusedByTheDepthCrop) {
  segmenter.setSurfaces({Surface(), flatSurface(kY, kX, 120)}, {});
  try {
    segmenter.segmentInnerSurfaces();
    ADD_FAILURE() << "no exception";
  } catch (const DepthRangeError& refusal) {
    EXPECT_STREQ(refusal.what(), "ERROR:Max index 9< Min index 1990");
  }
}

}  // namespace

// One column each: the top, the three inner surfaces and the band's top
// going in, the inner surfaces coming out.
TEST(InnerSurfaceOrder, CrossingEntriesMoveToTheirNeighbours) {
  struct Case {
    const char* name;
    int top, a, b, c, bottom;
    int wantA, wantB, wantC;
  };
  const Case cases[] = {
      {"in order: untouched", 10, 20, 30, 40, 50, 20, 30, 40},
      {"touching is in order", 10, 10, 30, 50, 50, 10, 30, 50},
      {"the last inner surface below the band's top", 10, 20, 30, 52, 50, 20, 30, 50},
      {"two inner surfaces below the band's top", 10, 20, 55, 52, 50, 20, 50, 50},
      {"two inner surfaces crossing each other", 10, 20, 35, 30, 50, 20, 35, 35},
      {"the first inner surface above the top", 10, 8, 30, 40, 50, 10, 30, 40},
      {"the band's top above the top: the band's top wins", 30, 20, 25, 40, 28, 28, 28, 28},
      {"no band's top in the column", 10, 20, 45, 40, -1, 20, 45, 45},
      {"no top in the column", -1, 20, 30, 60, 50, 20, 30, 50},
  };
  for (const Case& c : cases) {
    SurfaceList inner = {{{c.a}}, {{c.b}}, {{c.c}}};
    keepInnerSurfacesInOrder(inner, {{c.top}}, {{c.bottom}});
    EXPECT_EQ(inner[0][0][0], c.wantA) << c.name;
    EXPECT_EQ(inner[1][0][0], c.wantB) << c.name;
    EXPECT_EQ(inner[2][0][0], c.wantC) << c.name;
  }
  // Within a circle, the columns on and outside it keep their depths: here
  // column 0 of a row of three, the circle of radius 1 around column 1.
  SurfaceList inner = {{{20, 20, 20}}, {{30, 30, 30}}, {{52, 52, 52}}};
  const EnFaceCircle circle{1, 0, 1};
  keepInnerSurfacesInOrder(inner, {{10, 10, 10}}, {{50, 50, 50}}, &circle);
  EXPECT_EQ(inner[2], (Surface{{52, 50, 52}}));
}
