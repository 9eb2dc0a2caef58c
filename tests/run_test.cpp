// End-to-end runs of the Strativo program on generated volumes: the exact
// standard output of a complete run, all eight surfaces it writes scored
// against the generator's truth, the run record beside them as the
// report's reader takes it, and the upgrade of what it writes.
//
// Every run searches graphs of millions of nodes: minutes under the
// sanitizers, which the inner step's own tests already cover on small
// volumes. So every test here is slow (SLOW_TEST), left out of that run.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <nlohmann/json.hpp>

#include "digest/sha256.h"
#include "report/review_flags.h"
#include "tests/support/slow_test.h"

namespace {

const std::string kBin = STRATIVO_BIN_DIR;

struct CommandResult {
  int status;          // exit status, or -1 when the command did not exit normally
  std::string output;  // its standard output
};

CommandResult runCommand(const std::string& command) {
  CommandResult result{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of its own for one run, removed with everything in it.
class RunFolder {
public:
  explicit RunFolder(const std::string& name) {
    m_Path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(m_Path);
    std::filesystem::create_directories(m_Path);
  }
  ~RunFolder() { std::filesystem::remove_all(m_Path); }
  std::string operator/(const std::string& file) const { return (m_Path / file).string(); }

private:
  std::filesystem::path m_Path;
};

// The standard output of a complete run: the steps' messages in order, the
// writer's surface count for scans 400 A-scans wide, the timing and memory
// figures, and the empty line after the memory line.
// An adaptive outer band adds its block of estimates and separations (a
// heading and indented lines) after the band search.
std::string expectedRunOutput(bool discWriter, bool adaptiveBand = false) {
  // Seconds in the stream's default formatting (6 significant digits).
  const std::string seconds = "[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?";
  return "Reading File Complete\\.\\.\\. \n"
         "SEGMENTING OUTER SURFACES OF MOUSE BIOPTOGEN SCAN\\.\\.\\.\n" +
         std::string(adaptiveBand ? "ADAPTIVE OUTER BAND: [^\n]*\n(  [^\n]*\n){11}" : "") +
         "Time for OS Segmentation = " + seconds +
         " seconds\n"
         "BEGINNING SEGMENTATION OF INNER SURFACES\\.\\.\\.\n"
         "Time for IS Segmentation = " +
         seconds + " seconds\n" + (discWriter ? "8\n" : "") + "Memory: [0-9]+\\.[0-9]{3} GB\n\n";
}

struct RunCase {
  const char* name;
  int ascans, bscans, depth, seed;
  bool flat;        // the generator's nearly flat retina (real layers in 320 samples)
  bool discWriter;  // 400 A-scans wide: the writer with the undefined region
  // Largest mean unsigned error, voxels, of truth surfaces 1 to 8.
  std::array<double, 8> tolerance;
  const char* anatomy = "";   // further generator options (another anatomy)
  bool adaptiveBand = false;  // run with --outer-band adaptive
};

// Mean unsigned error per truth surface (1..8) from the scorer's table.
std::map<int, double> meanErrors(const std::string& table) {
  std::map<int, double> errors;
  const std::regex row("^ +([1-8]) +[0-9]+ +([0-9.]+) ");
  std::istringstream lines(table);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, row)) errors[std::stoi(match[1])] = std::stod(match[2]);
  }
  return errors;
}

// The run record names the document beside it: its file name, its size
// and the SHA-256 of its bytes.
void expectRecordNamesDocument(const nlohmann::json& record, const std::string& surfaces) {
  FileDigest digest;
  std::string error;
  ASSERT_TRUE(sha256OfFile(surfaces, &digest, &error)) << error;
  ASSERT_TRUE(record.contains("document")) << record.dump(2);
  EXPECT_EQ(record["document"], nlohmann::json({{"name", std::filesystem::path(surfaces).filename().string()},
                                                {"bytes", digest.bytes},
                                                {"sha256", digest.sha256}}));
}

