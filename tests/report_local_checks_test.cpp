// The review checks of failures confined to part of the volume
// (report/local_checks.h), on hand-made documents and sample volumes drawn
// from their own true surfaces: where each check finds its worst run, what
// it lists there, and what it leaves alone.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/field_sectors.h"
#include "report/layer_document.h"
#include "report/layer_thickness.h"
#include "report/local_checks.h"
#include "report/review_flags.h"
#include "report/volume_samples.h"

namespace {

// A retina of four flat surfaces on 25 A-scans by 36 B-scans (runs of 6
// B-scans, 4 A-scans) of 10 x 10 x 1.53 um: the vitreous at 100 above the
// ILM (depth 40), then layers of 400, 250, 380 and 150 below the surfaces
// at 60, 70 and 80. The ILM rises by 300 (its below-minus-above contrast
// over 10 samples each way is 300), surface 2 falls by 150, surface 3
// rises by 130 and surface 4 falls by 230. Every sample carries a
// repeatable noise of -15 to 15, whose robust deviation is about 9: the
// vitreous needs a contrast of about 18, a reversed step about 14.
//
// Over the column and its eight neighbours, a column whose neighbours on
// one side are unchanged gets a third of their contrast or step: a changed
// B-scan next to an unchanged one still shows the vitreous dark (100), one
// between two unchanged ones too (200); a surface on the opposite edge
// keeps its neighbour's sign next to three unchanged columns (-110) and
// loses it between six (+10).
constexpr int kWidth = 25, kHeight = 36, kDepth = 110;
constexpr int kIlm = 0, kS2 = 1, kS3 = 2, kS4 = 3;
const int kTrueDepths[] = {40, 60, 70, 80};
const unsigned kLevels[] = {100, 400, 250, 380, 150};  // above the ILM, then below each surface

struct Scene {
  int width = kWidth, height = kHeight;
  std::vector<std::vector<int>> truth;   // per surface, y * width + x: what the volume shows
  std::vector<std::vector<int>> depths;  // per surface: what the document says
  std::vector<unsigned char> undefined;
  int& depth(int s, int x, int y) { return depths[s][static_cast<size_t>(y) * width + x]; }
  int trueDepth(int s, int x, int y) const { return truth[s][static_cast<size_t>(y) * width + x]; }
};

Scene sceneOf(int width, int height) {
  Scene scene;
  scene.width = width;
  scene.height = height;
  for (const int z : kTrueDepths) scene.truth.emplace_back(static_cast<size_t>(width) * height, z);
  scene.depths = scene.truth;
  scene.undefined.assign(static_cast<size_t>(width) * height, 0);
  return scene;
}

// The samples of the scene's true surfaces, with the noise.
std::vector<unsigned int> samplesOf(const Scene& scene) {
  std::vector<unsigned int> samples(static_cast<size_t>(scene.width) * scene.height * kDepth);
  uint32_t state = 12345;
  for (int z = 0; z < kDepth; ++z) {
    for (int y = 0; y < scene.height; ++y) {
      for (int x = 0; x < scene.width; ++x) {
        int layer = 0;
        while (layer < 4 && z >= scene.trueDepth(layer, x, y)) ++layer;
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>((state >> 16) % 31) - 15;
        samples[static_cast<size_t>(x) +
                static_cast<size_t>(scene.width) * (y + static_cast<size_t>(scene.height) * z)] =
            static_cast<unsigned int>(static_cast<int>(kLevels[layer]) + noise);
      }
    }
  }
  return samples;
}

LayerDocument documentOf(const Scene& scene) {
  LayerDocument d;
  d.formVersion = 3;
  d.width = scene.width;
  d.height = scene.height;
  d.voxelSize = {10, 10, 1.53};
  d.scanDepth = kDepth;
  const char* names[] = {"ILM", "IPL-INL", "INL-OPL", "OPL-HFL"};
  for (size_t s = 0; s < scene.depths.size(); ++s) d.surfaces.push_back({names[s], true, scene.depths[s]});
  d.undefined = scene.undefined;
  return d;
}

// The checks of `scene` with its volume: the local ones alone, or all of
// them (reviewSegmentation) with `all`. No nerve-head disc.
std::vector<ReviewFlag> flagsOf(const Scene& scene, bool all = false, bool withVolume = true) {
  const LayerDocument document = documentOf(scene);
  const FieldSectors field(document, document.voxelSize, 0);
  const std::vector<unsigned int> samples = samplesOf(scene);
  const VolumeSamples volume{samples.data(), scene.width, scene.height, kDepth};
  const MeasuredReviewInput measured(document, field, withVolume ? &volume : nullptr);
  std::vector<ReviewFlag> flags;
  if (all) return reviewSegmentation(measured.input);
  checkLocalFailures(measured.input, &flags);
  return flags;
}

const ReviewFlag* find(const std::vector<ReviewFlag>& flags, const std::string& check) {
  for (const ReviewFlag& flag : flags) {
    if (flag.check == check) return &flag;
  }
  return nullptr;
}

// Whole B-scans y0 to y1 (A-scans x0 to x1 of each).
std::vector<FlaggedRange> bscans(int y0, int y1, int x0 = 0, int x1 = kWidth - 1) {
  std::vector<FlaggedRange> places;
  for (int y = y0; y <= y1; ++y) places.push_back({y, x0, x1});
  return places;
}

// "B-scan 5: 30-33" per range, one a line, for readable failures.
std::string placesText(const std::vector<FlaggedRange>& places) {
  std::string text;
  for (const FlaggedRange& r : places) {
    text += "B-scan " + std::to_string(r.bscan) + ": " + std::to_string(r.first) + "-" + std::to_string(r.last) + "\n";
  }
  return text;
}

// Surface `s` moved by `shift` voxels over B-scans y0 to y1.
std::function<void(Scene&)> moved(int s, int shift, int y0, int y1) {
  return [=](Scene& scene) {
    for (int y = y0; y <= y1; ++y)
      for (int x = 0; x < scene.width; ++x) scene.depth(s, x, y) += shift;
  };
}

// The ILM raised 15 voxels into the vitreous over B-scans y0 to y1.
std::function<void(Scene&)> ilmRaised(int y0, int y1) { return moved(kIlm, -15, y0, y1); }

// Surface 3 (rising) on surface 4's falling edge over B-scans y0 to y1.
std::function<void(Scene&)> s3OnS4(int y0, int y1) {
  return [=](Scene& scene) {
    for (int y = y0; y <= y1; ++y)
      for (int x = 0; x < scene.width; ++x) scene.depth(kS3, x, y) = scene.depth(kS4, x, y);
  };
}

// Every `every`-th B-scan from `first` changed by `change`.
std::function<void(Scene&)> everyNth(int first, int every, std::function<std::function<void(Scene&)>(int)> change) {
  return [=](Scene& scene) {
    for (int y = first; y < scene.height; y += every) change(y)(scene);
  };
}

struct LocalCase {
  const char* name;
  int width, height;
  std::function<void(Scene&)> change;
  const char* check;
  double value;  // to 0.01
  std::vector<FlaggedRange> places;
  const char* where;  // in the reason: the worst run
};

const std::string kVitreous = "vitreous contrast: ILM", kReversedS3 = "reversed edge: INL-OPL";

// Each case's `value` against its check's threshold (vitreous 50, reversed
// 25) says whether it raises the flag.
const LocalCase kLocalCases[] = {
    // Nothing counted: the first run of B-scans, nothing listed.
    {"CleanVitreous", kWidth, kHeight, [](Scene&) {}, kVitreous.c_str(), 0, {}, "B-scans 0 to 5"},
    {"CleanReversed", kWidth, kHeight, [](Scene&) {}, kReversedS3.c_str(), 0, {}, "B-scans 0 to 5"},
    // The ILM in the vitreous over the last sixth of the B-scans: its first
    // B-scan, beside an unchanged one, keeps some contrast; the other five
    // of the run are counted.
    {"IlmInTheVitreousOverTheLastSixth", kWidth, kHeight, ilmRaised(30, 35), kVitreous.c_str(), 500.0 / 6,
     bscans(31, 35), "B-scans 30 to 35"},
    // The same six B-scans spread thinly, one in six: each keeps the
    // contrast of its neighbours.
    {"IlmInTheVitreousInEverySixthBScan",
     kWidth,
     kHeight,
     everyNth(3, 6, [](int y) { return ilmRaised(y, y); }),
     kVitreous.c_str(),
     0,
     {},
     "B-scans 0 to 5"},
    // Over a sixth of the A-scans instead, in every B-scan: the worst run is
    // one of A-scans.
    {"IlmInTheVitreousOverTheLastSixthOfTheAScans", kWidth, kHeight,
     [](Scene& scene) {
       for (int y = 0; y < scene.height; ++y)
         for (int x = 21; x < scene.width; ++x) scene.depth(kIlm, x, y) -= 15;
     },
     kVitreous.c_str(), 75, bscans(0, kHeight - 1, 22, 24), "A-scans 21 to 24 of every B-scan"},
    // The ILM inside the retina, just below surface 2, over B-scans 12 to
    // 17: bright above it, darker below. Its first and last B-scans, beside
    // unchanged ones, keep some contrast; of the three runs that hold the
    // other four, the first is kept.
    {"IlmInsideTheRetinaOverASixth", kWidth, kHeight, moved(kIlm, 22, 12, 17), kVitreous.c_str(), 400.0 / 6,
     bscans(13, 16), "B-scans 11 to 16"},
    // A few voxels (4, 6 um) into the vitreous: the retina still shows below
    // it; "off edge" counts that over the whole volume.
    {"IlmSlightlyRaisedOverASixth",
     kWidth,
     kHeight,
     moved(kIlm, -4, 12, 17),
     kVitreous.c_str(),
     0,
     {},
     "B-scans 0 to 5"},
    // Fewer B-scans than a run: the run is all of them.
    {"IlmInTheVitreousOnTwoBScans", kWidth, 2, ilmRaised(0, 1), kVitreous.c_str(), 100, bscans(0, 1), "B-scans 0 to 1"},
    {"IlmInTheVitreousOnOneOfTwoBScans", kWidth, 2, ilmRaised(1, 1), kVitreous.c_str(), 0, {}, "B-scans 0 to 1"},
    // The ILM's depth missing in every other A-scan of the failing B-scans:
    // the rest still make the share.
    {"IlmInTheVitreousWithDepthsMissing", kWidth, kHeight,
     [](Scene& scene) {
       ilmRaised(30, 35)(scene);
       for (int y = 30; y <= 35; ++y)
         for (int x = 0; x < scene.width; x += 2) scene.depth(kIlm, x, y) = kMissingDepth;
     },
     kVitreous.c_str(), 500.0 / 6,
     [] {
       std::vector<FlaggedRange> odd;
       for (int y = 31; y <= 35; ++y)
         for (int x = 1; x < kWidth; x += 2) odd.push_back({y, x, x});
       return odd;
     }(),
     "B-scans 30 to 35"},
    // The failing B-scans undefined but for four columns: a run needs a
    // quarter of the fullest run's 150 columns, which only those with two
    // unchanged B-scans reach (4 of their 54 counted).
    {"IlmInTheVitreousInAMostlyUndefinedRun",
     kWidth,
     kHeight,
     [](Scene& scene) {
       ilmRaised(30, 35)(scene);
       for (int y = 30; y <= 35; ++y)
         for (int x = 0; x < scene.width; ++x)
           scene.undefined[static_cast<size_t>(y) * scene.width + x] = y < 32 || y > 33 || x > 1;
     },
     kVitreous.c_str(),
     400.0 / 54,
     {{32, 0, 1}, {33, 0, 1}},
     "B-scans 28 to 33"},
    // Too close to the top of the volume for the vitreous above it: those
    // columns are not measured, the rest are clean.
    {"IlmAtTheTopOfTheVolume",
     kWidth,
     kHeight,
     [](Scene& scene) { moved(kIlm, -35, 30, 35)(scene); },
     kVitreous.c_str(),
     0,
     {},
     "B-scans 0 to 5"},

    // Surface 3 one layer deep, on surface 4's edge, over the first sixth:
    // every B-scan of the run counted, the one next to the unchanged ones
    // too.
    {"SurfaceOnTheNextEdgeOverTheFirstSixth", kWidth, kHeight, s3OnS4(0, 5), kReversedS3.c_str(), 100, bscans(0, 5),
     "B-scans 0 to 5"},
    // The same spread thinly: each such B-scan between unchanged ones keeps
    // the surface's own sign.
    {"SurfaceOnTheNextEdgeInEverySixthBScan",
     kWidth,
     kHeight,
     everyNth(3, 6, [](int y) { return s3OnS4(y, y); }),
     kReversedS3.c_str(),
     0,
     {},
     "B-scans 0 to 5"},
    // Moved inside its layer, on no edge: not reversed.
    {"SurfaceMovedInsideItsLayer", kWidth, kHeight, moved(kS3, 4, 0, 5), kReversedS3.c_str(), 0, {}, "B-scans 0 to 5"},
    // On surface 4's edge everywhere: that edge's sign is the surface's own.
    {"SurfaceOnTheNextEdgeEverywhere",
     kWidth,
     kHeight,
     s3OnS4(0, kHeight - 1),
     kReversedS3.c_str(),
     0,
     {},
     "B-scans 0 to 5"},
    // Fewer B-scans than a run, the surface reversed on the first of three:
    // the second keeps the sign of the third.
    {"SurfaceOnTheNextEdgeOnOneOfThreeBScans", kWidth, 3, s3OnS4(0, 0), kReversedS3.c_str(), 100.0 / 3, bscans(0, 0),
     "B-scans 0 to 2"},
};

// A case by its name in gtest's messages.
void PrintTo(const LocalCase& c, std::ostream* out) { *out << c.name; }

class LocalChecks : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalChecks, WorstRunValueAndPlaces) {
  const LocalCase& c = GetParam();
  Scene scene = sceneOf(c.width, c.height);
  c.change(scene);
  const std::vector<ReviewFlag> flags = flagsOf(scene);
  const ReviewFlag* flag = find(flags, c.check);
  ASSERT_NE(flag, nullptr) << c.check;
  EXPECT_NEAR(flag->value, c.value, 0.005);
  EXPECT_EQ(flag->flagged, flag->value > flag->threshold);
  EXPECT_EQ(placesText(flag->places), placesText(c.places));
  EXPECT_NE(flag->reason.find(c.where), std::string::npos) << flag->reason;
  EXPECT_EQ(flag->reason.find(','), std::string::npos) << flag->reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalChecks, ::testing::ValuesIn(kLocalCases),
                         [](const ::testing::TestParamInfo<LocalCase>& info) { return info.param.name; });

