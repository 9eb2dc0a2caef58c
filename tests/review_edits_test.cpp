// The corrections' model of the review: drawing and interpolating a surface,
// the order of the surfaces, undo and redo.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/document_patch.h"
#include "review/surface_edits.h"

namespace {

constexpr int kWidth = 6, kHeight = 5;

// Three flat surfaces at depths 10, 20 and 30 on a 6 x 5 grid of a scan 64
// samples deep; column (5, 4) is undefined.
LayerDocument threeFlatSurfaces() {
  LayerDocument document;
  document.formVersion = 3;
  document.width = kWidth;
  document.height = kHeight;
  document.scanDepth = 64;
  for (int depth : {10, 20, 30})
    document.surfaces.push_back(
        DocumentSurface{std::to_string(depth), false, std::vector<int>(kWidth * kHeight, depth)});
  document.undefined.assign(kWidth * kHeight, 0);
  document.undefined[4 * kWidth + 5] = 1;
  return document;
}

int depthAt(const SurfaceEditor& editor, int surface, int x, int y) { return editor.document().depth(surface, x, y); }

struct DrawCase {
  const char* name;
  int surface, bscan, first;
  std::vector<int> drawn;
  std::vector<int> expected;  // the surface's depths from `first` on afterwards
};

TEST(SurfaceEditor, DrawnDepthsStayBetweenTheNeighbours) {
  const DrawCase cases[] = {
      {"inside the neighbours", 1, 2, 1, {12, 15, 28}, {12, 15, 28}},
      {"above the surface above: clamped to it", 1, 2, 0, {5, 10, 9}, {10, 10, 10}},
      {"below the surface below: clamped to it", 1, 2, 3, {31, 30, 45}, {30, 30, 30}},
      {"the top surface has no bound above", 0, 0, 0, {0, 3}, {0, 3}},
      {"the bottom surface has no bound below", 2, 0, 0, {63, 40}, {63, 40}},
      {"an undefined column keeps its depth", 1, 4, 4, {25, 25}, {25, 20}},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceEditor editor(threeFlatSurfaces());
    editor.draw(c.surface, c.bscan, c.first, c.drawn);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(depthAt(editor, c.surface, c.first + static_cast<int>(i), c.bscan), c.expected[i]) << i;
    // The neighbours never move.
    for (int s = 0; s < 3; ++s) {
      if (s == c.surface) continue;
      EXPECT_EQ(editor.document().surfaces[s].depths, threeFlatSurfaces().surfaces[s].depths) << s;
    }
  }
}

TEST(SurfaceEditor, AMissingNeighbourDoesNotBound) {
  LayerDocument document = threeFlatSurfaces();
  document.surfaces[0].depths[2 * kWidth + 1] = kMissingDepth;
  SurfaceEditor editor(document);
  editor.draw(1, 2, 1, {3});
  EXPECT_EQ(depthAt(editor, 1, 1, 2), 3);
}

TEST(SurfaceEditor, AStepListsOnlyTheColumnsItChanged) {
  SurfaceEditor editor(threeFlatSurfaces());
  const EditStep step = editor.draw(1, 3, 0, {20, 22, 20, 8});
  EXPECT_EQ(step.kind, "draw");
  ASSERT_EQ(step.changes.size(), 2u);
  EXPECT_EQ(step.changes[0].ascan, 1);
  EXPECT_EQ(step.changes[0].before, 20);
  EXPECT_EQ(step.changes[0].after, 22);
  EXPECT_EQ(step.changes[1].ascan, 3);
  EXPECT_EQ(step.changes[1].after, 10);  // clamped to the surface above
  EXPECT_EQ(editor.editedColumns(), (std::vector<int>{0, 2, 0}));
  // Drawing what is already there is no step.
  EXPECT_TRUE(editor.draw(1, 3, 0, {20}).changes.empty());
  EXPECT_EQ(editor.steps().size(), 1u);
}

}  // namespace

// Beside ColumnRun, where the comparisons inside the standard library look.
bool operator==(const ColumnRun& a, const ColumnRun& b) {
  return a.surface == b.surface && a.bscan == b.bscan && a.first == b.first && a.last == b.last;
}