// The run record beside an adaptive run's document says what the band
// measured and chose, and names the document, so that the report takes it;
// a default run writes nothing beside its document.
void checkRunRecord(const RunCase& c, const std::string& surfaces) {
  const std::string recordPath = surfaces + ".run.json";
  if (!c.adaptiveBand) {
    EXPECT_FALSE(std::filesystem::exists(recordPath));
    return;
  }
  const nlohmann::json record = nlohmann::json::parse(readFile(recordPath));
  EXPECT_EQ(record["program"], "Strativo");
  EXPECT_EQ(record["options"]["outer_band"], "adaptive");
  EXPECT_EQ(record["surfaces"], surfaces);
  expectRecordNamesDocument(record, surfaces);
  EXPECT_TRUE(madeWithAdaptiveBand(surfaces));
  EXPECT_EQ(record["volume"]["ascans"], c.ascans);
  EXPECT_EQ(record["volume"]["bscans"], c.bscans);
  EXPECT_EQ(record["volume"]["samples"], c.depth);
  EXPECT_GT(record["seconds"]["total"].get<double>(), 0);
  EXPECT_GT(record["peak_memory_bytes"].get<double>(), 0);
  const nlohmann::json& band = record["outer_band"];
  EXPECT_EQ(band["mode"], "adaptive");
  for (const char* quantity :
       {"ellipsoid_depth", "ellipsoid_thickness", "outer_segments", "rpe_thickness", "rpe_to_choroid_edge"}) {
    SCOPED_TRACE(quantity);
    EXPECT_TRUE(band["anatomy"][quantity]["measured"].is_boolean());
    EXPECT_GT(band["anatomy"][quantity]["voxels"].get<double>(), 0);
  }
  const nlohmann::json& full = band["separations"]["full"]["ib_rpe_choroid"];
  EXPECT_LE(full[0].get<int>(), full[1].get<int>());
}

// Generates the volume, runs Strativo on it, checks its output and exit
// status and its run record, and scores the eight surfaces it wrote
// against the truth.
void runAndScore(const RunCase& c) {
  const RunFolder folder(std::string("strativo_run_") + c.name);
  const std::string volume = folder / "volume.OCT";
  const std::string truth = folder / "truth.xml";
  const std::string surfaces = folder / "surfaces.xml";

  std::ostringstream synth;
  synth << kBin << "/strativo_synth --size " << c.ascans << " " << c.bscans << " " << c.depth << " --seed " << c.seed
        << " --preset normal" << (c.flat ? " --flat" : "") << " " << c.anatomy << " --out " << volume << " --truth "
        << truth << " 2>&1";
  const CommandResult generated = runCommand(synth.str());
  ASSERT_EQ(generated.status, 0) << generated.output;

  const std::string options = c.adaptiveBand ? "--outer-band adaptive " : "";
  const CommandResult run =
      runCommand(kBin + "/Strativo " + options + volume + " " + surfaces + " 2>" + (folder / "stderr"));
  ASSERT_EQ(run.status, 0) << run.output << readFile(folder / "stderr");
  EXPECT_TRUE(std::regex_match(run.output, std::regex(expectedRunOutput(c.discWriter, c.adaptiveBand)))) << run.output;
  EXPECT_EQ(readFile(folder / "stderr"), "");
  std::printf("%s", run.output.c_str());
  checkRunRecord(c, surfaces);

  // The scorer fails a surface that is missing, empty or of the wrong shape.
  const CommandResult scored = runCommand(kBin + "/strativo_score " + truth + " " + surfaces + " 2>&1");
  std::printf("%s", scored.output.c_str());
  ASSERT_EQ(scored.status, 0);
  const std::map<int, double> errors = meanErrors(scored.output);
  ASSERT_EQ(errors.size(), 8u);
  for (const auto& [surface, error] : errors) EXPECT_LE(error, c.tolerance[surface - 1]) << "truth surface " << surface;
}

// Volumes of 512 samples per A-scan are the shallowest with the retina at
// its real scale, which the segmentation's fixed constants expect. Every
// surface is held to 1.4 times the mean unsigned error measured on its
// volume, rounded up to 0.05 (the generator and the segmentation are
// deterministic, so the figures are exact for these volumes): a regression
// that makes a surface 40% worse fails.

