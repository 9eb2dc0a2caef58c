#include "strativo/bioptigen_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <vector>

#include <sys/mman.h>

namespace {

constexpr std::streamoff kDataOffsetBase = 160;  // frame 0 starts dataOffset + 160 bytes in
constexpr std::streamoff kFrameGap = 130;        // bytes between consecutive frames

bool isHeaderWhitespace(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Extracts `count` non-whitespace characters, dropping the whitespace
// before each of them.
bool passOverCharacters(std::istream& in, int count) {
  for (int n = 0; n < count; ++n) {
    int c;
    do {
      c = in.get();
      if (c == std::char_traits<char>::eof()) return false;
    } while (isHeaderWhitespace(c));
  }
  return true;
}

bool readLittleEndian16(std::istream& in, uint16_t& value) {
  unsigned char bytes[2];
  if (!in.read(reinterpret_cast<char*>(bytes), 2)) return false;
  value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

// Ask the kernel to back a large fresh buffer with huge pages: filling a
// volume of hundreds of megabytes then takes a few hundred page faults
// instead of a hundred thousand. Purely a speed hint; failure is harmless.
void adviseHugePages(void* buffer, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

UIntImage::Pointer allocateVolume(const UIntImage::IndexType& start, const UIntImage::SizeType& size) {
  UIntImage::Pointer image = UIntImage::New();
  image->SetRegions(UIntImage::RegionType(start, size));
  image->Allocate();  // every voxel is written by the caller
  adviseHugePages(image->GetBufferPointer(), image->GetPixelContainer()->Size() * sizeof(unsigned int));
  return image;
}

// Writes one frame of `lines` x `samples` values into the reordered volume
// (x = line, y = frame, z = sample), whose depth rows lie lines * frames
// voxels apart: out(j, frame, k) = sampleAt(j, k). The source is walked in
// blocks of a few samples of every line, so that both the source lines and
// the few destination rows being filled stay in cache.
template <typename SampleAt>
void scatterFrame(SampleAt sampleAt, size_t lines, size_t frames, size_t samples, size_t frame,
                  unsigned int* volume) {
  constexpr size_t kBlock = 16;
  const size_t depthStride = lines * frames;
  unsigned int* frameColumn = volume + lines * frame;
  for (size_t k0 = 0; k0 < samples; k0 += kBlock) {
    const size_t k1 = std::min(samples, k0 + kBlock);
    for (size_t j = 0; j < lines; ++j) {
      for (size_t k = k0; k < k1; ++k) frameColumn[j + depthStride * k] = sampleAt(j, k);
    }
  }
}

std::string describeHeader(const BioptigenHeader& header) {
  return "frameCount " + std::to_string(header.frameCount) + ", linesPerFrame " +
         std::to_string(header.linesPerFrame) + ", samplesPerLine " + std::to_string(header.samplesPerLine);
}

}  // namespace

BioptigenHeader readBioptigenHeader(std::istream& in, const std::string& path) {
  BioptigenHeader header;
  uint16_t dataOffset = 0;
  uint16_t frameCount = 0;
  const bool complete = passOverCharacters(in, 18) && readLittleEndian16(in, dataOffset) &&
                        passOverCharacters(in, 19) && readLittleEndian16(in, frameCount) &&
                        passOverCharacters(in, 18) && readLittleEndian16(in, header.linesPerFrame) &&
                        passOverCharacters(in, 19) && readLittleEndian16(in, header.samplesPerLine);
  if (!complete) throw VolumeReadError(path, "incomplete header (the file ends before its four header fields)");
  header.dataOffset = static_cast<int16_t>(dataOffset);
  header.frameCount = static_cast<int16_t>(frameCount);
  return header;
}

UIntImage::Pointer readBioptigenVolume(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VolumeReadError(path, std::string("cannot be opened: ") + std::strerror(errno));

  const BioptigenHeader header = readBioptigenHeader(in, path);
  if (header.frameCount <= 0 || header.linesPerFrame == 0 || header.samplesPerLine == 0) {
    throw VolumeReadError(path, "the header describes no image (" + describeHeader(header) + ")");
  }

  const size_t frames = static_cast<size_t>(header.frameCount);
  const size_t lines = header.linesPerFrame;
  const size_t samples = header.samplesPerLine;
  const std::streamoff dataStart = std::max<std::streamoff>(0, header.dataOffset + kDataOffsetBase);
  const std::streamoff frameBytes = static_cast<std::streamoff>(lines * samples * 2);
  const std::streamoff expectedBytes =
      dataStart + static_cast<std::streamoff>(frames) * frameBytes + static_cast<std::streamoff>(frames - 1) * kFrameGap;

  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff fileBytes = in.tellg();
  if (fileBytes < expectedBytes) {
    throw VolumeReadError(path, "the file is shorter than its header promises (" + describeHeader(header) + ": " +
                                    std::to_string(expectedBytes) + " bytes expected, " +
                                    std::to_string(fileBytes) + " found)");
  }

  UIntImage::SizeType size = {{lines, frames, samples}};
  UIntImage::Pointer volume = allocateVolume(UIntImage::IndexType{{0, 0, 0}}, size);
  unsigned int* voxels = volume->GetBufferPointer();

  // Each read takes the gap before a frame together with the frame.
  std::vector<unsigned char> buffer(static_cast<size_t>(kFrameGap + frameBytes));
  in.seekg(dataStart);
  for (size_t frame = 0; frame < frames; ++frame) {
    const std::streamoff gap = frame == 0 ? 0 : kFrameGap;
    if (!in.read(reinterpret_cast<char*>(buffer.data()), gap + frameBytes)) {
      throw VolumeReadError(path, "reading frame " + std::to_string(frame) + " failed");
    }
    const unsigned char* bytes = buffer.data() + gap;
    scatterFrame(
        [bytes, samples](size_t j, size_t k) {
          const unsigned char* sample = bytes + 2 * (j * samples + k);
          return static_cast<unsigned int>(sample[0]) << 8 | sample[1];  // big-endian
        },
        lines, frames, samples, frame, voxels);
  }
  return volume;
}

UIntImage::Pointer reorderVolumeAxes(UIntImage::Pointer image) {
  const UIntImage::RegionType region = image->GetRequestedRegion();
  const UIntImage::SizeType inSize = region.GetSize();
  const size_t samples = inSize[0];
  const size_t lines = inSize[1];
  const size_t frames = inSize[2];

  const UIntImage::SizeType outSize = {{lines, frames, samples}};
  UIntImage::Pointer reordered = allocateVolume(region.GetIndex(), outSize);

  // The requested region may be part of a larger buffer: step through the
  // buffer with its own row and slice lengths.
  const UIntImage::SizeType buffered = image->GetBufferedRegion().GetSize();
  const size_t rowLength = buffered[0];
  const size_t sliceLength = buffered[0] * buffered[1];
  const unsigned int* first = image->GetBufferPointer() + image->ComputeOffset(region.GetIndex());
  unsigned int* voxels = reordered->GetBufferPointer();
  for (size_t frame = 0; frame < frames; ++frame) {
    const unsigned int* slice = first + frame * sliceLength;
    scatterFrame([slice, rowLength](size_t j, size_t k) { return slice[j * rowLength + k]; }, lines, frames,
                 samples, frame, voxels);
  }
  image = nullptr;
  return reordered;
}
