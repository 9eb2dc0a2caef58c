// The volume reader on crafted .OCT files, the segmenter's copy of the
// working volume, the memory figure, the program's answers to a wrong
// command line and to bad volume files, and the memory model of a run with
// the volume-info tool that reports it.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <itkImageRegionIterator.h>
#include <nlohmann/json.hpp>

#include "octvolume/bioptigen_reader.h"
#include "segmentation/layer_segmenter.h"
#include "strativo/memory_guard.h"
#include "strativo/process_stats.h"
#include "strativo/run_memory.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/slow_test.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- crafted files

std::string littleEndian(uint16_t value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }

// The bytes of a .OCT file: the four header fields, each after its stretch
// of passed-over bytes, filler up to the first frame, then the frames with
// 130-byte gaps. Sample k of line j of frame i is sample(i, j, k).
struct OctFile {
  std::string stretches[4] = {std::string(18, 'a'), std::string(19, 'b'), std::string(18, 'c'), std::string(19, 'd')};
  int16_t dataOffset = 40;
  int16_t frameCount = 2;
  uint16_t linesPerFrame = 3;
  uint16_t samplesPerLine = 4;
  std::function<uint16_t(int, int, int)> sample = [](int i, int j, int k) { return 1000 * i + 100 * j + k; };

  std::string header() const {
    return stretches[0] + littleEndian(static_cast<uint16_t>(dataOffset)) + stretches[1] +
           littleEndian(static_cast<uint16_t>(frameCount)) + stretches[2] + littleEndian(linesPerFrame) + stretches[3] +
           littleEndian(samplesPerLine);
  }

  long dataStart() const { return std::max(0, dataOffset + 160); }

  std::string bytes() const {
    std::string file = header();  // the frames below start after it
    file.resize(static_cast<size_t>(dataStart()), 'p');
    for (int i = 0; i < frameCount; ++i) {
      if (i > 0) file.append(130, '\xEE');
      for (int j = 0; j < linesPerFrame; ++j)
        for (int k = 0; k < samplesPerLine; ++k) {
          const uint16_t value = sample(i, j, k);
          file.push_back(static_cast<char>(value >> 8));  // big-endian
          file.push_back(static_cast<char>(value & 0xFF));
        }
    }
    return file;
  }
};

class TemporaryFolder : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "strativo_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path folder;
};

unsigned int voxel(const UIntImage::Pointer& image, long x, long y, long z) {
  return image->GetPixel(UIntImage::IndexType{{x, y, z}});
}

void expectSize(const UIntImage::Pointer& image, itk::SizeValueType sx, itk::SizeValueType sy, itk::SizeValueType sz) {
  const UIntImage::SizeType size = image->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], sx);
  EXPECT_EQ(size[1], sy);
  EXPECT_EQ(size[2], sz);
}

// ---------------------------------------------------------------- header

BioptigenHeader headerOf(const std::string& bytes) {
  std::istringstream in(bytes);
  return readBioptigenHeader(in, "header");
}

TEST(BioptigenHeader, FieldsAtOffsets18_39_59_80WithoutWhitespace) {
  OctFile file;
  file.dataOffset = -7;
  file.frameCount = 400;
  file.linesPerFrame = 1000;
  file.samplesPerLine = 1024;
  const std::string header = file.header();
  EXPECT_EQ(header.substr(18, 2), littleEndian(static_cast<uint16_t>(-7)));
  EXPECT_EQ(header.substr(39, 2), littleEndian(400));
  EXPECT_EQ(header.substr(59, 2), littleEndian(1000));
  EXPECT_EQ(header.substr(80, 2), littleEndian(1024));

  const BioptigenHeader read = headerOf(header);
  EXPECT_EQ(read.dataOffset, -7);
  EXPECT_EQ(read.frameCount, 400);
  EXPECT_EQ(read.linesPerFrame, 1000);
  EXPECT_EQ(read.samplesPerLine, 1024);
}