// Scans 1000 A-scans wide are smoothed by anisotropic diffusion (the only
// scans that are) and written without an undefined region. The generator
// spreads any number of B-scans over the same field, so the B-scans must be
// close enough for the surfaces to keep within the fixed smoothness between
// B-scans: 8 lie 15 voxels of depth apart at the field's curvature and
// cannot be segmented, 100 can (2.3 minutes and 5.2 GiB in a release build
// on 2 cores).
SLOW_TEST(StrativoRun, ScanOfThousandAScansPerBScan) {
  runAndScore({"wide",
               1000,
               100,
               512,
               3,
               false,
               false,
               {1.45,     // measured 1.001
                1.55,     // measured 1.077
                1.05,     // measured 0.745
                1.70,     // measured 1.206
                0.95,     // measured 0.648
                1.20,     // measured 0.840
                0.90,     // measured 0.621
                0.75}});  // measured 0.535
}

// Any other width: B-scan averaging, ordinary writer.
SLOW_TEST(StrativoRun, ScanOfAnotherSize) {
  runAndScore({"other",
               96,
               48,
               512,
               5,
               false,
               false,
               {2.30,     // measured 1.632
                2.45,     // measured 1.748
                1.75,     // measured 1.221
                2.50,     // measured 1.753
                1.75,     // measured 1.242
                1.90,     // measured 1.345
                1.60,     // measured 1.121
                1.90}});  // measured 1.324
}

// 400 B-scans of 400 A-scans: B-scan averaging, every cost volume masked to
// the field-of-view disc, and the writer that marks the columns outside it.
// A shallower volume would scale the retina down below the fixed
// separations between the surfaces and leave the searches ill-posed (and
// their flows slow past any limit), so the volume holds the generator's flat
// retina at its real scale in 320 samples: graphs as large as the full-size
// job's (the largest 138 million nodes). The run peaks at 7.5 GiB and takes
// about 3 minutes on 2 cores in a release build (the full-size one 8.4 GiB
// and about 4 minutes).
SLOW_TEST(StrativoRun, ScanOfFourHundredByFourHundred) {
  runAndScore({"disc",
               400,
               400,
               320,
               7,
               true,
               true,
               {1.55,     // measured 1.080
                1.55,     // measured 1.085
                1.10,     // measured 0.771
                1.60,     // measured 1.138
                0.90,     // measured 0.634
                1.15,     // measured 0.811
                0.85,     // measured 0.575
                0.65}});  // measured 0.440
}

// A degenerating retina inside what the band search expects: the outer
// nuclear layer at 25 um (60 in a healthy eye), outer segments of 12 um (20),
// a weaker ellipsoid band. Its pigment epithelium, on which every
// outer-retina thickness rests, stays within a voxel.
SLOW_TEST(StrativoRun, DegenerateRetinaKeepsItsPigmentEpithelium) {
  runAndScore({"degenerate",
               200,
               200,
               512,
               7,
               false,
               false,
               {1.75,   // measured 1.236
                1.55,   // measured 1.089
                1.15,   // measured 0.821
                1.70,   // measured 1.180
                1.00,   // measured 0.700
                1.25,   // measured 0.883
                0.95,   // measured 0.673
                0.80},  // measured 0.536
               "--onl-um 25 --os-um 12 --ellipsoid-gain 0.7"});
}

// Retinas outside what the fixed separations of the band search expect, run
// with the adaptive outer band. A surface the adaptive band holds within a
// voxel is held to 1.0; the others, as above, to 1.4 times what was
// measured. The default's errors on the same volumes are noted: each test
// fails them.
//
// A degenerate retina (outer nuclear layer of 10 um, outer segments of
// 8 um, a weak ellipsoid band), whose band the default places a layer too
// deep; about 6 s.
SLOW_TEST(StrativoRun, AdaptiveBandFollowsADegenerateRetina) {
  runAndScore({"adaptive_degenerate",
               128,
               64,
               512,
               7,
               false,
               false,
               {2.05,   // measured 1.459 (default 1.459)
                1.75,   // measured 1.224 (default 4.693)
                1.35,   // measured 0.961 (default 6.761)
                2.80,   // measured 1.966 (default 8.489)
                1.00,   // measured 0.947 (default 11.090)
                3.15,   // measured 2.229 (default 11.364): IS/OSJ off its edge in patches
                1.00,   // measured 0.883 (default 8.142)
                1.00},  // measured 0.823 (default 7.769)
               "--onl-um 10 --os-um 8 --ellipsoid-gain 0.5",
               true});
}

