// The synthetic volume generator, the scorer and the pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "octvolume/bioptigen_reader.h"
#include "surfacefile/surfaces_writer.h"
#include "tools/field_geometry.h"
#include "tools/surface_score.h"
#include "tools/surfaces_document.h"
#include "tools/synthetic_volume.h"

namespace fs = std::filesystem;

// Parameters print as their preset's name.
void PrintTo(AppearancePreset preset, std::ostream* out) { *out << appearancePresetName(preset); }

namespace {

// A fresh folder for one test's files, removed afterwards.
class ToolsFiles : public ::testing::Test {
protected:
  // mkdtemp rewrites the X characters in place, so the pattern has to be a writable string and
  // holds the real folder name afterwards. m_Folder is set only once the folder exists, and every
  // path() in a test depends on it.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tools_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_Folder = pattern;
  }
  void TearDown() override { fs::remove_all(m_Folder); }
  std::string path(const std::string& name) const { return (m_Folder / name).string(); }

  // Runs a built program with `arguments`; returns its exit status.
  static int run(const std::string& program, const std::string& arguments) {
    // The shell splits this line, so arguments are separated by spaces and a path handed in must
    // hold no spaces or shell characters. Both output streams are discarded, so a test judges a
    // program only by its exit status and the files it leaves.
    const std::string command = std::string(STRATIVO_BIN_DIR) + "/" + program + " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // The value from system() is a wait status, not the exit code itself. A program ended by a
    // signal gives -1, which no normal exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path m_Folder;
};

// A file that cannot be opened reads as an empty string, so two absent files would compare equal.
// Callers therefore assert that the program which wrote them succeeded first.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 32 A-scans by 8 B-scans by 128 samples is small enough to compare every sample. Several tests
// repeat these numbers as literals, so a change here has to be carried over to them.
SynthOptions tinyOptions(bool whitespace = false) {
  SynthOptions o;
  o.ascans = 32;
  o.bscans = 8;
  o.depth = 128;
  o.seed = 3;
  o.whitespaceInHeader = whitespace;
  return o;
}

// ---------------------------------------------------------------------------
// Generator: the file as the project's reader sees it.

class GeneratedFile : public ToolsFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(GeneratedFile, ReadsBackThroughTheVolumeReaderSampleForSample) {
  const SyntheticRetina retina(tinyOptions(GetParam()));
  std::string error;
  ASSERT_TRUE(writeSyntheticOct(retina, path("v.OCT"), &error)) << error;

  const int A = 32, B = 8, D = 128;
  // For this grid the samples take 2 * 32 * 8 * 128 = 65536 bytes. The gap lies between frames, so
  // 8 frames have 7 gaps and none follows the last one.
  EXPECT_EQ(fs::file_size(path("v.OCT")),
            static_cast<uintmax_t>(kFirstSampleOffset + 2 * A * B * D + (B - 1) * kFrameGapBytes));
  const UIntImage::Pointer volume = readBioptigenVolume(path("v.OCT").c_str());
  const UIntImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  // The reader's axes are A-scan, B-scan, depth, in that order. ASSERT is used because the loops
  // below index the volume by the expected size.
  ASSERT_EQ(size[0], 32u);
  ASSERT_EQ(size[1], 8u);
  ASSERT_EQ(size[2], 128u);