void PrintTo(const ColumnRun& r, std::ostream* out) {
  *out << "surface " << r.surface << " B-scan " << r.bscan << " A-scans " << r.first << "-" << r.last;
}

namespace {

TEST(SurfaceEditor, AStepSaysWhereItStoppedOnANeighbour) {
  const struct {
    const char* name;
    int surface, first;
    std::vector<int> drawn;
    std::vector<ColumnRun> clamped;
  } cases[] = {
      {"nowhere", 1, 0, {12, 25, 28}, {}},
      {"on the surface below, in two runs", 1, 0, {35, 31, 20, 40, 20}, {{2, 2, 0, 1}, {2, 2, 3, 3}}},
      {"on both neighbours, by neighbour", 1, 0, {5, 5, 20, 33}, {{0, 2, 0, 1}, {2, 2, 3, 3}}},
      {"asked beyond it while touching it: still told", 1, 2, {34, 31}, {{2, 2, 2, 3}}},
      {"the undefined column is no stop", 1, 4, {40, 40}, {{2, 2, 4, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerDocument document = threeFlatSurfaces();
    for (int x = 2; x < 4; ++x) document.surfaces[1].depths[2 * kWidth + x] = 30;
    SurfaceEditor editor(document);
    EXPECT_EQ(editor.draw(c.surface, 2, c.first, c.drawn).clamped, c.clamped);
  }
}

TEST(SurfaceEditor, TheSurfacesBelowFollowADrawnSurfaceAtTheirDistances) {
  const struct {
    const char* name;
    int surface;
    std::vector<int> drawn;                  // at A-scans 0, 1, ...
    std::vector<std::vector<int>> expected;  // per surface, the depths of A-scans 0, 1, ...
  } cases[] = {
      {"down past the next surface: the stack moves", 0, {25, 10, 4}, {{25, 10, 4}, {35, 20, 14}, {45, 30, 24}}},
      {"up: the stack below moves up, the one above bounds", 1, {15, 5}, {{10, 10}, {15, 10}, {25, 20}}},
      {"kept inside the scan", 1, {60}, {{10}, {60}, {63}}},
      {"the bottom surface alone", 2, {40, 50}, {{10, 10}, {20, 20}, {40, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceEditor editor(threeFlatSurfaces());
    const EditStep step = editor.draw(c.surface, 1, 0, c.drawn, Below::Follow);
    EXPECT_EQ(step.surface, c.surface);
    for (int s = 0; s < 3; ++s)
      for (std::size_t x = 0; x < c.expected[s].size(); ++x)
        EXPECT_EQ(depthAt(editor, s, static_cast<int>(x), 1), c.expected[s][x]) << s << ", " << x;
    // Only B-scan 1, and one step that Undo takes back whole.
    ASSERT_TRUE(editor.undo());
    for (int s = 0; s < 3; ++s) EXPECT_EQ(editor.document().surfaces[s].depths, threeFlatSurfaces().surfaces[s].depths);
  }
}

TEST(SurfaceEditor, InterpolatesAcrossEveryDrawnBscanInOneStep) {
  const struct {
    const char* name;
    std::vector<std::vector<int>> draws;     // {B-scan, first A-scan, depths...}
    std::vector<std::vector<int>> expected;  // per B-scan 0..4, surface 1's depths at A-scans 0..5
  } cases[] = {
      {"one B-scan drawn: nothing", {{2, 0, 24, 24}}, {}},
      {"three B-scans, each pair over the A-scans of either",
       {{0, 0, 12, 12}, {2, 1, 16, 16}, {4, 4, 28}},
       {{12, 12, 20, 20, 20, 20},
        {16, 14, 18, 20, 20, 20},
        {20, 16, 16, 20, 20, 20},
        {20, 18, 18, 20, 24, 20},
        {20, 20, 20, 20, 28, 20}}},
      {"the draws in the same B-scan make one run, in any order",
       {{3, 4, 26}, {0, 0, 14}, {3, 0, 26}},
       {{14, 20, 20, 20, 20, 20},
        {18, 20, 20, 20, 22, 20},
        {22, 20, 20, 20, 24, 20},
        {26, 20, 20, 20, 26, 20},
        {20, 20, 20, 20, 20, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceEditor editor(threeFlatSurfaces());
    for (const std::vector<int>& d : c.draws) editor.draw(1, d[0], d[1], {d.begin() + 2, d.end()});
    editor.draw(0, 1, 0, {11});  // another surface's draw is no end
    const LayerDocument drawn = editor.document();
    const EditStep step = editor.interpolateDrawn(1);
    EXPECT_EQ(step.changes.empty(), c.expected.empty());
    if (c.expected.empty()) continue;
    EXPECT_EQ(step.kind, "interpolate");
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) EXPECT_EQ(depthAt(editor, 1, x, y), c.expected[y][x]) << x << ", " << y;
    ASSERT_TRUE(editor.undo());
    EXPECT_EQ(editor.document().surfaces[1].depths, drawn.surfaces[1].depths);
  }
}

TEST(SurfaceEditor, InterpolatesLinearlyBetweenTwoBscans) {
  LayerDocument document = threeFlatSurfaces();
  document.surfaces[2].depths.assign(kWidth * kHeight, 60);
  SurfaceEditor editor(document);
  editor.draw(1, 0, 0, {20, 21, 40});
  editor.draw(1, 4, 0, {40, 22, 21});
  editor.interpolate(1, 4, 0, 0, 2);  // either order of the two B-scans
  // Column 0 from 20 to 40, column 1 from 21 to 22 (halves away from zero),
  // column 2 from 40 to 21.
  const int expected[3][3] = {{25, 21, 35}, {30, 22, 31}, {35, 22, 26}};
  for (int y = 1; y <= 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(depthAt(editor, 1, x, y), expected[y - 1][x]) << x << ", " << y;
  // Columns outside the range are left alone.
  EXPECT_EQ(depthAt(editor, 1, 3, 2), 20);
  EXPECT_EQ(editor.steps().back().kind, "interpolate");
}

TEST(SurfaceEditor, InterpolationSkipsColumnsWithoutBothEnds) {
  LayerDocument document = threeFlatSurfaces();
  document.surfaces[1].depths[0 * kWidth + 2] = kMissingDepth;
  SurfaceEditor editor(document);
  editor.draw(1, 4, 2, {28});
  editor.interpolate(1, 0, 4, 2, 2);
  for (int y = 1; y <= 3; ++y) EXPECT_EQ(depthAt(editor, 1, 2, y), 20);
}

TEST(SurfaceEditor, UndoAndRedoRestoreTheExactDepths) {
  const LayerDocument original = threeFlatSurfaces();
  SurfaceEditor editor(original);
  editor.draw(1, 1, 0, {11, 12, 13});
  const LayerDocument afterFirst = editor.document();
  editor.draw(0, 1, 0, {19, 19, 19});  // clamped to the surface below: 11, 12, 13
  editor.draw(1, 1, 1, {29});
  const LayerDocument afterThird = editor.document();

  ASSERT_TRUE(editor.undo());
  ASSERT_TRUE(editor.undo());
  EXPECT_EQ(editor.document().surfaces[0].depths, afterFirst.surfaces[0].depths);
  EXPECT_EQ(editor.document().surfaces[1].depths, afterFirst.surfaces[1].depths);
  ASSERT_TRUE(editor.redo());
  ASSERT_TRUE(editor.redo());
  EXPECT_FALSE(editor.redo());
  for (int s = 0; s < 3; ++s) EXPECT_EQ(editor.document().surfaces[s].depths, afterThird.surfaces[s].depths) << s;

  while (editor.undo()) {
  }
  for (int s = 0; s < 3; ++s) EXPECT_EQ(editor.document().surfaces[s].depths, original.surfaces[s].depths) << s;
  EXPECT_EQ(editor.editedColumns(), (std::vector<int>{0, 0, 0}));

  // A new step forgets what was undone.
  editor.draw(2, 0, 0, {33});
  EXPECT_FALSE(editor.redo());
}

TEST(SurfaceEditor, KeepsMoreThanAHundredStepsToUndo) {
  SurfaceEditor editor(threeFlatSurfaces());
  // Each of the 20 columns visited is drawn again every 20 steps, deeper each
  // time: every step changes its column.
  for (int k = 0; k < 150; ++k) editor.draw(1, k % kHeight, k % 4, {21 + k / 20});
  int undone = 0;
  while (editor.undo()) ++undone;
  EXPECT_EQ(undone, 150);
  EXPECT_EQ(editor.editedColumns(), (std::vector<int>{0, 0, 0}));
}

TEST(SurfaceEditor, RefusesPlacesOutsideTheDocument) {
  SurfaceEditor editor(threeFlatSurfaces());
  EXPECT_THROW(editor.draw(3, 0, 0, {15}), std::out_of_range);
  EXPECT_THROW(editor.draw(-1, 0, 0, {15}), std::out_of_range);
  EXPECT_THROW(editor.draw(1, kHeight, 0, {15}), std::out_of_range);
  EXPECT_THROW(editor.draw(1, 0, kWidth - 1, {15, 15}), std::out_of_range);
  EXPECT_THROW(editor.draw(1, 0, 0, {}), std::out_of_range);
  EXPECT_THROW(editor.draw(1, 0, 0, {64}), std::out_of_range);
  EXPECT_THROW(editor.draw(1, 0, 0, {-1}), std::out_of_range);
  EXPECT_THROW(editor.interpolate(1, 0, kHeight, 0, 1), std::out_of_range);
  EXPECT_THROW(editor.interpolate(1, 0, 2, 3, 2), std::out_of_range);
  EXPECT_TRUE(editor.steps().empty());
}

}  // namespace

// ---- The corrected document -------------------------------------------------

namespace {

// A small version-3 document of two surfaces, 3 A-scans by 2 B-scans, with a
// comment, odd spacing and a depth written with spaces around it.
const char kVersion3[] =
    "<?xml version=\"1.0\"?>\n"
    "<surfaces>\n"
    "  <!-- kept as it is -->\n"
    "  <surface><label>1</label><name>1</name>\n"
    "    <bscan><z>10</z><z>11</z><z>12</z></bscan>\n"
    "    <bscan><z>10</z><z> 11 </z><z>12</z></bscan>\n"
    "  </surface>\n"
    "  <surface><label>2</label><name>2</name>\n"
    "    <bscan><z>20</z><z>21</z><z>22</z></bscan>\n"
    "    <bscan><z>20</z><z>21</z><z>&#50;2</z></bscan>\n"
    "  </surface>\n"
    "</surfaces>\n";

LayerDocument readText(const std::string& text) {
  LayerDocument document;
  std::string error;
  EXPECT_TRUE(readLayerDocumentBytes(text.data(), text.size(), "doc.xml", &document, &error)) << error;
  return document;
}

TEST(SurfaceEditor, ReplacedDepthsOfAnotherShapeOrBeyondTheScanChangeNothing) {
  const std::vector<int> flat(kWidth * kHeight, 15);
  const struct {
    const char* name;
    std::vector<std::vector<int>> depths;
    bool shape;  // refused for its shape (invalid_argument), else for a depth (out_of_range)
  } cases[] = {
      {"two surfaces for three", {flat, flat}, true},
      {"a surface of another grid", {flat, flat, std::vector<int>(kWidth, 15)}, true},
      {"a depth below the scan",
       {flat, flat,
        [&] {
          auto d = flat;
          d[3] = 64;
          return d;
        }()},
       false},
      {"a depth above -1",
       {flat,
        [&] {
          auto d = flat;
          d[0] = -2;
          return d;
        }(),
        flat},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceEditor editor(threeFlatSurfaces());
    if (c.shape)
      EXPECT_THROW(editor.replaceDepths("resegment", c.depths, {}), std::invalid_argument);
    else
      EXPECT_THROW(editor.replaceDepths("resegment", c.depths, {}), std::out_of_range);
    EXPECT_TRUE(editor.steps().empty());
    EXPECT_EQ(editor.editedColumns(), (std::vector<int>{0, 0, 0}));
  }
}

TEST(SurfaceEditor, ReplacedDepthsSkipMissingOnesAndTheUndefinedColumn) {
  SurfaceEditor editor(threeFlatSurfaces());
  std::vector<int> deeper(kWidth * kHeight, 25);
  deeper[2] = kMissingDepth;
  const EditStep& step = editor.replaceDepths(
      "resegment", {std::vector<int>(kWidth * kHeight, 10), deeper, std::vector<int>(kWidth * kHeight, 30)},
      {ColumnRun{1, 0, 0, 1}});
  EXPECT_EQ(step.kind, "resegment");
  EXPECT_EQ(step.changes.size(), static_cast<std::size_t>(kWidth * kHeight - 2));
  EXPECT_EQ(depthAt(editor, 1, 2, 0), 20);  // missing in the search's answer
  EXPECT_EQ(depthAt(editor, 1, 5, 4), 20);  // undefined
  EXPECT_EQ(depthAt(editor, 1, 0, 0), 25);
  ASSERT_EQ(step.covered.size(), 1u);
  editor.undo();
  EXPECT_EQ(editor.editedColumns(), (std::vector<int>{0, 0, 0}));
}

TEST(DocumentPatch, OnlyTheChangedDepthsTextsChange) {
  const std::string original = kVersion3;
  SurfaceEditor editor(readText(original));
  editor.draw(0, 1, 1, {15});  // the depth written " 11 "
  editor.draw(1, 0, 0, {25});
  const std::string patched = patchDepths(original, editor.original(), editor.document());

  std::string expected = original;
  expected.replace(expected.find("<z> 11 </z>") + 3, 4, "15");
  expected.replace(expected.find("<z>20</z>"), 9, "<z>25</z>");
  EXPECT_EQ(patched, expected);
  EXPECT_EQ(readText(patched).surfaces[0].depths, editor.document().surfaces[0].depths);
  EXPECT_EQ(readText(patched).surfaces[1].depths, editor.document().surfaces[1].depths);
}

TEST(DocumentPatch, NoChangeGivesTheSameBytes) {
  const std::string original = kVersion3;
  SurfaceEditor editor(readText(original));
  editor.draw(0, 0, 0, {14});
  editor.undo();
  EXPECT_EQ(patchDepths(original, editor.original(), editor.document()), original);
}

// A version-4 document (StrativoUp's conversion of the version-3 one) stays
// version 4 with its depths in `y` elements; only the changed ones move.
TEST(DocumentPatch, AVersion4DocumentStaysVersion4) {
  char folder[] = "/tmp/review_edits_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string in = std::string(folder) + "/in.xml", out = std::string(folder) + "/out.xml";
  std::ofstream(in) << kVersion3;
  const std::string command = std::string(STRATIVO_BIN_DIR) + "/StrativoUp " + in + " " + out + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream file(out, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);

  SurfaceEditor editor(readText(original));
  ASSERT_EQ(editor.original().formVersion, 4);
  editor.draw(0, 0, 2, {17});
  const std::string patched = patchDepths(original, editor.original(), editor.document());
  const LayerDocument reread = readText(patched);
  EXPECT_EQ(reread.formVersion, 4);
  EXPECT_EQ(reread.surfaces[0].depths, editor.document().surfaces[0].depths);
  EXPECT_EQ(patched.size(), original.size());  // "12" became "17"
  size_t differing = 0;
  for (size_t k = 0; k < original.size(); ++k) differing += original[k] != patched[k];
  EXPECT_EQ(differing, 1u);
}

TEST(DocumentPatch, ADepthThatIsNotPlainTextIsRefused) {
  const std::string original = kVersion3;
  SurfaceEditor editor(readText(original));
  editor.draw(1, 1, 2, {27});  // written "&#50;2"
  EXPECT_THROW(patchDepths(original, editor.original(), editor.document()), std::runtime_error);
}

}  // namespace