// A thin choroid (8 um), whose quarter-resolution stage the default lets
// wander below the choroid, pulling surfaces 7 and 8 down. On fewer
// B-scans than these the averaging of neighbouring B-scans merges the
// choroid's fall with the RPE's, and the thin choroid cannot be measured;
// about 40 s.
SLOW_TEST(StrativoRun, AdaptiveBandFollowsAThinChoroid) {
  runAndScore({"adaptive_choroid",
               200,
               200,
               512,
               7,
               false,
               false,
               {1.75,   // measured 1.241 (default 1.241)
                1.65,   // measured 1.156 (default 1.156)
                1.15,   // measured 0.807 (default 0.807)
                1.70,   // measured 1.194 (default 1.194)
                1.00,   // measured 0.702 (default 0.701)
                1.00,   // measured 0.847 (default 0.845)
                1.00,   // measured 0.755 (default 2.109)
                1.00},  // measured 0.917 (default 2.144)
               "--choroid-um 8",
               true});
}

// Runs into one document name, in turn, and what each leaves beside it. A
// run without a record neither writes nor removes the one there, which
// then names the earlier document: the readers take it for none. On the
// degenerate retina the two bands' documents differ (in their bytes, not
// in their size); about 6 s a run.
SLOW_TEST(StrativoRun, ARecordOfAnEarlierDocumentIsNotTakenForALaterOne) {
  struct Step {
    const char* name;
    const char* options;
    bool recordWritten;     // otherwise the record stays byte for byte
    bool adaptiveBandMade;  // what madeWithAdaptiveBand then says
  };
  const Step steps[] = {
      {"an adaptive run", "--outer-band adaptive ", true, true},
      {"a default run over it", "", false, false},
      {"an adaptive run again", "--outer-band adaptive ", true, true},
      {"a default run with a record", "--run-record ", true, false},
      {"a default run over that", "", false, false},
  };
  const RunFolder folder("strativo_run_records");
  const std::string volume = folder / "volume.OCT";
  const std::string surfaces = folder / "ad.xml";
  const std::string recordPath = surfaces + ".run.json";
  const CommandResult generated =
      runCommand(kBin + "/strativo_synth --size 128 64 512 --seed 7 --preset normal --onl-um 10 --os-um 8 " +
                 "--ellipsoid-gain 0.5 --out " + volume + " 2>&1");
  ASSERT_EQ(generated.status, 0) << generated.output;
  std::map<bool, std::string> documentOfBand;  // by whether the adaptive band made it
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string recordBefore = readFile(recordPath);
    const CommandResult run =
        runCommand(kBin + "/Strativo " + step.options + volume + " " + surfaces + " 2>" + (folder / "stderr"));
    ASSERT_EQ(run.status, 0) << run.output << readFile(folder / "stderr");
    EXPECT_EQ(readFile(folder / "stderr"), "");
    const bool adaptive = std::string(step.options).find("adaptive") != std::string::npos;
    documentOfBand[adaptive] = readFile(surfaces);
    if (step.recordWritten) {
      const nlohmann::json record = nlohmann::json::parse(readFile(recordPath));
      EXPECT_EQ(record["options"]["outer_band"], adaptive ? "adaptive" : "default");
      expectRecordNamesDocument(record, surfaces);
    } else {
      EXPECT_EQ(readFile(recordPath), recordBefore);
    }
    EXPECT_EQ(madeWithAdaptiveBand(surfaces), step.adaptiveBandMade);
  }
  ASSERT_EQ(documentOfBand[true].size(), documentOfBand[false].size());
  EXPECT_NE(documentOfBand[true], documentOfBand[false]);
}

