// libFuzzer target over the .OCT volume reader: every input is put in a
// file held in memory and read. The reader must either refuse it with
// VolumeReadError or return the volume that the file's bytes describe. Both
// are checked against a plain reading of the same bytes, so that a wrong
// refusal, a wrong size or a wrong voxel (the reader transposes frames in
// blocks, on several threads for larger volumes) ends the run like a crash.
//
// This file is built without instrumentation (see strativo/CMakeLists.txt):
// the checks below are not what is fuzzed, so they cost no sanitizer or
// coverage work, and the fuzzer's feedback is the reader's alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "octvolume/bioptigen_reader.h"

namespace {

// A file in memory (no disk, no directory entry) that the reader opens by
// its /proc path; each input replaces its contents.
struct ScratchFile {
  int descriptor;
  std::string path;
};

const ScratchFile& scratchFile() {
  static const ScratchFile file = [] {
    const int descriptor = memfd_create("fuzz_volume_reader", 0);
    if (descriptor < 0) std::abort();
    return ScratchFile{descriptor, "/proc/self/fd/" + std::to_string(descriptor)};
  }();
  return file;
}

void writeScratchFile(const std::uint8_t* data, std::size_t size) {
  const int descriptor = scratchFile().descriptor;
  if (ftruncate(descriptor, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = pwrite(descriptor, data + done, size - done, static_cast<off_t>(done));
    if (written <= 0) std::abort();
    done += static_cast<std::size_t>(written);
  }
}

void expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "volume reader: %s\n", what);
  std::abort();
}

// Where the samples of a file with this header lie, read plainly: frame i
// starts at dataStart + i * (frameBytes + 130), and sample k of line j is
// the big-endian pair at 2 * (j * samples + k) in it.
struct SampleLayout {
  long long dataStart, frameBytes, frames, lines, samples;

  explicit SampleLayout(const BioptigenHeader& header)
      : dataStart(std::max(0, header.dataOffset + 160)),
        frameBytes(2LL * header.linesPerFrame * header.samplesPerLine),
        frames(header.frameCount),
        lines(header.linesPerFrame),
        samples(header.samplesPerLine) {}

  bool describesImage() const { return frames > 0 && lines > 0 && samples > 0; }
  long long fileBytes() const { return dataStart + frames * frameBytes + (frames - 1) * 130; }
  unsigned int sample(const std::uint8_t* data, long long frame, long long line, long long k) const {
    const std::uint8_t* at = data + dataStart + frame * (frameBytes + 130) + 2 * (line * samples + k);
    return static_cast<unsigned int>(at[0]) << 8 | at[1];
  }
};

void expectVolumeOfBytes(const UIntImage::Pointer& volume, const SampleLayout& layout, const std::uint8_t* data) {
  const UIntImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  expect(static_cast<long long>(size[0]) == layout.lines && static_cast<long long>(size[1]) == layout.frames &&
             static_cast<long long>(size[2]) == layout.samples,
         "the volume's size is not the header's");
  const unsigned int* voxel = volume->GetBufferPointer();
  for (long long k = 0; k < layout.samples; ++k)
    for (long long frame = 0; frame < layout.frames; ++frame)
      for (long long line = 0; line < layout.lines; ++line)
        expect(*voxel++ == layout.sample(data, frame, line, k), "a voxel differs from its sample in the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeScratchFile(data, size);

  // The header as the reader finds it, from the same bytes in memory.
  bool headerComplete = true;
  BioptigenHeader header;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    header = readBioptigenHeader(in, "header");
  } catch (const VolumeReadError&) {
    headerComplete = false;
  }
  const SampleLayout layout(header);
  const bool readable = headerComplete && layout.describesImage() && static_cast<long long>(size) >= layout.fileBytes();

  UIntImage::Pointer volume;
  try {
    volume = readBioptigenVolume(scratchFile().path.c_str());
  } catch (const VolumeReadError&) {
    expect(!readable, "a readable file was refused");
    return 0;
  }
  expect(readable, "a file that is too short or describes no image was read");
  expectVolumeOfBytes(volume, layout, data);
  return 0;
}
