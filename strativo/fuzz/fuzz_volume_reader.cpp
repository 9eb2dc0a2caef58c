// libFuzzer target over the .OCT volume reader: every input is written to a
// file and read. The reader must either refuse it with VolumeReadError or
// return the volume that the file's bytes describe. Both are checked against
// a plain reading of the same bytes, so that a wrong refusal, a wrong size
// or a wrong voxel (the reader transposes frames in blocks and on several
// threads) ends the run like a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

#include "strativo/bioptigen_reader.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/fuzz_volume_reader_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made) + "/input.OCT";
  }();
  return path;
}

void writeScratchFile(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(scratchFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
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
    volume = readBioptigenVolume(scratchFile().c_str());
  } catch (const VolumeReadError&) {
    expect(!readable, "a readable file was refused");
    return 0;
  }
  expect(readable, "a file that is too short or describes no image was read");
  expectVolumeOfBytes(volume, layout, data);
  return 0;
}