TEST(BioptigenHeader, WhitespaceInsideASkippedStretchShiftsEveryLaterField) {
  struct Case {
    int stretch;      // which stretch gets the whitespace
    size_t position;  // where in it
    std::string whitespace;
    size_t offsets[4];  // where the fields then lie
  };
  const Case cases[] = {
      {1, 5, "\x0B", {18, 40, 60, 81}}, {0, 0, " ", {19, 40, 60, 81}},          {0, 17, "\t\n", {20, 41, 61, 82}},
      {2, 9, "\r\f", {18, 39, 61, 82}}, {3, 18, " \x0B\x0B", {18, 39, 59, 83}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stretch " << c.stretch << ", position " << c.position);
    OctFile file;
    file.stretches[c.stretch].insert(c.position, c.whitespace);
    file.dataOffset = 300;
    file.frameCount = 7;
    file.linesPerFrame = 513;
    file.samplesPerLine = 777;
    const std::string header = file.header();
    const uint16_t values[4] = {300, 7, 513, 777};
    for (int f = 0; f < 4; ++f) ASSERT_EQ(header.substr(c.offsets[f], 2), littleEndian(values[f])) << "field " << f;

    const BioptigenHeader read = headerOf(header);
    EXPECT_EQ(read.dataOffset, 300);
    EXPECT_EQ(read.frameCount, 7);
    EXPECT_EQ(read.linesPerFrame, 513);
    EXPECT_EQ(read.samplesPerLine, 777);
  }
}

TEST(BioptigenHeader, FieldBytesAreTakenRawEvenWhenTheyLookLikeWhitespace) {
  OctFile file;
  file.dataOffset = 0x0A0D;      // bytes 0x0D 0x0A
  file.frameCount = 0x0B20;      // bytes 0x20 0x0B
  file.linesPerFrame = 0x0920;   // bytes 0x20 0x09
  file.samplesPerLine = 0x200C;  // bytes 0x0C 0x20
  const BioptigenHeader read = headerOf(file.header());
  EXPECT_EQ(read.dataOffset, 0x0A0D);
  EXPECT_EQ(read.frameCount, 0x0B20);
  EXPECT_EQ(read.linesPerFrame, 0x0920);
  EXPECT_EQ(read.samplesPerLine, 0x200C);
}

// ---------------------------------------------------------------- samples

class BioptigenReader : public TemporaryFolder {};

TEST_F(BioptigenReader, TwoFramesOfThreeLinesOfFourSamples) {
  OctFile file;  // dataOffset 40: samples from byte 200, frame 1 from 200 + 24 + 130
  file.sample = [](int i, int j, int k) -> uint16_t {
    if (i == 0 && j == 0 && k == 0) return 0x0102;
    if (i == 1 && j == 2 && k == 3) return 0xFFFF;
    return static_cast<uint16_t>(1000 * i + 100 * j + k);
  };
  const std::string bytes = file.bytes();
  ASSERT_EQ(bytes.size(), 200u + 24 + 130 + 24);
  EXPECT_EQ(bytes.substr(200, 2), "\x01\x02");
  EXPECT_EQ(bytes.substr(354, 2), std::string("\x03\xE8", 2));  // 1000: frame 1, line 0, sample 0

  const UIntImage::Pointer volume = readBioptigenVolume(write("example.OCT", bytes).c_str());
  expectSize(volume, 3, 2, 4);
  EXPECT_EQ(voxel(volume, 0, 0, 0), 258u);
  EXPECT_EQ(voxel(volume, 2, 1, 3), 65535u);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(voxel(volume, j, i, k), file.sample(i, j, k)) << i << j << k;
  EXPECT_EQ(volume->GetSpacing()[2], 1.0);
  EXPECT_EQ(volume->GetOrigin()[0], 0.0);
}

TEST_F(BioptigenReader, SingleFrameSkipsNoGap) {
  OctFile file;
  file.frameCount = 1;
  const std::string bytes = file.bytes();
  ASSERT_EQ(bytes.size(), 200u + 24);  // exactly the frame, no gap anywhere
  const UIntImage::Pointer volume = readBioptigenVolume(write("single.OCT", bytes).c_str());
  expectSize(volume, 3, 1, 4);
  EXPECT_EQ(voxel(volume, 2, 0, 3), 203u);
}

TEST_F(BioptigenReader, DataStartBeforeTheFileStartMeansTheFileStart) {
  OctFile file;
  file.dataOffset = -170;  // -170 + 160 < 0: the samples start at byte 0, over the header
  file.frameCount = 1;
  file.linesPerFrame = 10;
  file.samplesPerLine = 5;
  const std::string bytes = file.header() + std::string(18, 'p');  // one frame of 100 bytes
  const UIntImage::Pointer volume = readBioptigenVolume(write("early.OCT", bytes).c_str());
  EXPECT_EQ(voxel(volume, 0, 0, 0), 0x6161u);  // "aa", the first stretch
  EXPECT_EQ(voxel(volume, 8, 0, 0), 0x0500u);  // bytes 80 and 81: samplesPerLine 5, read big-endian
  EXPECT_EQ(voxel(volume, 9, 0, 4), 0x7070u);  // "pp"
}

// A file-order volume (samples, lines, frames) with random samples.
UIntImage::Pointer randomFileOrder(size_t samples, size_t lines, size_t frames, unsigned seed) {
  UIntImage::Pointer image = UIntImage::New();
  image->SetRegions(UIntImage::RegionType(UIntImage::SizeType{{samples, lines, frames}}));
  image->Allocate();
  std::mt19937 random(seed);
  for (itk::ImageRegionIterator<UIntImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    it.Set(random() & 0xFFFF);
  return image;
}

TEST(ReorderVolumeAxes, FileOrderBecomesAScanBScanDepth) {
  const UIntImage::Pointer fileOrder = randomFileOrder(37, 5, 3, 11);  // 37: not a whole number of blocks
  const UIntImage::Pointer reordered = reorderVolumeAxes(fileOrder);
  expectSize(reordered, 5, 3, 37);
  for (long w = 0; w < 3; ++w)
    for (long v = 0; v < 5; ++v)
      for (long u = 0; u < 37; ++u) ASSERT_EQ(voxel(reordered, v, w, u), voxel(fileOrder, u, v, w));
}

TEST_F(BioptigenReader, EqualsReorderingTheFileOrderVolume) {
  // Sizes that are not whole blocks of 8 or 32 in either direction: a small
  // volume, read on one thread, and one of 4 MB, whose frames are shared
  // among several threads where the machine has the cores.
  struct Case {
    int16_t frames;
    uint16_t lines, samples;
  };
  for (const Case c : {Case{3, 13, 37}, Case{8, 250, 1037}}) {
    SCOPED_TRACE(testing::Message() << c.lines << " x " << c.frames << " x " << c.samples);
    const UIntImage::Pointer fileOrder = randomFileOrder(c.samples, c.lines, c.frames, 12);
    OctFile file;
    file.frameCount = c.frames;
    file.linesPerFrame = c.lines;
    file.samplesPerLine = c.samples;
    file.sample = [&](int i, int j, int k) { return static_cast<uint16_t>(voxel(fileOrder, k, j, i)); };
    const UIntImage::Pointer read = readBioptigenVolume(write("random.OCT", file.bytes()).c_str());
    const UIntImage::Pointer expected = reorderVolumeAxes(fileOrder);
    itk::ImageRegionConstIterator<UIntImage> a(read, read->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<UIntImage> b(expected, expected->GetLargestPossibleRegion());
    for (; !a.IsAtEnd(); ++a, ++b) ASSERT_EQ(a.Get(), b.Get()) << a.GetIndex();
  }
}

// Frame by frame, in the file's order within a frame: the samples the whole
// volume reader places at (line, frame, sample), gaps and offset skipped.
TEST_F(BioptigenReader, FramesOneAtATimeHoldTheWholeReadersSamples) {
  OctFile file;
  file.frameCount = 3;
  file.linesPerFrame = 5;
  file.samplesPerLine = 7;
  file.sample = [](int i, int j, int k) { return static_cast<uint16_t>(0x0101 * (i + 1) + 40 * j + k); };
  const std::string path = write("frames.OCT", file.bytes());
  const UIntImage::Pointer whole = readBioptigenVolume(path.c_str());
  BioptigenFrames frames(path.c_str());
  EXPECT_EQ(frames.header().frameCount, 3);
  std::vector<uint16_t> samples(5 * 7);
  for (const int i : {2, 0, 1}) {  // in any order
    frames.read(i, samples.data());
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 7; ++k) ASSERT_EQ(samples[j * 7 + k], voxel(whole, j, i, k)) << i << j << k;
  }
}

// ---------------------------------------------------------------- bad files

// A file the reader must refuse, and a word of the problem it must name.
struct BadFile {
  const char* name;
  std::function<std::string()> bytes;  // null: the file does not exist (or is a folder)
  const char* problem;
  bool isFolder = false;
};

std::string withHeader(int16_t frames, uint16_t lines, uint16_t samples) {
  OctFile file;
  file.frameCount = frames;
  file.linesPerFrame = lines;
  file.samplesPerLine = samples;
  std::string bytes = file.header();
  bytes.resize(4096, 'p');
  return bytes;
}

const BadFile kBadFiles[] = {
    {"missing.OCT", nullptr, "cannot be opened"},
    {"empty.OCT", [] { return std::string(); }, "incomplete header"},
    {"cut_header.OCT", [] { return OctFile().header().substr(0, 70); }, "incomplete header"},
    {"no_frames.OCT", [] { return withHeader(0, 3, 4); }, "no image"},
    {"negative_frames.OCT", [] { return withHeader(-3, 3, 4); }, "no image"},
    {"no_lines.OCT", [] { return withHeader(2, 0, 4); }, "no image"},
    {"no_samples.OCT", [] { return withHeader(2, 3, 0); }, "no image"},
    {"one_byte_short.OCT",
     [] {
       std::string b = OctFile().bytes();
       b.pop_back();
       return b;
     },
     "shorter"},
    // A header promising 32767 x 65535 x 65535 samples must be refused
    // before anything of that size is allocated.
    {"huge.OCT", [] { return withHeader(32767, 65535, 65535); }, "shorter"},
    {"folder.OCT", nullptr, "is a directory", true},
};

class BadVolumeFile : public TemporaryFolder {
protected:
  std::string prepare(const BadFile& bad) const {
    if (bad.isFolder) fs::create_directory(folder / bad.name);
    return bad.bytes ? write(bad.name, bad.bytes()) : (folder / bad.name).string();
  }
};

TEST_F(BadVolumeFile, ReaderThrowsNamingTheFileAndTheProblem) {
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.name);
    const std::string path = prepare(bad);
    try {
      readBioptigenVolume(path.c_str());
      ADD_FAILURE() << "no error";
    } catch (const VolumeReadError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find(path + ": "), 0u) << message;
      EXPECT_NE(message.find(bad.problem), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// ---------------------------------------------------------------- the program

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the built `program` with `arguments`, capturing both streams.
Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments, const fs::path& folder) {
  std::string command = quoted(std::string(STRATIVO_BIN_DIR) + "/" + program);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  const fs::path out = folder / "stdout.txt";
  const fs::path err = folder / "stderr.txt";
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
  const int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  fs::remove(out);
  fs::remove(err);
  return outcome;
}

Outcome runStrativo(const std::vector<std::string>& arguments, const fs::path& folder) {
  return runProgram("Strativo", arguments, folder);
}

TEST_F(BadVolumeFile, ProgramReportsOnStandardErrorAndWritesNothing) {
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.name);
    const std::string path = prepare(bad);
    const fs::path output = folder / "surfaces.xml";
    const Outcome outcome = runStrativo({path, output.string()}, folder);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(path), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(bad.problem), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_FALSE(fs::exists(output));
  }
}

