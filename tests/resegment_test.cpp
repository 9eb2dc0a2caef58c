// The segmentation run again with the user's pins: on a generated retina
// whose outer band the default separations lose (thin nuclear layer and
// outer segments), Strativo's own document and the generator's truth.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "octvolume/bioptigen_reader.h"
#include "report/layer_document.h"
#include "strativo/resegmentation.h"

namespace {

constexpr int kBand = 4;  // the document's first band surface

SurfaceList surfacesOf(const std::string& path) {
  LayerDocument document;
  std::string error;
  if (!readLayerDocument(path, &document, &error)) throw std::runtime_error(error);
  SurfaceList list;
  for (std::size_t s = 0; s < document.surfaces.size(); ++s) list.push_back(surfaceRows(document, static_cast<int>(s)));
  return list;
}

class Resegmentation : public testing::Test {
protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("strativo_resegment_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*folder_);
    const std::string bin = STRATIVO_BIN_DIR;
    std::ostringstream make;
    make << bin << "/strativo_synth --size 128 64 512 --seed 7 --preset normal --onl-um 10 --os-um 8 --out "
         << path("scan.OCT") << " --truth " << path("truth.xml") << " > /dev/null && " << bin << "/Strativo "
         << path("scan.OCT") << " " << path("document.xml") << " > /dev/null && " << bin
         << "/Strativo --outer-band adaptive " << path("scan.OCT") << " " << path("adaptive.xml") << " > /dev/null";
    ASSERT_EQ(std::system(make.str().c_str()), 0) << make.str();
    document_ = new SurfaceList(surfacesOf(path("document.xml")));
    truth_ = new SurfaceList(surfacesOf(path("truth.xml")));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete document_;
    delete truth_;
  }
  static std::string path(const char* name) { return (*folder_ / name).string(); }

  static SurfaceList noPins() {
    const Surface& any = (*document_)[0];
    return SurfaceList(kDocumentSurfaces, Surface(any.size(), std::vector<int>(any[0].size(), -1)));
  }

  // The truth of `surfaces` on every B-scan of `bscans`, as a user's strokes.
  static SurfaceList truthOn(const std::vector<int>& surfaces, const std::vector<int>& bscans) {
    SurfaceList pins = noPins();
    for (int s : surfaces)
      for (int y : bscans) pins[s][y] = (*truth_)[s][y];
    return pins;
  }

  static ResegmentOutcome resegment(SurfaceList pins, const SurfaceList& current = *document_,
                                    OuterBandMode band = OuterBandMode::Default) {
    ResegmentInput input;
    input.volume = readBioptigenVolume(path("scan.OCT").c_str());
    input.current = current;
    input.band = band;
    input.pins = std::move(pins);
    return resegmentVolume(std::move(input));
  }

  static double meanError(const SurfaceList& found, int s) {
    double sum = 0;
    int count = 0;
    for (std::size_t y = 0; y < found[s].size(); ++y)
      for (std::size_t x = 0; x < found[s][y].size(); ++x) {
        sum += std::abs(found[s][y][x] - (*truth_)[s][y][x]);
        ++count;
      }
    return sum / count;
  }