  std::vector<uint16_t> samples;
  for (int y = 0; y < B; ++y) {
    // The buffer holds one B-scan, A-scan after A-scan with depth running fastest: x = 2, z = 5
    // lies at 2 * 128 + 5 = 261. It is refilled for every y.
    retina.renderBScan(y, samples);
    for (int x = 0; x < A; ++x) {
      for (int z = 0; z < D; ++z) {
        const UIntImage::IndexType index = {{x, y, z}};
        // A fatal assertion ends the test at the first differing sample; one shifted offset could
        // otherwise report up to 32768 failures.
        ASSERT_EQ(volume->GetPixel(index), samples[static_cast<size_t>(x) * D + z]) << x << " " << y << " " << z;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndWhitespaceHeader, GeneratedFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WhitespaceInHeader" : "PlainHeader");
                         });

TEST(GeneratedHeader, WhitespaceMovesTheFieldsAndTheReaderStillFindsThem) {
  const std::string plain = SyntheticRetina(tinyOptions(false)).headerBytes();
  const std::string spaced = SyntheticRetina(tinyOptions(true)).headerBytes();
  // Reads an unsigned 16-bit field, low byte first: the bytes 0x80 0x00 give 128, and 0x00 0x01
  // give 256. The casts to unsigned char keep bytes of 0x80 and above from turning negative before
  // they are combined.
  auto fieldAt = [](const std::string& h, size_t offset) {
    return static_cast<int>(static_cast<unsigned char>(h[offset]) | static_cast<unsigned char>(h[offset + 1]) << 8);
  };
  // Without whitespace the fields lie at the fixed offsets.
  EXPECT_EQ(fieldAt(plain, 18), kFirstSampleOffset - 160);
  // The values are those of tinyOptions: 8 B-scans at offset 39, 32 A-scans at 59 and 128 samples
  // at 80.
  EXPECT_EQ(fieldAt(plain, 39), 8);
  EXPECT_EQ(fieldAt(plain, 59), 32);
  EXPECT_EQ(fieldAt(plain, 80), 128);
  EXPECT_NE(fieldAt(spaced, 80), 128);  // a fixed-offset reader would go wrong

  // Both layouts must parse to the same numbers, which shows that the reader locates the fields by
  // reading the header rather than by position.
  for (const std::string* header : {&plain, &spaced}) {
    std::istringstream in(*header);
    const BioptigenHeader h = readBioptigenHeader(in, "header");
    // The stored offset is 160 bytes short of the first sample's position in the file, so the
    // reader's value needs the same 160 added.
    EXPECT_EQ(h.dataOffset + 160, kFirstSampleOffset);
    EXPECT_EQ(h.frameCount, 8);
    EXPECT_EQ(h.linesPerFrame, 32);
    EXPECT_EQ(h.samplesPerLine, 128);
  }
  // The header fills the file exactly up to the first sample. Whitespace moves the fields inside
  // it but must not change its length, or the samples would start elsewhere.
  EXPECT_EQ(plain.size(), static_cast<size_t>(kFirstSampleOffset));
  EXPECT_EQ(spaced.size(), static_cast<size_t>(kFirstSampleOffset));
}

// Runs a and b differ only in their output names, so equal bytes show that neither the path nor
// the time of the run gets into the files. Run c changes only the seed, and both the volume and
// the truth must follow it.
TEST_F(ToolsFiles, SameSeedGivesTheSameBytesAndAnotherSeedOthers) {
  const std::string common = "--size 32 8 128 --preset noisy --whitespace";
  ASSERT_EQ(run("strativo_synth", common + " --seed 11 --out " + path("a.OCT") + " --truth " + path("a.xml")), 0);
  ASSERT_EQ(run("strativo_synth", common + " --seed 11 --out " + path("b.OCT") + " --truth " + path("b.xml")), 0);
  ASSERT_EQ(run("strativo_synth", common + " --seed 12 --out " + path("c.OCT") + " --truth " + path("c.xml")), 0);
  EXPECT_EQ(fileBytes(path("a.OCT")), fileBytes(path("b.OCT")));
  EXPECT_EQ(fileBytes(path("a.xml")), fileBytes(path("b.xml")));
  EXPECT_NE(fileBytes(path("a.OCT")), fileBytes(path("c.OCT")));
  EXPECT_NE(fileBytes(path("a.xml")), fileBytes(path("c.xml")));
}

TEST_F(ToolsFiles, RefusesSizesItCannotFill) {
  struct Case {
    int ascans, bscans, depth;
  };
  // Each entry breaks one limit. The two field limits are 32767 for a signed 16-bit count, which
  // 40000 exceeds, and 65535 for an unsigned one, which 70000 exceeds.
  const Case cases[] = {
      {32, 8, 64},                        // layers thinner than a voxel
      {8, 8, 128},                        // too few A-scans for the nerve head
      {32, 0, 128},                       // nothing to write
      {0, 8, 128},     {32, 40000, 128},  // frameCount is a signed 16-bit field
      {70000, 1, 128},                    // linesPerFrame is 16-bit
  };
  for (const Case& c : cases) {
    SynthOptions o = tinyOptions();
    o.ascans = c.ascans;
    o.bscans = c.bscans;
    o.depth = c.depth;
    const std::string size = std::to_string(c.ascans) + " " + std::to_string(c.bscans) + " " + std::to_string(c.depth);
    // The same refusal is checked at two levels: sizeRefusal returns a reason as text, and the
    // constructor throws, so a caller that skips the first check still gets no retina.
    EXPECT_FALSE(sizeRefusal(o).empty()) << size;
    EXPECT_THROW(SyntheticRetina{o}, std::invalid_argument) << size;
  }
  EXPECT_NE(run("strativo_synth", "--size 32 8 64 --out " + path("r.OCT")), 0);
  // A refused run must leave no output behind, so the sizes have to be checked before the file is
  // created.
  EXPECT_FALSE(fs::exists(path("r.OCT")));
  // Two numbers instead of three, and then an unknown preset: mistakes in the command line itself,
  // which must also end in a non-zero status.
  EXPECT_NE(run("strativo_synth", "--size 32 8 --out " + path("r.OCT")), 0);
  EXPECT_NE(run("strativo_synth", "--preset blurry --out " + path("r.OCT")), 0);
}

// ---------------------------------------------------------------------------
// Generator: the truth describes what is drawn.

class GeneratedAnatomy : public ::testing::TestWithParam<AppearancePreset> {
protected:
  // GetParam is valid only while a parameterised test is running, so this helper cannot be called
  // from a plain TEST.
  static SynthOptions options(int depth) {
    SynthOptions o;
    o.ascans = 64;
    o.bscans = 16;
    o.depth = depth;
    o.seed = 5;
    o.preset = GetParam();
    return o;
  }

  // Mean sample value per layer (between truth surfaces k and k + 1; layer
  // 0 is the vitreous above the ILM) over the scored columns of a small volume.
  static std::vector<double> layerMeans(const SyntheticRetina& retina) {
    const SynthOptions& o = retina.options();
    std::vector<double> sum(8, 0), count(8, 0);
    std::vector<uint16_t> samples;
    for (int y = 0; y < o.bscans; ++y) {
      retina.renderBScan(y, samples);
      for (int x = 0; x < o.ascans; ++x) {
        // Columns outside the scored area or with a shadow value below 1 are skipped, so that the
        // means compare layers and not differences between columns.
        if (!isScoredColumn(x, y, o.ascans, o.bscans) || retina.column(x, y).shadow < 1) continue;
        for (int layer = 0; layer < 8; ++layer) {
          // Each layer runs from the surface above it, included, to its own surface, excluded, so
          // no sample is counted twice. With surfaces at 40 and 52, layer 1 takes the samples 40
          // to 51 and layer 2 starts at 52.
          const int top = layer == 0 ? 0 : retina.truth()[layer - 1][y][x];
          const int bottom = retina.truth()[layer][y][x];
          for (int z = top; z < bottom; ++z) {
            sum[layer] += samples[static_cast<size_t>(x) * o.depth + z];
            count[layer] += 1;
          }
        }
      }
    }
    // The lower limit of 1 avoids dividing by zero: a layer without a single sample gets the mean
    // 0 instead of a NaN.
    for (int layer = 0; layer < 8; ++layer) sum[layer] /= std::max(1.0, count[layer]);
    return sum;
  }
};

TEST_P(GeneratedAnatomy, SurfacesAreOrderedAtEveryDepthItAccepts) {
  int shallowest = 64;  // the smallest depth the generator accepts
  while (!sizeRefusal(options(shallowest)).empty()) ++shallowest;
  // The smallest accepted depth is the hard case, because the layers are thinnest there and
  // rounding to whole voxels could make two surfaces meet. The depth 256 stands for a roomier
  // volume.
  for (int depth : {shallowest, 256}) {
    const SynthOptions o = options(depth);
    const SyntheticRetina retina(o);
    const SurfaceList& truth = retina.truth();
    ASSERT_EQ(truth.size(), 8u);
    for (int y = 0; y < o.bscans; ++y) {
      for (int x = 0; x < o.ascans; ++x) {
        // Inside the nerve head surfaces may coincide but not cross; elsewhere each layer must be
        // at least one voxel thick.
        const bool head = retina.column(x, y).nerveHead;
        ASSERT_GE(truth[0][y][x], 0);
        // The deepest surface must still be a valid sample index, so it has to stay strictly below
        // the depth.
        ASSERT_LT(truth[7][y][x], o.depth);
        for (int k = 1; k < 8; ++k) {
          if (head)
            ASSERT_GE(truth[k][y][x], truth[k - 1][y][x]);
          else
            ASSERT_GT(truth[k][y][x], truth[k - 1][y][x])
                << "depth " << depth << ", surface " << k + 1 << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST_P(GeneratedAnatomy, SurfacesSeparateTheRightBands) {
  const SyntheticRetina retina(options(256));
  // Vitreous, NFL to IPL, INL, OPL, ONL with myoid, ellipsoid zone, outer segments.
  const std::vector<double> m = layerMeans(retina);
  // m[k] is the band that ends at surface k + 1. Only pairs of bands are compared, not absolute
  // levels, so the same checks hold for every preset. The last band, m[7], is not compared.
  EXPECT_LT(m[0], m[2]) << "vitreous darker than the inner nuclear layer";
  EXPECT_GT(m[1], m[2]) << "inner plexiform brighter than inner nuclear";
  EXPECT_GT(m[3], m[2]) << "outer plexiform brighter than inner nuclear";
  EXPECT_GT(m[3], m[4]) << "outer plexiform brighter than outer nuclear";
  EXPECT_GT(m[5], m[4]) << "ellipsoid zone brighter than the myoid zone";
  EXPECT_GT(m[5], m[6]) << "ellipsoid zone brighter than the outer segments";
}

// The usual retina on a small grid of the full depth, for the tests of the
// anatomy options: 64 x 16 A-scans of 512 samples, seed 5.
SynthOptions smallUsualRetina() {
  SynthOptions o;
  o.ascans = 64;
  o.bscans = 16;
  o.depth = 512;
  o.seed = 5;
  return o;
}

// The outer-retina options draw the thicknesses they name: the mean anatomy
// of a layer (truth at the tissue boundaries) over the columns outside the
// nerve head follows the option, and the other layers keep theirs.
TEST(GeneratedOuterRetina, DrawsTheThicknessesItIsGiven) {
  // Averages the distance between two boundaries over the columns with full layer weight and
  // converts it from voxels. The columns' own boundaries are used, not the truth surfaces, so
  // where the truth is placed plays no part. If no column qualified, 0 / 0 would give a NaN, which
  // EXPECT_NEAR reports as a failure.
  auto meanThicknessMicrons = [](const SynthOptions& o, int upper, int lower) {
    const SyntheticRetina retina(o);
    double sum = 0, columns = 0;
    for (int y = 0; y < o.bscans; ++y)
      for (int x = 0; x < o.ascans; ++x) {
        if (retina.column(x, y).layerWeight < 1) continue;
        const SyntheticRetina::Column& c = retina.column(x, y);
        // The boundary array is read only up to index 7. The choroid's lower edge is a separate
        // field, so 8 serves as the marker for it.
        const double bottom = lower < 8 ? c.boundary[lower] : c.choroidBottom;
        sum += bottom - c.boundary[upper];
        columns += 1;
      }
    // The factor is micrometres per voxel, valid here because the grid has the full depth of 512.
    // An 8 micrometre layer is about 5.2 voxels.
    return 1.53 * sum / columns;  // micrometres at full scale
  };
  SynthOptions usual = smallUsualRetina();
  struct Case {
    const char* name;
    // A pointer to member lets one loop set a different option for each case; `o.*c.option` below
    // takes c.option first and applies it to o.
    double SynthOptions::*option;
    double value;
    int upper, lower;  // boundary indices; 8: the choroid's lower edge
  };
  const Case cases[] = {
      {"outer segments", &SynthOptions::osMicrons, 8, 5, 6},
      {"pigment epithelium", &SynthOptions::rpeMicrons, 18, 6, 7},
      {"choroid", &SynthOptions::choroidMicrons, 9, 7, 8},
  };
  for (const Case& c : cases) {
    SynthOptions o = usual;
    o.*c.option = c.value;
    // The tolerance is 15% of the value asked for: 8 micrometres passes between 6.8 and 9.2.
    EXPECT_NEAR(meanThicknessMicrons(o, c.upper, c.lower), c.value, 0.15 * c.value) << c.name;
    // The control: the band between boundaries 4 and 5 has no option set here, so it must stay the
    // same to within a thousandth of a micrometre.
    EXPECT_NEAR(meanThicknessMicrons(o, 4, 5), meanThicknessMicrons(usual, 4, 5), 1e-3) << c.name << ": ellipsoid zone";
  }
  // The outer nuclear layer (with the limiting membrane and the myoid zone
  // between surfaces 4 and 5) gives up the thickness taken from it.
  SynthOptions thin = usual;
  thin.onlMicrons = 20;
  // The usual layer must lose 34 to 46 micrometres when the option drops to 20. A difference is
  // compared because the distance between these boundaries holds other tissue besides the layer
  // the option names.
  EXPECT_NEAR(meanThicknessMicrons(usual, 3, 4) - meanThicknessMicrons(thin, 3, 4), 40, 6);
  // The inner scale thins the inner retina (ILM to the outer plexiform
  // layer's bottom) by its factor and leaves the outer retina.
  SynthOptions thinInner = usual;
  thinInner.innerScale = 0.8;
  // In a ratio the micrometre factor cancels, so this tests the scale itself: 0.8 within 0.02.
  EXPECT_NEAR(meanThicknessMicrons(thinInner, 0, 3) / meanThicknessMicrons(usual, 0, 3), 0.8, 0.02);
  EXPECT_NEAR(meanThicknessMicrons(thinInner, 4, 7), meanThicknessMicrons(usual, 4, 7), 1e-3);
}

// A bright choroid below a dim gap: the choroid's band (below the gap)
// outshines the epithelium, the gap is darker than both, and the truth of
// the epithelium stays where it was below the ILM (the retina as a whole is
// centred anew).
TEST(GeneratedOuterRetina, DrawsABrightChoroidBelowAGap) {
  SynthOptions usual = smallUsualRetina();
  SynthOptions bright = usual;
  bright.choroidGain = 9;
  bright.choroidGapMicrons = 5;
  // Both retinas use the same seed, so they differ only through the choroid options. Only the
  // second is rendered; the first supplies truth surfaces for comparison.
  const SyntheticRetina plain(usual), shifted(bright);
  double epithelium = 0, gap = 0, choroid = 0, columns = 0;
  std::vector<uint16_t> samples;
  for (int y = 0; y < bright.bscans; ++y) {
    shifted.renderBScan(y, samples);
    for (int x = 0; x < bright.ascans; ++x) {
      const SyntheticRetina::Column& c = shifted.column(x, y);
      if (c.layerWeight < 1 || c.shadow < 1) continue;
      // Picks one sample of the B-scan rendered last, dropping the fraction of the depth: 201.7
      // reads sample 201. It must be used before the next renderBScan refills the buffer.
      auto at = [&](double depth) { return samples[static_cast<size_t>(x) * bright.depth + static_cast<int>(depth)]; };
      epithelium += at(0.5 * (c.boundary[6] + c.boundary[7]));
      // The gap is only about 3.3 voxels deep (5 / 1.53), so it is sampled at its middle, as far
      // as possible from the brighter tissue on both sides.
      gap += at(0.5 * (c.boundary[7] + c.choroidTop));
      choroid += at(0.5 * (c.choroidTop + c.choroidBottom));
      columns += 1;
      // Depths are taken relative to the ILM of the same column, which removes the shift from the
      // new centring. The tolerance of one voxel covers the rounding of the two surfaces.
      const auto belowIlm = [&](const SyntheticRetina& r, int k) { return r.truth()[k][y][x] - r.truth()[0][y][x]; };
      EXPECT_NEAR(belowIlm(shifted, 6), belowIlm(plain, 6), 1) << x << ", " << y;
    }
  }
  // Guards against a run in which no column qualified. The sums need no division below, because
  // all three were taken over the same columns.
  ASSERT_GT(columns, 0);
  EXPECT_GT(choroid, epithelium);
  EXPECT_LT(gap, epithelium);
  EXPECT_LT(gap, choroid);
}

TEST_F(ToolsFiles, RefusesOuterRetinaValuesItCannotDraw) {
  struct Case {
    const char* flag;
    double SynthOptions::*option;
    double value;
  };
  // Each case puts a single option outside its range and leaves the others at their defaults, so a
  // refusal can only come from that option.
  const Case cases[] = {
      {"--os-um", &SynthOptions::osMicrons, 2},
      {"--rpe-um", &SynthOptions::rpeMicrons, 250},
      {"--choroid-um", &SynthOptions::choroidMicrons, -1},
      {"--onl-um", &SynthOptions::onlMicrons, 3},
      {"--ellipsoid-gain", &SynthOptions::ellipsoidGain, 0},
      {"--inner-scale", &SynthOptions::innerScale, 0.3},
      {"--rpe-gain", &SynthOptions::rpeGain, 0.01},
      {"--choroid-gain", &SynthOptions::choroidGain, 11},
      {"--choroid-gap-um", &SynthOptions::choroidGapMicrons, 0.5},
  };
  for (const Case& c : cases) {
    SynthOptions o = tinyOptions();
    o.*c.option = c.value;
    EXPECT_FALSE(outerRetinaRefusal(o).empty()) << c.flag;
    EXPECT_THROW(SyntheticRetina{o}, std::invalid_argument) << c.flag;
  }
  // The grid of 64 x 16 x 256 is itself acceptable, as the successful run at the end shows, so the
  // refusal here is due to the option's value.
  EXPECT_NE(run("strativo_synth", "--size 64 16 256 --os-um 2 --out " + path("r.OCT")), 0);
  EXPECT_FALSE(fs::exists(path("r.OCT")));
  // Text that is not a number must be refused as well, not read as zero.
  EXPECT_NE(run("strativo_synth", "--size 64 16 256 --choroid-um thin --out " + path("r.OCT")), 0);
  EXPECT_EQ(run("strativo_synth", "--size 64 16 256 --onl-um 15 --os-um 9 --ellipsoid-gain 0.5 --out " + path("r.OCT")),
            0);
}

// A flat retina in 320 samples has the layers of the usual retina in 512
// (same seed: the same thickness fields), and at most a third of its relief.
TEST(GeneratedFlatRetina, KeepsTheLayersAtFullScaleWithLessRelief) {
  SynthOptions usual = smallUsualRetina();
  // Set before the copy, so both retinas report tissue boundaries. Imaged edges move with
  // contrast, which would mix a second effect into the thicknesses.
  usual.truthAt = TruthPlacement::Anatomy;
  SynthOptions flat = usual;
  flat.depth = 320;
  flat.flat = true;
  const SyntheticRetina a(usual), b(flat);
  // Relief is the range of the first surface's depth outside the nerve head, whose own shape would
  // otherwise dominate. The starting values lie beyond any depth, so the first column replaces
  // both.
  auto reliefOutsideHead = [](const SyntheticRetina& retina) {
    int low = 1 << 30, high = -1;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 64; ++x)
        if (!retina.column(x, y).nerveHead) {
          low = std::min(low, retina.truth()[0][y][x]);
          high = std::max(high, retina.truth()[0][y][x]);
        }
    return high - low;
  };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x)
      for (int k = 1; k < 8; ++k) {
        const int usualThickness = a.truth()[k][y][x] - a.truth()[k - 1][y][x];
        const int flatThickness = b.truth()[k][y][x] - b.truth()[k - 1][y][x];
        // Each thickness is a difference of whole-voxel positions, and the two retinas sit at
        // different depths, so rounding alone can change it by one voxel.
        ASSERT_LE(std::abs(flatThickness - usualThickness), 1) << "surface " << k + 1 << " at " << x << "," << y;
      }
  // Multiplying instead of dividing keeps the test in whole numbers: a relief of 10 against 40
  // passes (30 < 40), 14 against 40 does not (42).
  EXPECT_LT(3 * reliefOutsideHead(b), reliefOutsideHead(a));
  int deepest = 0;
  // Surface 8 is the lowest, so if it stays inside 320 samples the other surfaces do too.
  for (const auto& row : b.truth()[7]) deepest = std::max(deepest, *std::max_element(row.begin(), row.end()));
  EXPECT_LT(deepest, 320);
}

// The blur acts on intensity before the compression, so the image shows an
// edge on the dark side of the tissue boundary, the further the higher its
// contrast: rising edges (surfaces 1, 3, 5, 7) move up, falling ones down,
// and the ILM, the edge of highest contrast, by one to two and a half voxels.
TEST_P(GeneratedAnatomy, TruthAtImagedEdgesLiesOnTheDarkSideOfTheTissueBoundary) {
  SynthOptions o = options(512);
  // The two retinas share all options but truthAt, so any difference between their surfaces comes
  // from the placement of the truth alone.
  const SyntheticRetina imaged(o);
  o.truthAt = TruthPlacement::Anatomy;
  const SyntheticRetina anatomy(o);
  struct Case {
    int surface;
    double leastMeanShift, mostMeanShift;
  };
  // The limits are mean shifts in voxels, negative meaning up. Single shifts are whole voxels, so
  // the mean depends on how many columns move: half of them at -1 and half at -2 give -1.5, inside
  // the range of surface 1.
  const Case cases[] = {
      {1, -2.5, -1.0}, {2, 0.3, 1.2}, {3, -1.5, -0.4}, {4, 0.4, 1.5},
      {5, -1.8, -0.6}, {6, 0.4, 1.3}, {7, -1.6, -0.6}, {8, 0.3, 1.0},
  };
  for (const Case& c : cases) {
    const int k = c.surface - 1;
    // k counts from 0, so even values are the odd-numbered surfaces: surface 5 has k = 4 and is a
    // rising edge.
    const bool rising = k % 2 == 0;
    double shift = 0, columns = 0;
    for (int y = 0; y < o.bscans; ++y) {
      for (int x = 0; x < o.ascans; ++x) {
        if (!isScoredColumn(x, y, o.ascans, o.bscans) || imaged.column(x, y).shadow < 1) continue;
        const int d = imaged.truth()[k][y][x] - anatomy.truth()[k][y][x];
        // Checked column by column as well as on average, since a few shifts the wrong way could
        // hide in a mean that is within its limits.
        if (rising)
          ASSERT_LE(d, 0) << "surface " << c.surface << " at " << x << "," << y;
        else
          ASSERT_GE(d, 0) << "surface " << c.surface << " at " << x << "," << y;
        shift += d;
        columns += 1;
      }
    }
    ASSERT_GT(columns, 0);
    EXPECT_GE(shift / columns, c.leastMeanShift) << "surface " << c.surface;
    EXPECT_LE(shift / columns, c.mostMeanShift) << "surface " << c.surface;
  }
}

// Test names take the preset's name, with "_" for the characters a test
// name cannot hold.
std::string presetTestName(const ::testing::TestParamInfo<AppearancePreset>& info) {
  std::string name = appearancePresetName(info.param);
  // GoogleTest accepts only letters, digits and underscores in a test name. The cast is needed
  // because isalnum is undefined for negative char values.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// Every GeneratedAnatomy test runs once per preset listed here; a new preset is tested only after
// it is added to this list.
INSTANTIATE_TEST_SUITE_P(Presets, GeneratedAnatomy,
                         ::testing::Values(AppearancePreset::Normal, AppearancePreset::Noisy,
                                           AppearancePreset::ThinOnl),
                         presetTestName);

TEST(GeneratedIntensities, BackgroundNearAThirdOfTheRangeAndNothingClipped) {
  const SyntheticRetina retina(tinyOptions());
  std::vector<uint16_t> samples, vitreous;
  uint16_t brightest = 0;
  for (int y = 0; y < 8; ++y) {
    retina.renderBScan(y, samples);
    for (int x = 0; x < 32; ++x) {
      // Stops short of the first surface to keep its blurred edge out of the background: with the
      // surface at 40, the last sample taken is 36.
      for (int z = 0; z + 3 < retina.truth()[0][y][x]; ++z)
        vitreous.push_back(samples[static_cast<size_t>(x) * 128 + z]);
    }
    brightest = std::max(brightest, *std::max_element(samples.begin(), samples.end()));
  }
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count this is the upper of the two middle values.
  std::nth_element(vitreous.begin(), vitreous.begin() + vitreous.size() / 2, vitreous.end());
  const double median = vitreous[vitreous.size() / 2];
  // A third of the 16-bit range is 21845; the tolerance accepts medians from about 19900 to 23800.
  EXPECT_NEAR(median / 65535, 1.0 / 3, 0.03);
  // A sample at exactly 65535 could be a clipped one, so the brightest must stay strictly below.
  EXPECT_LT(brightest, 65535);
}

// ---------------------------------------------------------------------------
// Scorer.

TEST(Percentile95, NearestRank) {
  auto range = [](int first, int last) {
    std::vector<double> v;
    for (int i = first; i <= last; ++i) v.push_back(i);
    return v;
  };
  std::vector<double> tail(94, 0.0);
  tail.insert(tail.end(), 6, 10.0);  // 6% at 10: the 95th value is 10
  std::vector<double> justBelow(95, 0.0);
  justBelow.insert(justBelow.end(), 5, 10.0);  // 5% at 10: the 95th value is 0
  struct Case {
    std::vector<double> values;
    double expected;
  };
  // The expected rank is 0.95 * n rounded up: 95 of 100, 19 of 20, and for 21 values 19.95 becomes
  // the 20th. For two values it is the 2nd, so {3, 1} gives 3. No values at all give 0.
  const Case cases[] = {
      {{}, 0},    {{7}, 7},       {{3, 1}, 3}, {range(1, 100), 95}, {range(1, 20), 19}, {range(1, 21), 20},
      {tail, 10}, {justBelow, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> shuffled = c.values;
    // The ranges are built in ascending order and handed over descending, so percentile95 cannot
    // pass by assuming sorted input.
    std::reverse(shuffled.begin(), shuffled.end());
    EXPECT_EQ(percentile95(shuffled), c.expected) << c.values.size() << " values";
  }
}

// Truth and result documents on a 40 x 40 grid (the nerve head and the rim
// cover the centre, the corners lie outside the field of view).
class Scoring : public ToolsFiles {
protected:
  static constexpr int kSize = 40;

  static SurfacesDocument truthDocument() {
    SurfacesDocument d;
    for (int k = 0; k < 8; ++k) {
      Surface s(kSize, std::vector<int>(kSize));
      // The pattern adds 0 to 6 to a base 20 voxels deeper for each surface, so neighbours stay at
      // least 14 apart. Since it varies along both axes, swapped or shifted coordinates would show
      // up as errors.
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) s[y][x] = 100 + 20 * k + (x + y) % 7;
      d.surfaces.emplace_back(k + 1, s);
    }
    return d;
  }
  // Adds `shift(x, y)` to surface `label` of `d`.
  template <typename Shift>
  static void shiftSurface(SurfacesDocument& d, int label, Shift shift) {
    // A label that the document does not hold leaves it unchanged without any message.
    for (auto& entry : d.surfaces) {
      if (entry.first != label) continue;
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) entry.second[y][x] += shift(x, y);
    }
  }
  // The reference points into the report, so the report must outlive it. An absent label throws,
  // which GoogleTest reports as a failure of the test.
  static const SurfaceScore& scoreOf(const ScoreReport& r, int label) {
    for (const SurfaceScore& s : r.surfaces)
      if (s.label == label) return s;
    throw std::logic_error("no such label");
  }
  static size_t scoredColumns() {
    size_t n = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) n += isScoredColumn(x, y, kSize, kSize);
    return n;
  }
};

TEST_F(Scoring, ATruthAgainstItselfScoresZero) {
  const ScoreReport r = scoreSurfaces(truthDocument(), truthDocument());
  ASSERT_EQ(r.surfaces.size(), 8u);
  for (const SurfaceScore& s : r.surfaces) {
    EXPECT_TRUE(s.problem.empty());
    EXPECT_EQ(s.columns, scoredColumns());
    EXPECT_EQ(s.meanUnsigned, 0);
    EXPECT_EQ(s.meanSigned, 0);
    EXPECT_EQ(s.p95Unsigned, 0);
  }
  EXPECT_EQ(r.overallMeanUnsigned, 0);
  // The limit is inclusive: a mean of 0 passes the threshold 0.
  EXPECT_TRUE(scoreAcceptable(r, 0));
}

TEST_F(Scoring, ShiftedCopiesGiveTheShift) {
  SurfacesDocument result = truthDocument();
  shiftSurface(result, 2, [](int, int) { return 2; });
  shiftSurface(result, 5, [](int, int) { return -3; });
  // Surface 7: every fourth column off by -8, the rest exact: 25% of the
  // columns at 8 puts the 95th percentile at 8 and the mean at about 2.
  shiftSurface(result, 7, [](int x, int) { return x % 4 == 0 ? -8 : 0; });
  // The signed error is result minus truth, so a surface moved down by 2 scores +2 and one moved
  // up by 3 scores -3.
  const ScoreReport r = scoreSurfaces(truthDocument(), result);

  EXPECT_DOUBLE_EQ(scoreOf(r, 2).meanUnsigned, 2);
  EXPECT_DOUBLE_EQ(scoreOf(r, 2).meanSigned, 2);
  EXPECT_DOUBLE_EQ(scoreOf(r, 2).p95Unsigned, 2);
  EXPECT_DOUBLE_EQ(scoreOf(r, 5).meanUnsigned, 3);
  EXPECT_DOUBLE_EQ(scoreOf(r, 5).meanSigned, -3);
  EXPECT_DOUBLE_EQ(scoreOf(r, 5).p95Unsigned, 3);

  // The excluded centre and corners need not leave exactly a quarter of the columns shifted, so
  // the real share is counted with the scorer's own column test.
  size_t off = 0;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; x += 4) off += isScoredColumn(x, y, kSize, kSize);
  const double share = static_cast<double>(off) / scoredColumns();
  EXPECT_NEAR(scoreOf(r, 7).meanUnsigned, 8 * share, 1e-12);
  EXPECT_NEAR(scoreOf(r, 7).meanSigned, -8 * share, 1e-12);
  EXPECT_DOUBLE_EQ(scoreOf(r, 7).p95Unsigned, 8);

  // Five of the eight surfaces are exact and add nothing. With a share of 0.25 the overall mean is
  // (2 + 3 + 2) / 8 = 0.875.
  EXPECT_NEAR(r.overallMeanUnsigned, (2 + 3 + 8 * share) / 8, 1e-12);
  // The worst surface is the one with the largest mean, 3 for surface 5, although surface 7 has
  // the larger 95th percentile.
  EXPECT_EQ(r.worstLabel, 5);
  // The overall mean is well below 2.5, yet the report is refused: the threshold applies to the
  // worst surface's mean. At 3 it passes in spite of the percentile of 8.
  EXPECT_FALSE(scoreAcceptable(r, 2.5));
  EXPECT_TRUE(scoreAcceptable(r, 3));
}

TEST_F(Scoring, NerveHeadFieldEdgeAndUndefinedColumnsAreLeftOut) {
  SurfacesDocument result = truthDocument();
  // Wrong only where nothing is compared: the nerve head and its rim, the
  // corners outside the field of view, and one row declared undefined.
  shiftSurface(result, 1, [](int x, int y) {
    // The shift of 50 is large enough that a single one of these columns in the comparison would
    // lift the mean above the exact 0 expected below.
    const double r = enFaceRadius(x, y, kSize, kSize);
    return (r < kScoreExclusionRadius || r >= kFieldOfViewRadius || y == 30) ? 50 : 0;
  });
  // Undefined columns are pairs of x and then y, so this names row 30 across its whole width.
  for (int x = 0; x < kSize; ++x) result.undefinedColumns.emplace_back(x, 30);
  const ScoreReport r = scoreSurfaces(truthDocument(), result);
  EXPECT_EQ(scoreOf(r, 1).meanUnsigned, 0);
  // Row 30 crosses scored columns, so leaving it out must lower the count; a score of 0 alone
  // would not show that.
  EXPECT_LT(scoreOf(r, 1).columns, scoredColumns());
  // The centre of a 400 grid is the nerve head; (200, 200 + 60) is compared.
  EXPECT_FALSE(isScoredColumn(200, 200, 400, 400));
  // 53 columns from the centre is still inside the excluded rim, while 60 rows away is outside it,
  // which brackets the exclusion radius on this grid.
  EXPECT_FALSE(isScoredColumn(200 + 53, 200, 400, 400));
  EXPECT_TRUE(isScoredColumn(200, 200 + 60, 400, 400));
  EXPECT_FALSE(isScoredColumn(0, 0, 400, 400));
}

TEST_F(Scoring, MissingEmptyAndMisshapenSurfacesFail) {
  SurfacesDocument missing = truthDocument();
  // Indices count from 0 and labels from 1: index 3 is label 4, and in the same way index 5 below
  // is label 6 and index 6 is label 7.
  missing.surfaces.erase(missing.surfaces.begin() + 3);  // label 4
  SurfacesDocument empty = truthDocument();
  empty.surfaces[5].second.clear();
  SurfacesDocument shortRows = truthDocument();
  // One value missing from one row is enough to make the surface unusable.
  shortRows.surfaces[6].second[10].pop_back();

  struct Case {
    const SurfacesDocument* result;
    int label;
  };
  for (const Case& c : {Case{&missing, 4}, Case{&empty, 6}, Case{&shortRows, 7}}) {
    const ScoreReport r = scoreSurfaces(truthDocument(), *c.result);
    EXPECT_FALSE(scoreOf(r, c.label).problem.empty()) << c.label;
    // A surface that cannot be scored ranks as the worst one, and as the next check shows, not
    // even a huge threshold accepts the report.
    EXPECT_EQ(r.worstLabel, c.label);
    EXPECT_FALSE(scoreAcceptable(r, 1e9));
    EXPECT_NE(formatScoreReport(r).find(scoreOf(r, c.label).problem), std::string::npos);
  }
}

TEST_F(Scoring, ProgramReadsDocumentsAndSetsItsExitStatus) {
  // Only the surfaces are passed on, not their labels; the saved document numbers them by
  // position. A failed ASSERT leaves just this lambda, and it compiles here because the lambda
  // returns nothing.
  auto save = [&](const SurfacesDocument& d, const std::string& name) {
    SurfaceList list;
    for (const auto& entry : d.surfaces) list.push_back(entry.second);
    ASSERT_TRUE(saveSurfacesDocument(list, path(name)));
  };
  SurfacesDocument shifted = truthDocument();
  for (int label = 1; label <= 8; ++label) shiftSurface(shifted, label, [](int, int) { return 2; });
  SurfacesDocument seven = truthDocument();
  // The last surface is dropped because removing an earlier one would renumber those after it when
  // the list is saved.
  seven.surfaces.pop_back();
  save(truthDocument(), "truth.xml");
  save(shifted, "shifted.xml");
  save(seven, "seven.xml");

  // What the program reads back equals what was written.
  SurfacesDocument readBack;
  std::string error;
  ASSERT_TRUE(readSurfacesDocument(path("shifted.xml"), &readBack, &error)) << error;
  ASSERT_EQ(readBack.surfaces.size(), 8u);
  EXPECT_EQ(readBack.surfaces[7].first, 8);
  EXPECT_EQ(readBack.surfaces[7].second, shifted.surfaces[7].second);

  const std::string truth = path("truth.xml") + " ";
  EXPECT_EQ(run("strativo_score", truth + path("truth.xml")), 0);
  EXPECT_EQ(run("strativo_score", truth + path("shifted.xml")), 0);  // no threshold given
  // All eight surfaces are off by exactly 2, so a threshold of 2 passes and 1.5 does not.
  EXPECT_EQ(run("strativo_score", truth + path("shifted.xml") + " --threshold 2"), 0);
  EXPECT_EQ(run("strativo_score", truth + path("shifted.xml") + " --threshold 1.5"), 1);
  // The exit status is 1 when the documents were read but the score is not acceptable, here for
  // lack of a surface, and 2 when a document cannot be read or an argument is missing.
  EXPECT_EQ(run("strativo_score", truth + path("seven.xml")), 1);
  EXPECT_EQ(run("strativo_score", truth + path("nothing.xml")), 2);
  EXPECT_EQ(run("strativo_score", truth), 2);
}

TEST_F(ToolsFiles, DocumentsWithAnUndefinedRegionAreRead) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the document is read.
  std::ofstream(path("d.xml")) << "<?xml version=\"1.0\" ?>\n<surfaces><surface><label>3</label><name>3</name>"
                                  "<bscan><z>4</z><z>-1</z></bscan></surface><undefined_region>"
                                  "<ascan><x>0</x><y>1</y></ascan><ascan><x>2</x><y>3</y></ascan>"
                                  "</undefined_region></surfaces>\n";
  SurfacesDocument d;
  std::string error;
  ASSERT_TRUE(readSurfacesDocument(path("d.xml"), &d, &error)) << error;
  ASSERT_NE(d.find(3), nullptr);
  // The document holds one B-scan of two depths, and the -1 must come through unchanged.
  EXPECT_EQ(*d.find(3), Surface({{4, -1}}));
  EXPECT_EQ(d.undefinedColumns, (std::vector<std::pair<int, int>>{{0, 1}, {2, 3}}));

  std::ofstream(path("bad.xml")) << "<surfaces><surface><label>1</label><bscan><z>x</z></bscan></surface></surfaces>";
  // A depth that is not a number makes the whole document fail, with a message for the caller.
  EXPECT_FALSE(readSurfacesDocument(path("bad.xml"), &d, &error));
  EXPECT_FALSE(error.empty());
}

// ---------------------------------------------------------------------------
// Pictures.

TEST_F(ToolsFiles, PictureIsAPngOfTheChosenSize) {
  ASSERT_EQ(run("strativo_synth", "--size 32 8 128 --out " + path("v.OCT") + " --truth " + path("t.xml")), 0);
  // The same document serves as truth and as result, because the test looks at the picture's size
  // and format, not at the lines drawn.
  ASSERT_EQ(run("strativo_picture", path("v.OCT") + " --out " + path("p.png") + " --truth " + path("t.xml") +
                                        " --result " + path("t.xml") + " --depth 10 110 --zoom 2"),
            0);
  const std::string png = fileBytes(path("p.png"));
  // The checks below read bytes 16 to 23, so the length has to be established first.
  ASSERT_GT(png.size(), 24u);
  // The length is given explicitly so that exactly the 8 signature bytes are compared.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG stores its integers high byte first. The width follows the 8 signature bytes and the first
  // chunk's 4-byte length and 4-byte type, hence offset 16, with the height at 20.
  auto bigEndian32 = [&](size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(bigEndian32(16), 64);   // width: 32 A-scans, zoom 2
  EXPECT_EQ(bigEndian32(20), 200);  // height: 100 depths, zoom 2

  // B-scans count from 0, so a volume of 8 has 0 to 7 and number 8 is the first one refused. The
  // refusal must come before the picture file is created.
  EXPECT_EQ(run("strativo_picture", path("v.OCT") + " --bscan 8 --out " + path("q.png")), 1);
  EXPECT_FALSE(fs::exists(path("q.png")));
}

}  // namespace