// An output the surfaces file must not replace, and a word of the reason:
// the run refuses it before reading the volume, and both files stay as
// they were.
struct RefusedOutput {
  const char* name;
  std::function<std::string(const fs::path& folder, const std::string& volume)> make;  // returns the output path
  const char* problem;
};

const RefusedOutput kRefusedOutputs[] = {
    {"the volume itself", [](const fs::path&, const std::string& volume) { return volume; }, "is the volume"},
    {"the volume spelt another way",
     [](const fs::path& folder, const std::string&) { return (folder / "." / "eye.OCT").string(); }, "is the volume"},
    {"a hard link to the volume",
     [](const fs::path& folder, const std::string& volume) {
       fs::create_hard_link(volume, folder / "linked.xml");
       return (folder / "linked.xml").string();
     },
     "is the volume"},
    {"a symbolic link to the volume",
     [](const fs::path& folder, const std::string& volume) {
       fs::create_symlink(volume, folder / "pointing.xml");
       return (folder / "pointing.xml").string();
     },
     "is the volume"},
    {"a symbolic link to a folder",
     [](const fs::path& folder, const std::string&) {
       fs::create_directory(folder / "elsewhere");
       fs::create_symlink(folder / "elsewhere", folder / "link.xml");
       return (folder / "link.xml").string();
     },
     "is a symbolic link to a directory"},
    {"a symbolic link to nothing",
     [](const fs::path& folder, const std::string&) {
       fs::create_symlink(folder / "missing.xml", folder / "link.xml");
       return (folder / "link.xml").string();
     },
     "is a symbolic link to nothing"},
    {"a folder",
     [](const fs::path& folder, const std::string&) {
       fs::create_directory(folder / "out.xml");
       return (folder / "out.xml").string();
     },
     "is a directory"},
    {"a named pipe",
     [](const fs::path& folder, const std::string&) {
       const std::string pipe = (folder / "pipe.xml").string();
       mkfifo(pipe.c_str(), 0600);
       return pipe;
     },
     "is a file that is not a regular one"},
};

