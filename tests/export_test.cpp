// StrativoExport's pieces: the .npy headers and texts, the output file
// written whole or not at all, the zip writer's streamed entries, and the
// program's refusals of inputs it cannot use, on hand-made documents and
// volumes.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "export/export_error.h"
#include "export/npy.h"
#include "export/zip_writer.h"
#include "report/output_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = STRATIVO_BIN_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every name in `folder`, hidden ones (temporaries) too.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

uint32_t littleEndian(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A fresh folder for one test's files, removed afterwards.
class ExportFolder : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "export_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

// ---------------------------------------------------------------------------
// .npy headers and texts.

// The parts of a .npy header as a reader finds them.
struct ParsedNpy {
  int major = 0;
  size_t dataStart = 0;  // where the elements begin: the header's whole length
  std::string dictionary;
};

ParsedNpy parseNpy(const std::string& file) {
  ParsedNpy parsed;
  if (file.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("no .npy magic");
  parsed.major = file[6];
  const size_t prefix = parsed.major == 1 ? 10 : 12;
  const size_t length = littleEndian(file, 8, parsed.major == 1 ? 2 : 4);
  parsed.dataStart = prefix + length;
  parsed.dictionary = file.substr(prefix, length);
  return parsed;
}

struct NpyHeaderCase {
  std::string name;
  std::string descr;
  std::vector<size_t> shape;
  std::string shapeText;  // how Python writes the tuple
  int major;
};

class NpyHeaderTest : public ::testing::TestWithParam<NpyHeaderCase> {};

TEST_P(NpyHeaderTest, DeclaresTypeAndShapeAndPadsToWholeBlocks) {
  const NpyHeaderCase& c = GetParam();
  const std::string header = npyHeader(c.descr, c.shape);
  const ParsedNpy parsed = parseNpy(header);
  EXPECT_EQ(parsed.major, c.major);
  EXPECT_EQ(header[7], 0);  // minor version
  EXPECT_EQ(parsed.dataStart, header.size());
  EXPECT_EQ(header.size() % 64, 0u) << "the elements must start aligned";
  const std::string expected = "{'descr': '" + c.descr + "', 'fortran_order': False, 'shape': " + c.shapeText + ", }";
  ASSERT_GE(parsed.dictionary.size(), expected.size() + 1);
  EXPECT_EQ(parsed.dictionary.substr(0, expected.size()), expected);
  EXPECT_EQ(parsed.dictionary.back(), '\n');
  const std::string padding = parsed.dictionary.substr(expected.size(), parsed.dictionary.size() - expected.size() - 1);
  EXPECT_EQ(padding.find_first_not_of(' '), std::string::npos);
}

// A shape of 30000 ones: a dictionary of some 90 kB, past version 1.0's
// two-byte length.
std::string onesText(size_t count) {
  std::string text = "(";
  for (size_t i = 0; i < count; ++i) text += (i ? ", " : "") + std::string("1");
  return text + ")";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NpyHeaderTest,
    ::testing::Values(NpyHeaderCase{"Scalar", "<f8", {}, "()", 1}, NpyHeaderCase{"OneDimension", "<f8", {3}, "(3,)", 1},
                      NpyHeaderCase{"TwoDimensions", "<f4", {2, 3}, "(2, 3)", 1},
                      NpyHeaderCase{"ThreeDimensionsOfVolume", "<u2", {400, 400, 1024}, "(400, 400, 1024)", 1},
                      NpyHeaderCase{"HeaderPastVersionOneLength", "|b1", std::vector<size_t>(30000, 1), onesText(30000),
                                    2}),
    [](const auto& info) { return info.param.name; });

TEST(NpyArray, ElementsFollowTheHeaderUnchanged) {
  const std::vector<float> values = {1.5f, -2.0f, 0.25f};
  const std::string file = npyArray("<f4", {3}, values.data(), values.size() * sizeof(float));
  const ParsedNpy parsed = parseNpy(file);
  ASSERT_EQ(file.size(), parsed.dataStart + 12);
  EXPECT_EQ(file.substr(parsed.dataStart), std::string(reinterpret_cast<const char*>(values.data()), 12));
}

struct NpyTextsCase {
  std::string name;
  std::vector<std::string> texts;
  size_t width;                               // code points per element
  std::vector<std::vector<uint32_t>> points;  // each text's, before padding
};

class NpyTextsTest : public ::testing::TestWithParam<NpyTextsCase> {};

TEST_P(NpyTextsTest, HoldsEachTextAsUtf32PaddedToTheLongest) {
  const NpyTextsCase& c = GetParam();
  const std::string file = npyTexts(c.texts);
  const ParsedNpy parsed = parseNpy(file);
  const std::string start = "{'descr': '<U" + std::to_string(c.width) + "', 'fortran_order': False, 'shape': (" +
                            std::to_string(c.texts.size()) + ",), }";
  EXPECT_EQ(parsed.dictionary.substr(0, start.size()), start);
  ASSERT_EQ(file.size(), parsed.dataStart + 4 * c.width * c.texts.size());
  for (size_t t = 0; t < c.points.size(); ++t) {
    for (size_t k = 0; k < c.width; ++k) {
      const uint32_t expected = k < c.points[t].size() ? c.points[t][k] : 0;
      EXPECT_EQ(littleEndian(file, parsed.dataStart + 4 * (t * c.width + k), 4), expected)
          << "text " << t << ", code point " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NpyTextsTest,
    ::testing::Values(NpyTextsCase{"Ascii", {"ILM", "IS/OSJ"}, 6, {{'I', 'L', 'M'}, {'I', 'S', '/', 'O', 'S', 'J'}}},
                      NpyTextsCase{"TwoAndThreeByteUtf8", {"\xC2\xB5m", "\xE2\x84\xA6"}, 2, {{0xB5, 'm'}, {0x2126}}},
                      NpyTextsCase{"FourByteUtf8", {"\xF0\x9D\x9B\xBC"}, 1, {{0x1D6FC}}},
                      NpyTextsCase{"BytesThatAreNotUtf8", {"a\xFF", "\xE2\x84"}, 2, {{'a', 0xFFFD}, {0xFFFD, 0xFFFD}}},
                      NpyTextsCase{"OnlyEmptyTextsStillHaveAWidth", {"", ""}, 1, {{}, {}}},
                      NpyTextsCase{"NoTexts", {}, 1, {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The output file.

using OutputFileTest = ExportFolder;

TEST_F(OutputFileTest, CommitReplacesTheOutputAndLeavesNoTemporary) {
  writeFile(path("out.bin"), "old contents");
  {
    OutputFile file(path("out.bin"));
    file.write("new ");
    file.write(std::string("contents"));
    EXPECT_EQ(readFile(path("out.bin")), "old contents") << "the output changed before the commit";
    file.commit();
  }
  EXPECT_EQ(readFile(path("out.bin")), "new contents");
  EXPECT_EQ(listing(folder_), std::set<std::string>{"out.bin"});
}

TEST_F(OutputFileTest, AFileNeverCommittedLeavesTheOutputAsItWas) {
  writeFile(path("kept.bin"), "old contents");
  {
    OutputFile file(path("kept.bin"));
    file.write("half of it");
    {
      OutputFile fresh(path("fresh.bin"));
      fresh.write("half of it");
    }
  }
  EXPECT_EQ(readFile(path("kept.bin")), "old contents");
  EXPECT_EQ(listing(folder_), std::set<std::string>{"kept.bin"});
}

TEST_F(OutputFileTest, TheWrittenFileIsAsReadableAsAnyOther) {
  const mode_t mask = ::umask(022);
  {
    OutputFile file(path("out.bin"));
    file.commit();
  }
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path("out.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

struct RefusedOutputCase {
  std::string name;
  std::function<void(const fs::path& folder)> make;  // makes "out" in the folder
};

class RefusedOutputTest : public ExportFolder, public ::testing::WithParamInterface<RefusedOutputCase> {};

TEST_P(RefusedOutputTest, IsRefusedBeforeAnythingIsWritten) {
  writeFile(path("target.bin"), "target's bytes");
  GetParam().make(folder_);
  const std::set<std::string> before = listing(folder_);
  EXPECT_THROW(OutputFile file(path("out")), OutputFileError);
  EXPECT_EQ(listing(folder_), before);
  EXPECT_EQ(readFile(path("target.bin")), "target's bytes");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedOutputTest,
    ::testing::Values(
        RefusedOutputCase{"Folder", [](const fs::path& f) { fs::create_directory(f / "out"); }},
        RefusedOutputCase{"LinkToAFile", [](const fs::path& f) { fs::create_symlink(f / "target.bin", f / "out"); }},
        RefusedOutputCase{"LinkToNothing", [](const fs::path& f) { fs::create_symlink(f / "nowhere", f / "out"); }},
        RefusedOutputCase{"Pipe", [](const fs::path& f) { ::mkfifo((f / "out").c_str(), 0600); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(OutputFileTest, AnOutputInAMissingFolderIsRefused) {
  EXPECT_THROW(OutputFile file(path("missing/out.bin")), OutputFileError);
  EXPECT_TRUE(listing(folder_).empty());
}

// ---------------------------------------------------------------------------
// The zip writer.

// The entries of a zip archive: name, bytes, and whether it is stored.
struct ReadEntry {
  std::string name, bytes;
  bool stored = false;
};

std::vector<ReadEntry> readZip(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) throw std::runtime_error("not a zip archive: error " + std::to_string(error));
  std::vector<ReadEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    ReadEntry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method == ZIP_CM_STORE};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file || zip_fread(file, entry.bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size))
      throw std::runtime_error("cannot read entry " + entry.name);
    zip_fclose(file);
    entries.push_back(entry);
  }
  zip_close(archive);
  return entries;
}

// A streamed entry's pieces: `pieces` in turn, then empty ones.
ZipWriter::PieceSource piecesOf(std::vector<std::string> pieces) {
  auto next = std::make_shared<size_t>(0);
  return [pieces, next](std::string* piece) {
    *piece = *next < pieces.size() ? pieces[*next] : std::string();
    ++*next;
  };
}

using ZipWriterTest = ExportFolder;

TEST_F(ZipWriterTest, HeldAndStreamedEntriesAreStoredInOrder) {
  {
    OutputFile file(path("out.npz"));
    ZipWriter zip(file);
    zip.add("first.npy", "held bytes");
    zip.addStreamed("second.npy", 18, piecesOf({"streamed ", "in ", "pieces"}));
    zip.add("third.npy", "");
    zip.close();
    file.commit();
  }
  const std::vector<ReadEntry> entries = readZip(path("out.npz"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "first.npy");
  EXPECT_EQ(entries[0].bytes, "held bytes");
  EXPECT_EQ(entries[1].name, "second.npy");
  EXPECT_EQ(entries[1].bytes, "streamed in pieces");
  EXPECT_EQ(entries[2].name, "third.npy");
  EXPECT_EQ(entries[2].bytes, "");
  for (const ReadEntry& entry : entries) EXPECT_TRUE(entry.stored) << entry.name;
  EXPECT_EQ(listing(folder_), std::set<std::string>{"out.npz"});
}

// Entries carry no time of their own: the same entries written seconds apart
// (more than the zip format's 2-second clock) give the same bytes.
TEST_F(ZipWriterTest, TheSameEntriesGiveTheSameBytesWheneverWritten) {
  auto write = [&](const std::string& name) {
    OutputFile file(path(name));
    ZipWriter zip(file);
    zip.add("held.npy", "held bytes");
    zip.addStreamed("streamed.npy", 8, piecesOf({"str", "eamed"}));
    zip.close();
    file.commit();
  };
  write("first.npz");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  write("second.npz");
  EXPECT_EQ(readFile(path("first.npz")), readFile(path("second.npz")));
}

struct BadStreamCase {
  std::string name;
  uint64_t size;
  ZipWriter::PieceSource source;
  std::string reason;  // part of the error's text
};

class BadStreamTest : public ExportFolder, public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(BadStreamTest, FailsTheArchiveAndLeavesNothing) {
  const BadStreamCase& c = GetParam();
  writeFile(path("out.npz"), "an earlier archive");
  try {
    OutputFile file(path("out.npz"));
    ZipWriter zip(file);
    zip.add("held.npy", "held bytes");
    zip.addStreamed("volume.npy", c.size, c.source);
    zip.close();
    file.commit();
    ADD_FAILURE() << "the archive was written";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("out.npz"), std::string::npos) << e.what();
  }
  EXPECT_EQ(listing(folder_), std::set<std::string>{"out.npz"});
  EXPECT_EQ(readFile(path("out.npz")), "an earlier archive");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BadStreamTest,
    ::testing::Values(BadStreamCase{"PiecesComeShort", 1000, piecesOf({"only ", "a little"}), "ended early"},
                      BadStreamCase{"NoPiecesAtAll", 10, piecesOf({}), "ended early"},
                      BadStreamCase{"PieceRunsLong", 4, piecesOf({"too long"}), "longer"},
                      BadStreamCase{"SourceFails", 100,
                                    [](std::string*) { throw std::runtime_error("volume.OCT: a read failed"); },
                                    "volume.OCT: a read failed"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The program's refusals: inputs it cannot use.

// A Bioptigen volume of `lines` A-scans of `samples` samples per B-scan,
// `frames` B-scans: the header's four fields at offsets 18, 39, 59 and 80
// after stretches of non-whitespace bytes, frames from byte 160 on with
// 130-byte gaps, samples big-endian.
std::string handMadeVolume(int lines, int frames, int samples) {
  std::string file;
  auto field = [&](int skip, int value) {
    file.append(static_cast<size_t>(skip), 'x');
    file.push_back(static_cast<char>(value & 0xff));
    file.push_back(static_cast<char>((value >> 8) & 0xff));
  };
  field(18, 0);  // frame 0 at 0 + 160
  field(19, frames);
  field(18, lines);
  field(19, samples);
  file.resize(160, 'x');
  for (int f = 0; f < frames; ++f) {
    if (f > 0) file.append(130, 'x');
    for (int i = 0; i < lines * samples; ++i) {
      const int value = (f * 7 + i) % 4096;
      file.push_back(static_cast<char>(value >> 8));
      file.push_back(static_cast<char>(value & 0xff));
    }
  }
  return file;
}

// A version-3 document in Strativo's form, its surfaces named `names`
// ("1" to "8" for Strativo's types), on a `width` x `height` grid: surface s
// at depth base + 4 s, base growing along the A-scans.
std::string handMadeDocument(int width, int height, const std::vector<std::string>& names, int base) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" ?>\n<surfaces>\n";
  for (size_t s = 0; s < names.size(); ++s) {
    xml << "<surface><label>" << s + 1 << "</label><name>" << names[s] << "</name>\n";
    for (int y = 0; y < height; ++y) {
      xml << "<bscan>";
      for (int x = 0; x < width; ++x) xml << "<z>" << base + x + 4 * static_cast<int>(s) << "</z>";
      xml << "</bscan>\n";
    }
    xml << "</surface>\n";
  }
  xml << "</surfaces>\n";
  return xml.str();
}

struct ProgramResult {
  int status = -1;
  std::string out, err;
};

class ExportProgramTest : public ExportFolder {
protected:
  void SetUp() override {
    ExportFolder::SetUp();
    logs_ = fs::temp_directory_path() / ("export_test_logs_" + std::to_string(::getpid()));
    fs::create_directories(logs_);
    writeFile(path("doc.xml"), handMadeDocument(8, 6, {"1", "2", "3"}, 10));
    writeFile(path("deep.xml"), handMadeDocument(8, 6, {"1", "2", "3"}, 60));  // to 60 + 7 + 8 = 75
    writeFile(path("vol.OCT"), handMadeVolume(8, 6, 64));
    writeFile(path("narrow.OCT"), handMadeVolume(7, 6, 64));
    fs::create_directory(path("folder"));
  }
  void TearDown() override {
    fs::remove_all(logs_);
    ExportFolder::TearDown();
  }

  // Runs StrativoExport with `arguments`; its output goes outside the
  // test's folder, so that the folder shows only what the program wrote.
  ProgramResult runExport(const std::string& arguments) const {
    const std::string out = (logs_ / "out").string(), err = (logs_ / "err").string();
    const int status = std::system((kBin + "/StrativoExport " + arguments + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
  }

  fs::path logs_;
};

// The maps' entries are named after their layers as the report names its
// map files: safe in a file name, and distinct where layers share a name.
TEST_F(ExportProgramTest, NamesTheThicknessMapsSafelyAndDistinctly) {
  writeFile(path("names.xml"), handMadeDocument(8, 6, {"Q", "Q", "Q", "a/b c"}, 10));
  const ProgramResult result =
      runExport("--to npz --volume " + path("vol.OCT") + " " + path("names.xml") + " " + path("out.npz"));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "StrativoExport: wrote " + path("out.npz") + "\n");
  std::set<std::string> names;
  for (const ReadEntry& entry : readZip(path("out.npz"))) names.insert(entry.name);
  const std::set<std::string> expected = {"heights.npy",
                                          "names.npy",
                                          "voxel_size_um.npy",
                                          "undefined.npy",
                                          "thickness_Q_to_Q_1.npy",
                                          "thickness_Q_to_Q_2.npy",
                                          "thickness_Q_to_a_b_c.npy",
                                          "thickness_total.npy",
                                          "volume.npy"};
  EXPECT_EQ(names, expected);
}

struct RefusalCase {
  std::string name;
  std::string arguments;  // {dir} stands for the test's folder
  std::string message;    // part of the one line on standard error
};

class ExportRefusalTest : public ExportProgramTest, public ::testing::WithParamInterface<RefusalCase> {};

std::string withFolder(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, folder);
  return text;
}

TEST_P(ExportRefusalTest, ExitsWithOneLineAndWritesNothing) {
  const RefusalCase& c = GetParam();
  std::map<std::string, std::string> before;
  for (const std::string& name : listing(folder_))
    if (fs::is_regular_file(path(name))) before[name] = readFile(path(name));
  const std::set<std::string> names = listing(folder_);
  const ProgramResult result = runExport(withFolder(c.arguments, folder_.string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
  EXPECT_NE(result.err.find(withFolder(c.message, folder_.string())), std::string::npos) << result.err;
  EXPECT_EQ(listing(folder_), names) << "something was written";
  EXPECT_TRUE(listing(path("folder")).empty());
  for (const auto& [name, bytes] : before) EXPECT_EQ(readFile(path(name)), bytes) << name << " changed";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ExportRefusalTest,
    ::testing::Values(
        RefusalCase{"MissingDocument", "--to npz {dir}/none.xml {dir}/out.npz", "{dir}/none.xml"},
        RefusalCase{"UnreadableDocument", "--to csv {dir}/vol.OCT {dir}/out.csv", "{dir}/vol.OCT"},
        RefusalCase{"VolumeOfAnotherGrid", "--to npz --volume {dir}/narrow.OCT {dir}/doc.xml {dir}/out.npz",
                    "the volume's grid (7 x 6 A-scans x B-scans) is not the document's (8 x 6"},
        RefusalCase{"CutShortVolume", "--to npz --volume {dir}/doc.xml {dir}/doc.xml {dir}/out.npz", "{dir}/doc.xml"},
        RefusalCase{"DepthBeyondTheVolume", "--to npz --volume {dir}/vol.OCT {dir}/deep.xml {dir}/out.npz",
                    "outside the scan's 64 samples"},
        RefusalCase{"OutputIsTheDocument", "--to csv {dir}/doc.xml {dir}/doc.xml", "is an input"},
        RefusalCase{"OutputIsTheVolume", "--to npz --volume {dir}/vol.OCT {dir}/doc.xml {dir}/vol.OCT", "is an input"},
        RefusalCase{"OutputIsAFolder", "--to npz {dir}/doc.xml {dir}/folder", "not a regular file"},
        RefusalCase{"OutputInAMissingFolder", "--to csv {dir}/doc.xml {dir}/missing/out.csv", "cannot be written"},
        RefusalCase{"EyeWithoutAVolume", "--to eye {dir}/doc.xml {dir}/out.eye", "needs the volume"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