  static std::filesystem::path* folder_;
  static SurfaceList* document_;
  static SurfaceList* truth_;
};

std::filesystem::path* Resegmentation::folder_ = nullptr;
SurfaceList* Resegmentation::document_ = nullptr;
SurfaceList* Resegmentation::truth_ = nullptr;

TEST_F(Resegmentation, PinsOnALostBandHoldAndBringItBack) {
  const SurfaceList pins = truthOn({4, 5, 6, 7}, {8, 24, 40, 56});
  const ResegmentOutcome outcome = resegment(pins);
  ASSERT_EQ(outcome.surfaces.size(), static_cast<std::size_t>(kDocumentSurfaces));
  for (int s = kBand; s < kDocumentSurfaces; ++s) {
    SCOPED_TRACE("surface " + std::to_string(s));
    for (std::size_t y = 0; y < pins[s].size(); ++y)
      for (std::size_t x = 0; x < pins[s][y].size(); ++x)
        if (pins[s][y][x] >= 0) {
          ASSERT_EQ(outcome.surfaces[s][y][x], pins[s][y][x]) << x << ", " << y;
        }
    // The default band lies a layer off; the pins bring the whole of it
    // much closer, not only the drawn B-scans.
    EXPECT_LT(meanError(outcome.surfaces, s), meanError(*document_, s) / 2);
  }
  // Top to bottom in every column, inner surfaces included.
  for (std::size_t y = 0; y < pins[0].size(); ++y)
    for (std::size_t x = 0; x < pins[0][y].size(); ++x)
      for (int s = 0; s + 1 < kDocumentSurfaces; ++s) {
        ASSERT_LE(outcome.surfaces[s][y][x], outcome.surfaces[s + 1][y][x]) << s << ": " << x << ", " << y;
      }
}

TEST_F(Resegmentation, WithoutPinsTheSurfacesStay) {
  const ResegmentOutcome outcome = resegment(noPins());
  EXPECT_EQ(outcome.surfaces, *document_);
  EXPECT_TRUE(outcome.stepsRun.empty());
}

// Pinning every surface at the document's own depths on one B-scan (a
// confirmed B-scan) runs every step again and finds what the document
// holds, give or take the coarse levels' rounding: a stroke says nothing of
// B-scans far from it. (Filling one B-scan's pins into the whole coarsest
// guide once moved these surfaces by 2 to 18 voxels on average; the lost
// default band of this retina is fragile enough that the rounding of one
// B-scan's pins still moves it by about 0.7.)
TEST_F(Resegmentation, PinsAtTheDocumentsOwnDepthsChangeLittle) {
  const struct {
    const char* file;
    OuterBandMode band;
  } cases[] = {{"document.xml", OuterBandMode::Default}, {"adaptive.xml", OuterBandMode::Adaptive}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const SurfaceList current = surfacesOf(path(c.file));
    SurfaceList pins = noPins();
    for (int s = 0; s < kDocumentSurfaces; ++s) pins[s][32] = current[s][32];
    const ResegmentOutcome outcome = resegment(pins, current, c.band);
    for (int s = 0; s < kDocumentSurfaces; ++s) {
      double moved = 0;
      int count = 0;
      for (std::size_t y = 0; y < current[s].size(); ++y)
        for (std::size_t x = 0; x < current[s][y].size(); ++x, ++count)
          moved += std::abs(outcome.surfaces[s][y][x] - current[s][y][x]);
      EXPECT_LT(moved / count, 1.0) << "surface " << s;
      EXPECT_EQ(outcome.surfaces[s][32], current[s][32]) << "surface " << s;
    }
  }
}

// Pins on an inner surface alone leave the outer step's surfaces as they
// were: only the inner searches run again.
TEST_F(Resegmentation, InnerPinsSearchOnlyTheInnerSurfaces) {
  const ResegmentOutcome outcome = resegment(truthOn({2}, {32}));
  EXPECT_EQ(outcome.surfaces[0], (*document_)[0]);
  for (int s = kBand; s < kDocumentSurfaces; ++s) EXPECT_EQ(outcome.surfaces[s], (*document_)[s]) << s;
  EXPECT_EQ(outcome.stepsRun, (std::vector<std::string>{"the inner surfaces at half resolution",
                                                        "the inner surfaces at full resolution"}));
  EXPECT_EQ(outcome.surfaces[2][32], (*truth_)[2][32]);
}

// Pins that no search can hold are refused with their place in the
// document's terms. Surface 1 is pinned at its truth; `surface` at the
// truth of `depthOf` moved by `offset`.
struct ConflictCase {
  const char* name;
  int surface, bscan, ascan, depthOf, offset;
  int reportedSurface;
};

TEST_F(Resegmentation, ContradictoryPinsAreReportedWithTheirPlace) {
  const ConflictCase cases[] = {
      {"a pin above the surface above it", 2, 30, 60, 1, -3, 2},
      {"an inner pin above the top surface", 1, 20, 50, 0, -5, 1},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceList pins = noPins();
    pins[1][c.bscan][c.ascan] = (*truth_)[1][c.bscan][c.ascan];
    pins[c.surface][c.bscan][c.ascan] = (*truth_)[c.depthOf][c.bscan][c.ascan] + c.offset;
    try {
      resegment(pins);
      ADD_FAILURE() << "no conflict";
    } catch (const PinConflict& conflict) {
      EXPECT_EQ(conflict.surface(), c.reportedSurface);
      EXPECT_EQ(conflict.bscan(), c.bscan);
      EXPECT_EQ(conflict.ascan(), c.ascan);
    }
  }
}

TEST_F(Resegmentation, SurfacesOfAnotherShapeAreRefused) {
  ResegmentInput input;
  input.volume = readBioptigenVolume(path("scan.OCT").c_str());
  input.current = *document_;
  input.pins = noPins();
  input.pins.pop_back();
  EXPECT_THROW(resegmentVolume(std::move(input)), std::invalid_argument);
}

}  // namespace