TEST_F(BadVolumeFile, OutputsThatMustNotBeReplacedAreRefusedBeforeReading) {
  OctFile file;
  file.frameCount = 8;
  file.linesPerFrame = 32;
  file.samplesPerLine = 144;
  const std::string volumeBytes = file.bytes();
  for (const RefusedOutput& refused : kRefusedOutputs) {
    SCOPED_TRACE(refused.name);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    const std::string volume = write("eye.OCT", volumeBytes);
    const std::string output = refused.make(folder, volume);
    struct stat before {};
    ASSERT_EQ(lstat(output.c_str(), &before), 0);

    const Outcome outcome = runStrativo({volume, output}, folder);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("Strativo: " + output + ": ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(refused.problem), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(slurp(volume), volumeBytes);
    struct stat after {};
    ASSERT_EQ(lstat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// The run record beside the document (OUTPUT.run.json) is replaced only
// when it is a regular file other than the volume: anything else in its
// place is refused before the volume is read, and nothing is written.
const RefusedOutput kRefusedRecords[] = {
    {"a folder",
     [](const fs::path& folder, const std::string&) {
       fs::create_directory(folder / "out.xml.run.json");
       return (folder / "out.xml.run.json").string();
     },
     "is a directory"},
    {"a symbolic link to a file",
     [](const fs::path& folder, const std::string&) {
       std::ofstream(folder / "kept.json") << "{}";
       fs::create_symlink(folder / "kept.json", folder / "out.xml.run.json");
       return (folder / "out.xml.run.json").string();
     },
     "is a symbolic link"},
    {"a named pipe",
     [](const fs::path& folder, const std::string&) {
       const std::string pipe = (folder / "out.xml.run.json").string();
       mkfifo(pipe.c_str(), 0600);
       return pipe;
     },
     "is not a regular file"},
    {"a hard link to the volume",
     [](const fs::path& folder, const std::string& volume) {
       fs::create_hard_link(volume, folder / "out.xml.run.json");
       return (folder / "out.xml.run.json").string();
     },
     "is the volume"},
};

TEST_F(BadVolumeFile, RunRecordPlacesThatMustNotBeReplacedAreRefusedBeforeReading) {
  OctFile file;
  file.frameCount = 8;
  file.linesPerFrame = 32;
  file.samplesPerLine = 144;
  const std::string volumeBytes = file.bytes();
  for (const RefusedOutput& refused : kRefusedRecords) {
    for (const char* option : {"--run-record", "--outer-band=adaptive"}) {
      SCOPED_TRACE(std::string(refused.name) + " with " + option);
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
      const std::string volume = write("eye.OCT", volumeBytes);
      const std::string record = refused.make(folder, volume);
      const std::string output = (folder / "out.xml").string();
      struct stat before {};
      ASSERT_EQ(lstat(record.c_str(), &before), 0);

      const Outcome outcome = runStrativo({option, volume, output}, folder);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err.rfind("Strativo: " + record + ": " + refused.problem, 0), 0u) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(slurp(volume), volumeBytes);
      struct stat after {};
      ASSERT_EQ(lstat(record.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// A symbolic link to a regular file is written through: the file it leads
// to gets the document, and the link stays a link. Slow: a whole run.
SLOW_TEST_F(BadVolumeFile, ASymbolicLinkToAFileIsWrittenThrough) {
  OctFile file;
  file.frameCount = 8;
  file.linesPerFrame = 128;
  file.samplesPerLine = 144;
  file.sample = [](int, int, int) { return uint16_t{0}; };
  const std::string volume = write("eye.OCT", file.bytes());
  const std::string target = write("kept.xml", "an earlier document");
  fs::create_symlink(target, folder / "link.xml");

  const Outcome outcome = runStrativo({volume, (folder / "link.xml").string()}, folder);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(fs::is_symlink(folder / "link.xml"));
  EXPECT_EQ(slurp(target).rfind("<?xml", 0), 0u);
}

// A header whose sizes break a rule is refused before a sample is read:
// under an address-space limit that reading the volume would exceed, the
// run still gives the rule's own message. The files are sparse, so they
// take no disk.
struct OversizedHeader {
  const char* name;
  int16_t frames;
  uint16_t lines;
  uint16_t samples;
  const char* problem;
};

const OversizedHeader kOversizedHeaders[] = {
    {"grid not a multiple of 4", 1, 65535, 16384, "multiples of 4"},
    {"too shallow to segment", 64, 65532, 140, "samples"},
    {"smoothing needs more memory than the limit", 400, 400, 1024, "needs at least"},
};

TEST_F(BadVolumeFile, HeaderRulesComeBeforeAnySampleIsRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  constexpr long kLimitKiB = 2000000;  // about 2 GB of address space
  for (const OversizedHeader& header : kOversizedHeaders) {
    SCOPED_TRACE(header.name);
    OctFile file;
    file.frameCount = header.frames;
    file.linesPerFrame = header.lines;
    file.samplesPerLine = header.samples;
    const std::string volume = write("big.OCT", file.header());
    const uintmax_t frameBytes = uintmax_t(header.lines) * header.samples * 2;
    fs::resize_file(volume, uintmax_t(file.dataStart()) + header.frames * frameBytes + (header.frames - 1) * 130u);
    const fs::path output = folder / "surfaces.xml";

    const std::string command = "ulimit -v " + std::to_string(kLimitKiB) + " && exec " +
                                quoted(std::string(STRATIVO_BIN_DIR) + "/Strativo") + " " + quoted(volume) + " " +
                                quoted(output.string()) + " >/dev/null 2>" + quoted((folder / "err.txt").string());
    const int raw = std::system(command.c_str());
    const std::string err = slurp(folder / "err.txt");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << err;
    EXPECT_EQ(err.rfind("Strativo: " + volume + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(header.problem), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(output));
  }
}

// ---------------------------------------------------------------- volume shapes

// A well-formed volume of one shape, and what the program must make of it:
// a surfaces file, or one line on standard error after "Strativo: <path>: ".
struct VolumeShape {
  uint16_t ascans;  // A-scans per B-scan (lines per frame)
  int16_t bscans;   // frames
  uint16_t samples;
  enum Content { kZeros, kFullScale, kRandom } content;
  const char* refusal;  // null: segmented and written
};

std::string describe(const VolumeShape& shape) {
  static const char* const kContents[] = {"zeros", "full scale", "random"};
  return std::to_string(shape.ascans) + " x " + std::to_string(shape.bscans) + " x " + std::to_string(shape.samples) +
         " of " + kContents[shape.content];
}

// The shapes that ended in a library's exception text or in a step's error
// message, en-face grids the coarse levels cannot halve twice (refused
// before any smoothing), and the limits around the least volume that can be
// segmented: 28 A-scans, 8 B-scans, 144 samples, and the width that the top
// surface's windows (around A-scan 200 of B-scan 200, and around the middle
// B-scan at half resolution) need for a number of B-scans.
const VolumeShape kVolumeShapes[] = {
    {6, 4, 4, VolumeShape::kZeros, "6 A-scans per B-scan and 4 B-scans; both must be multiples of 4"},
    {4, 6, 4, VolumeShape::kZeros, "4 A-scans per B-scan and 6 B-scans; both must be multiples of 4"},
    {3, 2, 4, VolumeShape::kZeros, "3 A-scans per B-scan and 2 B-scans; both must be multiples of 4"},
    {4, 4, 1, VolumeShape::kZeros, "too few B-scans to segment (4); at least 8 are needed"},
    {4, 4, 16, VolumeShape::kZeros, "too few B-scans to segment (4); at least 8 are needed"},
    {400, 4, 128, VolumeShape::kZeros, "too few B-scans to segment (4); at least 8 are needed"},
    {4, 400, 128, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (4) for 400 B-scans; at least 28 are needed"},
    {24, 96, 256, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (24) for 96 B-scans; at least 28 are needed"},
    {8, 8, 64, VolumeShape::kZeros, "too few A-scans per B-scan to segment (8) for 8 B-scans; at least 128 are needed"},
    {124, 8, 144, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (124) for 8 B-scans; at least 128 are needed"},
    {16, 16, 128, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (16) for 16 B-scans; at least 112 are needed"},
    {32, 32, 256, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (32) for 32 B-scans; at least 88 are needed"},
    {52, 52, 144, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (52) for 52 B-scans; at least 64 are needed"},
    {28, 84, 144, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (28) for 84 B-scans; at least 40 are needed"},
    {28, 1000, 144, VolumeShape::kZeros,
     "too few A-scans per B-scan to segment (28) for 1000 B-scans; at least 84 are needed"},
    {64, 64, 40, VolumeShape::kZeros, "too few samples per A-scan to segment (40); at least 144 are needed"},
    {1000, 8, 128, VolumeShape::kZeros, "too few samples per A-scan to segment (128); at least 144 are needed"},
    {128, 64, 140, VolumeShape::kZeros, "too few samples per A-scan to segment (140); at least 144 are needed"},
    {128, 8, 144, VolumeShape::kZeros, nullptr},
    {128, 8, 144, VolumeShape::kRandom, nullptr},
    {56, 56, 144, VolumeShape::kFullScale, nullptr},
    {28, 88, 144, VolumeShape::kZeros, nullptr},
    {400, 8, 144, VolumeShape::kZeros, nullptr},
};

OctFile volumeOfShape(const VolumeShape& shape) {
  OctFile file;
  file.frameCount = shape.bscans;
  file.linesPerFrame = shape.ascans;
  file.samplesPerLine = shape.samples;
  switch (shape.content) {
    case VolumeShape::kZeros:
      file.sample = [](int, int, int) { return uint16_t{0}; };
      break;
    case VolumeShape::kFullScale:
      file.sample = [](int, int, int) { return uint16_t{65535}; };
      break;
    case VolumeShape::kRandom: {
      auto engine = std::make_shared<std::mt19937>(7);
      file.sample = [engine](int, int, int) { return static_cast<uint16_t>((*engine)() & 0xFFFF); };
      break;
    }
  }
  return file;
}

class VolumeShapes : public TemporaryFolder {
protected:
  // Runs the program on every shape of the table that is (or is not)
  // refused, and checks the outcome.
  void runShapes(bool refused) {
    for (const VolumeShape& shape : kVolumeShapes) {
      if ((shape.refusal != nullptr) != refused) continue;
      SCOPED_TRACE(describe(shape));
      const std::string path = write("shape.OCT", volumeOfShape(shape).bytes());
      const fs::path output = folder / "surfaces.xml";
      const Outcome outcome = runStrativo({path, output.string()}, folder);
      if (refused) {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "Strativo: " + path + ": " + shape.refusal + "\n");
        EXPECT_FALSE(fs::exists(output));
      } else {
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(fs::exists(output));
      }
      fs::remove(output);
    }
  }
};

// Refused right after reading: one line, no output, no file.
TEST_F(VolumeShapes, TooSmallOnesAreRefusedInOneLine) { runShapes(true); }

// The least volumes are segmented, a whole run each: seconds in a release
// build, minutes under the sanitizers, which the steps' own tests cover.
SLOW_TEST_F(VolumeShapes, LeastOnesAreSegmented) { runShapes(false); }

// Runs Strativo with files limited to `bytes` (see runUnderFileSizeLimit).
Outcome runStrativoUnderFileSizeLimit(const std::vector<std::string>& arguments, const fs::path& folder, rlim_t bytes) {
  std::vector<std::string> argv{std::string(STRATIVO_BIN_DIR) + "/Strativo"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const fs::path out = folder / "stdout.txt";
  const fs::path err = folder / "stderr.txt";
  const LimitedRun run = runUnderFileSizeLimit(argv, bytes, out.string(), err.string());
  fs::remove(out);
  fs::remove(err);
  return {run.status, run.out, run.err};
}

// A surfaces file whose write fails part way (the file-size limit) ends the
// run with status 1 and one line naming the file and the reason; the earlier
// surfaces file stays byte for byte, and no temporary is left beside it.
// Two whole runs of the least volume: slow under the sanitizers.
SLOW_TEST_F(VolumeShapes, AFailedWriteKeepsTheEarlierSurfacesFile) {
  const VolumeShape least{128, 8, 144, VolumeShape::kRandom, nullptr};
  const std::string volume = write("least.OCT", volumeOfShape(least).bytes());
  const fs::path output = folder / "surfaces.xml";
  ASSERT_EQ(runStrativo({volume, output.string()}, folder).status, 0);
  const std::string earlier = slurp(output);
  constexpr rlim_t kLimit = 4096;
  ASSERT_GT(earlier.size(), 4 * kLimit);  // the document cannot be written under the limit

  const Outcome outcome = runStrativoUnderFileSizeLimit({volume, output.string()}, folder, kLimit);
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  EXPECT_NE(outcome.err.find(output.string()), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("File too large"), std::string::npos) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(slurp(output), earlier);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"least.OCT", "surfaces.xml"}));
}

// Runs Strativo as runStrativo does, after `prepare` was given the process
// id the run will have: what the run names after its own id (the
// temporaries it writes first) can be taken before it starts.
Outcome runStrativoPrepared(const std::vector<std::string>& arguments, const fs::path& folder,
                            const std::function<void(pid_t)>& prepare) {
  std::vector<std::string> argv{std::string(STRATIVO_BIN_DIR) + "/Strativo"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const std::string out = (folder / "stdout.txt").string();
  const std::string err = (folder / "stderr.txt").string();
  int go[2];
  if (pipe(go) != 0) return {-1, "", "no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    // Waits until the parent has prepared and closed its end.
    close(go[1]);
    char byte;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(go[0]);
  prepare(child);
  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  fs::remove(out);
  fs::remove(err);
  return outcome;
}

// A run record that passes the checks before the volume is read but cannot
// be written when the document is complete, and a word of the reason.
struct UnwritableRecord {
  const char* name;
  std::string output;  // the document's file name
  // Called with the record's path and the run's process id before it starts.
  std::function<void(const std::string& record, pid_t run)> prepare;
  const char* problem;
};

// Temporaries are named NAME.tmp<process id>_<attempt>, attempts 0 to 99.
const UnwritableRecord kUnwritableRecords[] = {
    // 241 characters: the document's temporary (at most 254) and the record
    // (250) fit in a name of 255, the record's temporary (at least 257) not.
    {"a name too long for the record's temporary", std::string(237, 'x') + ".xml", [](const std::string&, pid_t) {},
     "File name too long"},
    {"every name of the record's temporary taken", "out.xml",
     [](const std::string& record, pid_t run) {
       for (int attempt = 0; attempt < 100; ++attempt)
         fs::create_directory(record + ".tmp" + std::to_string(run) + "_" + std::to_string(attempt));
     },
     "File exists"},
};

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The record goes in place before the document: a record that cannot be
// written ends the run with status 1 and one line naming the record, and
// leaves no new document: the earlier document and record stay byte for
// byte, or there is still none, and no temporary is left. Whole runs of the
// least volume: slow under the sanitizers.
SLOW_TEST_F(VolumeShapes, ARecordThatCannotBeWrittenLeavesNoNewDocument) {
  const VolumeShape least{128, 8, 144, VolumeShape::kRandom, nullptr};
  const std::string volume = write("least.OCT", volumeOfShape(least).bytes());
  for (const UnwritableRecord& unwritable : kUnwritableRecords) {
    for (const char* option : {"--run-record", "--outer-band=adaptive"}) {
      for (const bool earlier : {true, false}) {
        SCOPED_TRACE(std::string(unwritable.name) + " with " + option + (earlier ? ", over" : ", without") +
                     " an earlier document");
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
          if (entry.path().filename() != "least.OCT") fs::remove_all(entry.path());
        const std::string output = (folder / unwritable.output).string();
        const std::string record = output + ".run.json";
        if (earlier) {
          write(unwritable.output, "an earlier document");
          write(unwritable.output + ".run.json", "an earlier record");
        }
        std::vector<std::string> before;
        const Outcome outcome = runStrativoPrepared({option, volume, output}, folder, [&](pid_t run) {
          unwritable.prepare(record, run);
          before = entriesOf(folder);
        });
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err.rfind("Strativo: cannot write the run record " + record + ": ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(unwritable.problem), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(entriesOf(folder), before);
        if (earlier) {
          const std::string document = slurp(output);
          EXPECT_TRUE(document == "an earlier document") << document.substr(0, 80) << "...";
          EXPECT_EQ(slurp(record), "an earlier record");
        } else {
          EXPECT_FALSE(fs::exists(output));
          EXPECT_FALSE(fs::exists(record));
        }
      }
    }
  }
}

class CommandLine : public TemporaryFolder {};

TEST_F(CommandLine, WrongArgumentCountPrintsUsageOnly) {
  const std::string volume = write("volume.OCT", OctFile().bytes());
  const std::string output = (folder / "surfaces.xml").string();
  const std::vector<std::vector<std::string>> argumentLists = {{}, {volume}, {volume, output, "extra"}};
  for (const auto& arguments : argumentLists) {
    SCOPED_TRACE(testing::Message() << arguments.size() << " arguments");
    const Outcome outcome = runStrativo(arguments, folder);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Strativo.exe [filename.OCT] [surfaces.xml]\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::exists(output));
  }
}

// Options come before the two file names and do not count among them; a
// bad option is one line and status 2, a wrong count of names the usage
// line as ever. The volume (3 A-scans, 2 B-scans) is refused from its
// header: that refusal, naming the volume, shows which arguments were taken
// as the names.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;  // "VOLUME" and "OUTPUT" stand for the files
  int status;
  const char* out;
  const char* err;  // the whole of standard error, VOLUME standing for the volume's path
};

const std::string kUsageLine = "Strativo.exe [filename.OCT] [surfaces.xml]\n";
const std::string kVolumeRefused =
    "Strativo: VOLUME: 3 A-scans per B-scan and 2 B-scans; both must be multiples of 4\n";

const ArgumentCase kArgumentCases[] = {
    {"adaptive band before the names", {"--outer-band", "adaptive", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"default band before the names", {"--outer-band", "default", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"value joined by =", {"--outer-band=adaptive", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"-- ends the options", {"--", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"run record before the names", {"--run-record", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"run record with a band",
     {"--run-record", "--outer-band", "default", "VOLUME", "OUTPUT"},
     1,
     "",
     kVolumeRefused.c_str()},
    {"unknown option",
     {"--fast", "VOLUME", "OUTPUT"},
     2,
     "",
     "Strativo: unknown option --fast (the options are --outer-band default|adaptive, --run-record and "
     "--memory-limit GB)\n"},
    {"memory limit before the names", {"--memory-limit", "12.5", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"memory limit joined by =", {"--memory-limit=8", "VOLUME", "OUTPUT"}, 1, "", kVolumeRefused.c_str()},
    {"memory limit of nothing",
     {"--memory-limit", "0", "VOLUME", "OUTPUT"},
     2,
     "",
     "Strativo: --memory-limit takes gigabytes (10^9 bytes), a number above 0, not '0'\n"},
    {"memory limit in other units",
     {"--memory-limit=8G", "VOLUME", "OUTPUT"},
     2,
     "",
     "Strativo: --memory-limit takes gigabytes (10^9 bytes), a number above 0, not '8G'\n"},
    {"memory limit without a value", {"--memory-limit"}, 2, "", "Strativo: --memory-limit needs a value, gigabytes\n"},
    {"unknown band",
     {"--outer-band", "sideways", "VOLUME", "OUTPUT"},
     2,
     "",
     "Strativo: --outer-band takes default or adaptive, not 'sideways'\n"},
    {"a file name taken as the band",
     {"--outer-band", "VOLUME", "OUTPUT"},
     2,
     "",
     "Strativo: --outer-band takes default or adaptive, not 'VOLUME'\n"},
    {"band without a value", {"--outer-band"}, 2, "", "Strativo: --outer-band needs a value, default or adaptive\n"},
    {"option and one name", {"--outer-band", "adaptive", "VOLUME"}, 0, kUsageLine.c_str(), ""},
    {"option and three names", {"--outer-band", "adaptive", "VOLUME", "OUTPUT", "OUTPUT"}, 0, kUsageLine.c_str(), ""},
    {"option after the names counts", {"VOLUME", "OUTPUT", "--outer-band", "adaptive"}, 0, kUsageLine.c_str(), ""},
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(CommandLine, OptionsBeforeTheNamesAndTheirRefusals) {
  const std::string volume = write("volume.OCT", OctFile().bytes());
  const std::string output = (folder / "surfaces.xml").string();
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments)
      arguments.push_back(argument == "VOLUME" ? volume : argument == "OUTPUT" ? output : argument);
    const Outcome outcome = runStrativo(arguments, folder);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, replaceAll(c.err, "VOLUME", volume));
    EXPECT_FALSE(fs::exists(output));
  }
}

// ---------------------------------------------------------------- segmenter

DoubleImage::Pointer makeVolume(itk::SizeValueType sx, itk::SizeValueType sy, itk::SizeValueType sz, double first) {
  DoubleImage::Pointer volume = DoubleImage::New();
  volume->SetRegions(DoubleImage::RegionType(DoubleImage::SizeType{{sx, sy, sz}}));
  volume->Allocate();
  double value = first;
  for (itk::ImageRegionIterator<DoubleImage> it(volume, volume->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    it.Set(value++);
  return volume;
}

TEST(LayerSegmenter, StartsEmpty) {
  LayerSegmenter segmenter;
  EXPECT_TRUE(segmenter.image().IsNull());
  EXPECT_TRUE(segmenter.outerSurfaces().empty());
  EXPECT_TRUE(segmenter.innerSurfaces().empty());
}

TEST(LayerSegmenter, SetImageKeepsAnIndependentCopyWithSpacingButNotOrigin) {
  DoubleImage::Pointer input = makeVolume(4, 3, 5, 0.5);
  DoubleImage::SpacingType spacing;
  spacing[0] = 2.0;
  spacing[1] = 3.0;
  spacing[2] = 8.0;
  input->SetSpacing(spacing);
  DoubleImage::PointType origin;
  origin.Fill(7.0);
  input->SetOrigin(origin);

  LayerSegmenter segmenter;
  segmenter.setImage(input);
  const DoubleImage::Pointer copy = segmenter.image();
  ASSERT_TRUE(copy.IsNotNull());
  EXPECT_NE(copy.GetPointer(), input.GetPointer());
  EXPECT_EQ(copy->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
  EXPECT_EQ(copy->GetBufferedRegion(), input->GetLargestPossibleRegion());
  EXPECT_EQ(copy->GetSpacing(), spacing);
  for (unsigned int axis = 0; axis < 3; ++axis) EXPECT_EQ(copy->GetOrigin()[axis], 0.0);

  const DoubleImage::IndexType somewhere = {{3, 2, 4}};
  const double before = input->GetPixel(somewhere);
  EXPECT_EQ(copy->GetPixel(somewhere), before);
  EXPECT_EQ(copy->GetPixel({{0, 0, 0}}), 0.5);
  input->FillBuffer(-1.0);
  EXPECT_EQ(copy->GetPixel(somewhere), before);
}

TEST(LayerSegmenter, SecondSetImageReplacesTheFirst) {
  LayerSegmenter segmenter;
  segmenter.setImage(makeVolume(4, 4, 4, 0.0));
  segmenter.setImage(makeVolume(2, 3, 6, 100.0));
  const DoubleImage::SizeType size = segmenter.image()->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size, (DoubleImage::SizeType{{2, 3, 6}}));
  EXPECT_EQ(segmenter.image()->GetPixel({{0, 0, 0}}), 100.0);
}

// ---------------------------------------------------------------- memory figure

TEST(MemoryFigure, BytesBecomeGigabytesInSinglePrecision) {
  EXPECT_EQ(bytesToGigabytes(size_t(1) << 30), 1.0f);
  EXPECT_EQ(bytesToGigabytes(size_t(7) << 29), 3.5f);
  EXPECT_EQ(bytesToGigabytes(size_t(1) << 20), 1.0f / 1024.0f);
  // 2^30 + 1 is not a float; it rounds to 2^30 before the division.
  EXPECT_EQ(bytesToGigabytes((size_t(1) << 30) + 1), 1.0f);
  EXPECT_GT(peakResidentBytes(), size_t(1) << 20);
}

// ---------------------------------------------------------------- memory of a run

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

TEST(RunMemory, NoMeasuredRunNeedsMoreThanTheModelNorTheBound) {
  for (const MeasuredRun& run : kMeasuredRuns) {
    SCOPED_TRACE(testing::Message() << run.grid.ascans << " x " << run.grid.bscans << " x " << run.grid.depth);
    EXPECT_GE(estimatedRunPeakBytes(run.grid), run.peakGiB * kBytesPerGiB * (1 - 1e-12));
    EXPECT_GE(static_cast<double>(runMemoryBoundBytes(run.grid)), run.peakGiB * kBytesPerGiB);
    EXPECT_GE(static_cast<double>(runMemoryRequestBytes(run.grid)), run.peakGiB * kBytesPerGiB);
    EXPECT_LE(runMemoryRequestBytes(run.grid), runMemoryBoundBytes(run.grid));
    EXPECT_LT(leastRunBytes(run.grid), runMemoryBoundBytes(run.grid));
  }
}

// The searches' memory follows the en-face grid: fewer samples per A-scan
// do not make a full grid's run small.
TEST(RunMemory, ShallowScansOfAGridNeedAsMuchAsTheMeasuredDeepOne) {
  for (const MeasuredRun& run : kMeasuredRuns) {
    for (const uint64_t depth : {run.grid.depth / 4, run.grid.depth / 2}) {
      SCOPED_TRACE(testing::Message() << run.grid.ascans << " x " << run.grid.bscans << " x " << depth);
      EXPECT_GE(estimatedRunPeakBytes({run.grid.ascans, run.grid.bscans, depth}),
                run.peakGiB * kBytesPerGiB * (1 - 1e-12));
    }
  }
}

// A volume of noise: no retina, so each search's window lands wherever the
// noise takes the surfaces before it, and the flows reach far more of their
// graphs than on an eye. Every graph of the run must lie within the bound's
// graph of four surfaces over the whole volume, and the run's peak within
// the bound. Slow: a whole run.
class NoiseRun : public BadVolumeFile {};

SLOW_TEST_F(NoiseRun, EveryGraphAndThePeakStayWithinTheBound) {
  const VolumeGrid grid{128, 64, 512};
  OctFile file;
  file.linesPerFrame = static_cast<uint16_t>(grid.ascans);
  file.frameCount = static_cast<int16_t>(grid.bscans);
  file.samplesPerLine = static_cast<uint16_t>(grid.depth);
  std::mt19937 random(11);
  file.sample = [&random](int, int, int) { return static_cast<uint16_t>(random() % 60000); };
  const std::string volume = write("noise.OCT", file.bytes());
  const fs::path output = folder / "surfaces.xml";

  const std::string command = "STRATIVO_TRACE=1 " + quoted(std::string(STRATIVO_BIN_DIR) + "/Strativo") + " " +
                              quoted(volume) + " " + quoted(output.string()) + " >" +
                              quoted((folder / "out.txt").string()) + " 2>" + quoted((folder / "err.txt").string());
  const int raw = std::system(command.c_str());
  const std::string out = slurp(folder / "out.txt");
  const std::string err = slurp(folder / "err.txt");
  ASSERT_TRUE(WIFEXITED(raw)) << err;

  const double voxels = double(grid.ascans) * grid.bscans * grid.depth;
  const double graphShare = kBoundGraphBytesPerVoxel * voxels;
  std::istringstream lines(err);
  std::string line;
  int searches = 0;
  while (std::getline(lines, line)) {
    int surfaces = 0, x = 0, y = 0, z = 0;
    unsigned long long nodes = 0, arcs = 0;
    double bytesPerNode = 0;
    if (std::sscanf(line.c_str(), "search: %d surface(s) on %d x %d x %d: %llu nodes, %llu arcs, %lf", &surfaces, &x,
                    &y, &z, &nodes, &arcs, &bytesPerNode) != 7)
      continue;
    ++searches;
    SCOPED_TRACE(line);
    EXPECT_LE(surfaces, 4);
    EXPECT_LE(bytesPerNode, kBoundGraphBytesPerVoxel / 4);
    EXPECT_LE(double(nodes) * bytesPerNode, graphShare);
  }
  EXPECT_GT(searches, 5) << err;
  float peakGiB = 0;
  const size_t memoryLine = out.find("Memory: ");
  ASSERT_NE(memoryLine, std::string::npos) << out << err;
  ASSERT_EQ(std::sscanf(out.c_str() + memoryLine, "Memory: %f GB", &peakGiB), 1);
  EXPECT_LE(peakGiB * kBytesPerGiB, double(runMemoryBoundBytes(grid)));
}

// What a graph needs under each kind of limit, from what the process holds
// before it: a resident limit counts the nodes alone (the flow's residuals
// cost nothing until touched); an address-space or data limit also counts
// the residuals, mapped whole once the costs are freed, or the nodes beside
// the costs when that is more.
TEST(GraphMemoryNeed, NodesAloneForResidentLimitsAndResidualsForAddressSpace) {
  GraphMemoryPlan plan;
  plan.nodeBytes = 1000;
  plan.residualBytes = 3000;
  struct Case {
    MemoryMeasure measure;
    uint64_t inUse;  // with the costs
    uint64_t freedCosts;
    uint64_t need;
  };
  const Case cases[] = {
      {MemoryMeasure::Resident, 500, 0, 500 + 1000},
      {MemoryMeasure::Resident, 500, 400, 500 + 1000},
      {MemoryMeasure::AddressSpace, 500, 0, 500 + 1000 + 3000},
      {MemoryMeasure::AddressSpace, 500, 400, 500 + 1000 - 400 + 3000},
      {MemoryMeasure::Data, 500, 400, 500 + 1000 - 400 + 3000},
      {MemoryMeasure::Data, 5000, 4000, 5000 + 1000},  // costs above the residuals: the nodes beside them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.measure) << ", costs " << c.freedCosts);
    plan.freedCostBytes = c.freedCosts;
    EXPECT_EQ(graphMemoryNeedBytes(plan, c.measure, c.inUse), c.need);
  }
}

// The limits a run finds: the one given first, the machine's memory always,
// and the tightest of them.
TEST(MemoryLimits, GivenLimitAndMachineMemoryAreAlwaysThere) {
  const std::vector<MemoryLimit> limits = processMemoryLimits(size_t(1) << 20);
  ASSERT_GE(limits.size(), 2u);
  EXPECT_EQ(limits.front().name, "--memory-limit");
  EXPECT_EQ(limits.back().name, "the machine's memory");
  EXPECT_EQ(tightestMemoryLimit(limits).name, "--memory-limit");
  EXPECT_EQ(processMemoryLimitBytes(), tightestMemoryLimit(processMemoryLimits(0)).bytes);
  EXPECT_GT(memoryInUse(MemoryMeasure::Resident), size_t(1) << 20);
  EXPECT_GE(memoryInUse(MemoryMeasure::AddressSpace), memoryInUse(MemoryMeasure::Resident));
}

// Runs under --memory-limit around the need the run itself names. A limit
// below what the smoothing needs is refused before reading; one that
// cannot hold a search's graph stops the run before that graph, with
// status 3, one line naming the search, its need and the limit, no
// surfaces file and a run record that says the same; a little more than
// that need lets that search through (a later, larger one may still be
// refused); and a limit that holds the run changes nothing in its
// surfaces. Slow: whole runs.
class MemoryLimitRun : public TemporaryFolder {
protected:
  Outcome run(const std::string& volume, const std::string& limit, const fs::path& output) {
    return runProgram("Strativo", {"--memory-limit", limit, "--run-record", volume, output.string()}, folder);
  }
};

double namedGigabytes(const std::string& err, const char* before) {
  const std::size_t at = err.find(before);
  return at == std::string::npos ? -1 : std::atof(err.c_str() + at + std::strlen(before));
}

std::string refusedSearch(const std::string& err) {
  const std::size_t start = err.find("the search for ");
  const std::size_t end = err.find(" needs at least");
  return start == std::string::npos || end == std::string::npos ? "" : err.substr(start + 15, end - start - 15);
}

SLOW_TEST_F(MemoryLimitRun, RefusedBeforeTheGraphThatCannotFitAndOnlyThen) {
  const std::string volume = (folder / "eye.OCT").string();
  const std::string synth = quoted(std::string(STRATIVO_BIN_DIR) + "/strativo_synth") +
                            " --size 128 64 512 --seed 7 --out " + quoted(volume) + " >/dev/null";
  ASSERT_EQ(std::system(synth.c_str()), 0);
  setenv("STRATIVO_THREADS", "2", 1);
  const fs::path free = folder / "free.xml";
  ASSERT_EQ(runProgram("Strativo", {volume, free.string()}, folder).status, 0);

  const fs::path output = folder / "limited.xml";
  const fs::path record = folder / "limited.xml.run.json";
  const Outcome beforeReading = run(volume, "0.01", output);
  EXPECT_EQ(beforeReading.status, 3) << beforeReading.err;
  EXPECT_NE(beforeReading.err.find("a run needs at least 0.07 GB"), std::string::npos) << beforeReading.err;
  EXPECT_FALSE(fs::exists(output));

  // The smallest limit that passes the reading, to find the first search
  // it cannot hold.
  const Outcome first = run(volume, "0.1", output);
  ASSERT_EQ(first.status, 3) << first.err;
  const double need = namedGigabytes(first.err, "needs at least ");
  const std::string search = refusedSearch(first.err);
  ASSERT_GT(need, 0.1) << first.err;
  ASSERT_NE(search, "") << first.err;
  EXPECT_EQ(first.err.rfind("Strativo: the search for " + search + " needs at least ", 0), 0u) << first.err;
  const std::string tail =
      " GB of memory with its graph, and --memory-limit allows this process 0.10 GB; no surfaces file is written\n";
  EXPECT_EQ(first.err.substr(first.err.size() - std::min(first.err.size(), tail.size())), tail);
  EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
  EXPECT_FALSE(fs::exists(output));
  const nlohmann::json refusal = nlohmann::json::parse(slurp(record));
  EXPECT_TRUE(refusal["document"].is_null());
  EXPECT_EQ(refusal["memory_refusal"]["search"], search);
  EXPECT_EQ(refusal["memory_refusal"]["limit"], "--memory-limit");
  EXPECT_EQ(refusal["memory_refusal"]["limit_bytes"], 100000000u);
  EXPECT_NEAR(double(refusal["memory_refusal"]["need_bytes"]) / 1e9, need, 0.01);

  const Outcome below = run(volume, std::to_string(need * 0.95), output);
  EXPECT_EQ(below.status, 3) << below.err;
  EXPECT_EQ(refusedSearch(below.err), search) << below.err;
  const Outcome above = run(volume, std::to_string(need * 1.05), output);
  EXPECT_TRUE(above.status == 0 || (above.status == 3 && refusedSearch(above.err) != search)) << above.err;

  const Outcome ample = run(volume, "100", output);
  EXPECT_EQ(ample.status, 0) << ample.err;
  EXPECT_EQ(slurp(output), slurp(free));
  unsetenv("STRATIVO_THREADS");
}

class VolumeInfo : public BadVolumeFile {};

// A full-size header on a sparse file of full length: the tool reads the
// header alone and asks for the usual peak with the margin, at most 16 GB
// with the default one so that two jobs fit a 32 GB node, and for the bound
// where the margin would take it beyond.
TEST_F(VolumeInfo, FullSizeVolumeAsksForTheUsualPeakWithItsMarginUpToTheBound) {
  const MeasuredRun* fullSize = std::find_if(
      std::begin(kMeasuredRuns), std::end(kMeasuredRuns),
      [](const MeasuredRun& r) { return r.grid.ascans == 400 && r.grid.bscans == 400 && r.grid.depth == 1024; });
  ASSERT_NE(fullSize, std::end(kMeasuredRuns)) << "the model has no full-size measurement";

  OctFile file;
  file.frameCount = 400;
  file.linesPerFrame = 400;
  file.samplesPerLine = 1024;
  const std::string path = write("full.OCT", file.header());
  fs::resize_file(path, static_cast<uintmax_t>(file.dataStart()) + 400u * (400u * 1024u * 2u) + 399u * 130u);

  const auto megabytes = [](double bytes) { return static_cast<uint64_t>(std::ceil(bytes / 1e6)); };
  const double bound = static_cast<double>(runMemoryBoundBytes(fullSize->grid));
  struct Case {
    std::vector<std::string> arguments;
    double marginPercent;
  };
  const double peak = estimatedRunPeakBytes(fullSize->grid);
  EXPECT_LE(peak * (1 + kMemoryMarginPercent / 100), 16e9);
  for (const Case& c :
       {Case{{path}, kMemoryMarginPercent}, Case{{"--margin", "40", path}, 40}, Case{{"--margin", "900", path}, 900}}) {
    SCOPED_TRACE(c.marginPercent);
    const Outcome outcome = runProgram("strativo_volume_info", c.arguments, folder);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const double request = std::min(bound, std::ceil(peak * (1 + c.marginPercent / 100)));
    std::ostringstream expected;
    expected << "{\"ascans\": 400, \"bscans\": 400, \"depth\": 1024, \"peak_mb\": "
             << megabytes(fullSize->peakGiB * kBytesPerGiB) << ", \"bound_mb\": " << megabytes(bound)
             << ", \"margin_percent\": " << c.marginPercent << ", \"mem_mb\": " << megabytes(request) << "}\n";
    EXPECT_EQ(outcome.out, expected.str());
  }
}

// Every file the reader refuses, the tool refuses with the reader's words.
TEST_F(VolumeInfo, RefusesWhatTheReaderRefusesWithTheSameMessage) {
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.name);
    const std::string path = prepare(bad);
    std::string readerMessage;
    try {
      readBioptigenVolume(path.c_str());
    } catch (const VolumeReadError& error) {
      readerMessage = error.what();
    }
    const Outcome outcome = runProgram("strativo_volume_info", {path}, folder);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "strativo_volume_info: " + readerMessage + "\n");
  }
}

}  // namespace