// The thresholds: a failure over a sixth of the B-scans raises its flag, the
// clean scene and the thin spread do not, and only the failing surface's.
TEST(LocalChecksFlags, OnlyTheFailingCheckIsRaised) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    std::vector<std::string> raised;
  };
  const Case cases[] = {
      {"clean", [](Scene&) {}, {}},
      {"ILM in the vitreous over the last sixth", ilmRaised(30, 35), {kVitreous}},
      {"ILM in the vitreous in every sixth B-scan", everyNth(3, 6, [](int y) { return ilmRaised(y, y); }), {}},
      // On surface 2's falling edge: reversed as well.
      {"ILM just below surface 2 over a sixth", moved(kIlm, 22, 12, 17), {kVitreous, "reversed edge: ILM"}},
      {"surface 3 on surface 4's edge over the first sixth", s3OnS4(0, 5), {kReversedS3}},
      {"surface 3 on surface 4's edge in every sixth B-scan", everyNth(3, 6, [](int y) { return s3OnS4(y, y); }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = sceneOf(kWidth, kHeight);
    c.change(scene);
    std::vector<std::string> raised;
    for (const ReviewFlag& flag : flagsOf(scene)) {
      if (flag.flagged) raised.push_back(flag.check);
    }
    EXPECT_EQ(raised, c.raised);
  }
}

// The rows, in order: the vitreous, then every surface in document order.
const std::vector<std::string> kLocalRows = {kVitreous, "reversed edge: ILM", "reversed edge: IPL-INL", kReversedS3,
                                             "reversed edge: OPL-HFL"};

// What is listed: nothing without a volume, no row of a check that measures
// no column, every row on the least of fields.
TEST(LocalChecksFlags, ListedWhereTheyMeasureAColumn) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    bool withVolume;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"the clean scene", [](Scene&) {}, true, kLocalRows},
      {"no volume", [](Scene&) {}, false, {}},
      {"the ILM's depths all missing",
       [](Scene& s) { std::fill(s.depths[kIlm].begin(), s.depths[kIlm].end(), kMissingDepth); },
       true,
       {"reversed edge: IPL-INL", kReversedS3, "reversed edge: OPL-HFL"}},
      {"every column undefined but one",
       [](Scene& s) {
         std::fill(s.undefined.begin(), s.undefined.end(), 1);
         s.undefined[7] = 0;
       },
       true, kLocalRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene changed = sceneOf(kWidth, kHeight);
    c.change(changed);
    std::vector<std::string> listed;
    for (const ReviewFlag& flag : flagsOf(changed, false, c.withVolume)) listed.push_back(flag.check);
    EXPECT_EQ(listed, c.listed);
  }
}

// The review's own rows come first, as they were: these follow the last of
// them, in the same order.
TEST(LocalChecksFlags, ListedAfterTheWholeVolumeChecks) {
  const std::vector<ReviewFlag> all = flagsOf(sceneOf(kWidth, kHeight), true);
  ASSERT_GT(all.size(), kLocalRows.size());
  std::vector<std::string> last;
  for (size_t i = all.size() - kLocalRows.size(); i < all.size(); ++i) last.push_back(all[i].check);
  EXPECT_EQ(last, kLocalRows);
  // The last whole-volume check on these surfaces (no RPE: no choroid edge).
  EXPECT_EQ(all[all.size() - kLocalRows.size() - 1].check, "off edge: OPL-HFL");
}

TEST(LocalChecksRuns, ASixthOfTheLinesAtLeastThreeAtMostAll) {
  struct Case {
    int lines, run;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {17, 3}, {21, 4}, {36, 6}, {64, 11}, {200, 33}, {400, 67}};
  for (const Case& c : cases) EXPECT_EQ(localRunLines(c.lines), c.run) << c.lines << " lines";
}

}  // namespace