// The searches work in exact integer arithmetic, so the surfaces do not
// depend on the number of threads: a volume segmented on one thread and on
// three gives the same file, byte for byte. Its larger graphs (up to 3.9
// million nodes) are split into three chunks on three threads.
SLOW_TEST(StrativoRun, SameSurfacesOnOneThreadAndOnThree) {
  const RunFolder folder("strativo_run_threads");
  const std::string volume = folder / "volume.OCT";
  const CommandResult generated =
      runCommand(kBin + "/strativo_synth --size 96 48 512 --seed 5 --preset normal --out " + volume + " 2>&1");
  ASSERT_EQ(generated.status, 0) << generated.output;
  for (const std::string threads : {"1", "3"}) {
    const CommandResult run = runCommand("STRATIVO_THREADS=" + threads + " " + kBin + "/Strativo " + volume + " " +
                                         (folder / ("surfaces_" + threads + ".xml")) + " 2>&1");
    ASSERT_EQ(run.status, 0) << threads << " thread(s): " << run.output;
  }
  const CommandResult compared =
      runCommand("cmp " + (folder / "surfaces_1.xml") + " " + (folder / "surfaces_3.xml") + " 2>&1");
  EXPECT_EQ(compared.status, 0) << compared.output;
}

// Depths of every surface of a surfaces document, [surface][row][column]:
// `rowName` elements under each `surface`, `depthName` elements in each row.
std::vector<std::vector<std::vector<int>>> documentDepths(const std::string& path, const char* rowName,
                                                          const char* depthName) {
  std::vector<std::vector<std::vector<int>>> depths;
  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return depths;
  const tinyxml2::XMLElement* root = document.FirstChildElement("surfaces");
  for (const auto* surface = root ? root->FirstChildElement("surface") : nullptr; surface;
       surface = surface->NextSiblingElement("surface")) {
    depths.emplace_back();
    for (const auto* row = surface->FirstChildElement(rowName); row; row = row->NextSiblingElement(rowName)) {
      depths.back().emplace_back();
      for (const auto* depth = row->FirstChildElement(depthName); depth; depth = depth->NextSiblingElement(depthName)) {
        depths.back().back().push_back(depth->IntText(-2));
      }
    }
  }
  return depths;
}

// The README's sample (128 x 64 A-scans), segmented and then upgraded to
// version 4: every depth stays at its place, on the scan's own grid.
SLOW_TEST(StrativoRun, SampleSurfacesSurviveTheUpgrade) {
  const RunFolder folder("strativo_run_upgrade");
  const std::string volume = folder / "sample.OCT";
  const std::string surfaces = folder / "surfaces.xml";
  const std::string upgraded = folder / "surfaces_v4.xml";
  const CommandResult generated =
      runCommand(kBin + "/strativo_synth --size 128 64 512 --seed 7 --preset normal --out " + volume + " 2>&1");
  ASSERT_EQ(generated.status, 0) << generated.output;
  const CommandResult run = runCommand(kBin + "/Strativo " + volume + " " + surfaces + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  const CommandResult upgrade = runCommand(kBin + "/StrativoUp " + surfaces + " " + upgraded + " 2>&1");
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;

  const auto written = documentDepths(surfaces, "bscan", "z");
  ASSERT_EQ(written.size(), 8u);
  for (const auto& surface : written) {
    ASSERT_EQ(surface.size(), 64u);
    for (const auto& row : surface) ASSERT_EQ(row.size(), 128u);
  }
  EXPECT_EQ(documentDepths(upgraded, "bscan", "y"), written);

  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile(upgraded.c_str()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* root = document.FirstChildElement("surfaces");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->FirstChildElement("surface_size")->FirstChildElement("x")->IntText(), 128);
  EXPECT_EQ(root->FirstChildElement("surface_size")->FirstChildElement("z")->IntText(), 64);
  const tinyxml2::XMLElement* size = root->FirstChildElement("scan_characteristics")->FirstChildElement("size");
  EXPECT_EQ(size->FirstChildElement("x")->IntText(), 128);
  EXPECT_EQ(size->FirstChildElement("z")->IntText(), 64);
}

}  // namespace
