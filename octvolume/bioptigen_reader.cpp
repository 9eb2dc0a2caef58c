#include "octvolume/bioptigen_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr std::streamoff kDataOffsetBase = 160;  // frame 0 starts dataOffset + 160 bytes in
constexpr std::streamoff kFrameGap = 130;        // bytes between consecutive frames

bool isHeaderWhitespace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

// Writes frames into the reordered volume (x = line, y = frame,
// z = sample), whose depth rows lie lines * frames voxels apart:
// out(j, frame, k) = sampleAt(j, k). A frame is a transpose: a block of a
// few samples of every line is gathered into a small tile that stays in
// cache, and each tile row then goes out as one contiguous run of `lines`
// voxels, instead of scattering single voxels over widely spaced rows.
class FrameScatter {
public:
  FrameScatter(size_t lines, size_t frames, size_t samples, unsigned int* volume)
      : m_Lines(lines), m_Samples(samples), m_DepthStride(lines * frames), m_Volume(volume), m_Tile(kBlock * lines) {}

  template <typename SampleAt>
  void write(size_t frame, SampleAt sampleAt) {
    unsigned int* frameStart = m_Volume + m_Lines * frame;
    for (size_t k0 = 0; k0 < m_Samples; k0 += kBlock) {
      const size_t block = std::min(kBlock, m_Samples - k0);
      for (size_t j = 0; j < m_Lines; ++j) {
        for (size_t k = 0; k < block; ++k) m_Tile[k * m_Lines + j] = sampleAt(j, k0 + k);
      }
      for (size_t k = 0; k < block; ++k) {
        std::memcpy(frameStart + m_DepthStride * (k0 + k), &m_Tile[k * m_Lines], m_Lines * sizeof(unsigned int));
      }
    }
  }

  // One frame of big-endian 16-bit samples as read from the file, line
  // after line. With SSE2, blocks of 8 lines x 8 samples are byte-swapped
  // and transposed in registers and stored as eight runs of 8 voxels; the
  // lines and samples beyond the last whole block go one by one.
  void writeBigEndian(size_t frame, const unsigned char* bytes) {
    const auto sampleAt = [bytes, this](size_t j, size_t k) {
      const unsigned char* sample = bytes + 2 * (j * m_Samples + k);
      return static_cast<unsigned int>(sample[0]) << 8 | sample[1];
    };
#ifdef __SSE2__
    unsigned int* frameStart = m_Volume + m_Lines * frame;
    const size_t wholeLines = m_Lines / 8 * 8;
    const size_t wholeSamples = m_Samples / 8 * 8;
    for (size_t k0 = 0; k0 < wholeSamples; k0 += 8) {
      for (size_t j0 = 0; j0 < wholeLines; j0 += 8) {
        __m128i block[8];
        for (size_t a = 0; a < 8; ++a) block[a] = loadSwapped(bytes + 2 * ((j0 + a) * m_Samples + k0));
        transpose8x8(block);
        for (size_t a = 0; a < 8; ++a) storeWidened(block[a], frameStart + m_DepthStride * (k0 + a) + j0);
      }
    }
    for (size_t k = 0; k < m_Samples; ++k) {
      unsigned int* row = frameStart + m_DepthStride * k;
      for (size_t j = k < wholeSamples ? wholeLines : 0; j < m_Lines; ++j) row[j] = sampleAt(j, k);
    }
#else
    write(frame, sampleAt);
#endif
  }

private:
#ifdef __SSE2__
  // Eight big-endian samples as eight native 16-bit lanes.
  static __m128i loadSwapped(const unsigned char* samples) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
    return _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));
  }

  // rows[a] lane b becomes rows[b] lane a.
  static void transpose8x8(__m128i rows[8]) {
    const __m128i p0 = _mm_unpacklo_epi16(rows[0], rows[1]), p1 = _mm_unpackhi_epi16(rows[0], rows[1]);
    const __m128i p2 = _mm_unpacklo_epi16(rows[2], rows[3]), p3 = _mm_unpackhi_epi16(rows[2], rows[3]);
    const __m128i p4 = _mm_unpacklo_epi16(rows[4], rows[5]), p5 = _mm_unpackhi_epi16(rows[4], rows[5]);
    const __m128i p6 = _mm_unpacklo_epi16(rows[6], rows[7]), p7 = _mm_unpackhi_epi16(rows[6], rows[7]);
    const __m128i q0 = _mm_unpacklo_epi32(p0, p2), q1 = _mm_unpackhi_epi32(p0, p2);
    const __m128i q2 = _mm_unpacklo_epi32(p1, p3), q3 = _mm_unpackhi_epi32(p1, p3);
    const __m128i q4 = _mm_unpacklo_epi32(p4, p6), q5 = _mm_unpackhi_epi32(p4, p6);
    const __m128i q6 = _mm_unpacklo_epi32(p5, p7), q7 = _mm_unpackhi_epi32(p5, p7);
    rows[0] = _mm_unpacklo_epi64(q0, q4);
    rows[1] = _mm_unpackhi_epi64(q0, q4);
    rows[2] = _mm_unpacklo_epi64(q1, q5);
    rows[3] = _mm_unpackhi_epi64(q1, q5);
    rows[4] = _mm_unpacklo_epi64(q2, q6);
    rows[5] = _mm_unpackhi_epi64(q2, q6);
    rows[6] = _mm_unpacklo_epi64(q3, q7);
    rows[7] = _mm_unpackhi_epi64(q3, q7);
  }

  // Eight 16-bit lanes as eight 32-bit voxels.
  static void storeWidened(__m128i lanes, unsigned int* voxels) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(voxels), _mm_unpacklo_epi16(lanes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(voxels + 4), _mm_unpackhi_epi16(lanes, zero));
  }
#endif

  static constexpr size_t kBlock = 32;  // samples per tile: 64 bytes of every line
  size_t m_Lines;
  size_t m_Samples;
  size_t m_DepthStride;
  unsigned int* m_Volume;
  std::vector<unsigned int> m_Tile;
};

// Runs work(0) ... work(parts - 1) side by side and waits for all. Parts
// that get no thread of their own (the system refuses one) run here, after
// part 0.
template <typename Work>
void inParallel(size_t parts, Work& work) {
  std::vector<std::thread> workers;
  size_t ownThreads = 1;
  try {
    for (; ownThreads < parts; ++ownThreads) workers.emplace_back(work, ownThreads);
  } catch (const std::system_error&) {
  }
  work(0);
  for (size_t part = ownThreads; part < parts; ++part) work(part);
  for (std::thread& w : workers) w.join();
}

constexpr size_t kBytesPerThread = size_t(1) << 20;

// Frame f starts dataStart + f * (frameBytes + gap) bytes into the file.
// A few threads each read their own share of the frames with pread into
// their own buffer and write them into the volume, so that the kernel's
// zeroing of the volume's fresh pages, the copies out of the page cache and
// the transposes run side by side.
void readFrames(const char* path, std::streamoff dataStart, std::streamoff frameBytes, size_t lines, size_t frames,
                size_t samples, unsigned int* volume) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw VolumeReadError(path, std::string("cannot be opened: ") + std::strerror(errno));
  // At most 4 threads: beyond that the copy is bound by memory bandwidth.
  // And one for each kBytesPerThread of samples at most: starting a thread
  // costs more than reading a small volume.
  const size_t sampleBytes = static_cast<size_t>(frameBytes) * frames;
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1,
                                            std::min<size_t>({4, frames, 1 + sampleBytes / kBytesPerThread}));
  std::vector<std::string> failures(threads);
  // First each thread has the kernel zero the fresh pages of its own
  // contiguous share of the volume. The frames of one thread land in every
  // part of the volume, so without this the threads would fault in the same
  // pages and wait for each other.
  auto touch = [&](size_t part) {
    const size_t voxels = lines * frames * samples;
    const size_t pageVoxels = 4096 / sizeof(unsigned int);
    for (size_t at = voxels * part / threads; at < voxels * (part + 1) / threads; at += pageVoxels) volume[at] = 0;
  };
  auto readShare = [&](size_t part) {
    std::vector<unsigned char> buffer(static_cast<size_t>(frameBytes));
    FrameScatter scatter(lines, frames, samples, volume);
    for (size_t frame = frames * part / threads; frame < frames * (part + 1) / threads; ++frame) {
      const off_t at = static_cast<off_t>(dataStart + static_cast<std::streamoff>(frame) * (frameBytes + kFrameGap));
      size_t done = 0;
      while (done < buffer.size()) {
        const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failures[part] = "reading frame " + std::to_string(frame) + " failed" +
                           (got < 0 ? std::string(": ") + std::strerror(errno) : std::string());
          return;
        }
        done += static_cast<size_t>(got);
      }
      scatter.writeBigEndian(frame, buffer.data());
    }
  };
  // An exception must not leave a thread (nor part 0 with the others still
  // running): it becomes that part's failure.
  auto fill = [&](size_t part) {
    try {
      readShare(part);
    } catch (const std::exception& e) {
      failures[part] = e.what();
    }
  };
  inParallel(threads, touch);
  inParallel(threads, fill);
  ::close(fd);
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw VolumeReadError(path, failure);
  }
}

std::string describeHeader(const BioptigenHeader& header) {
  return "frameCount " + std::to_string(header.frameCount) + ", linesPerFrame " + std::to_string(header.linesPerFrame) +
         ", samplesPerLine " + std::to_string(header.samplesPerLine);
}

// Where the samples of a checked header lie in the file.
struct FrameLayout {
  std::streamoff dataStart;   // first byte of frame 0
  std::streamoff frameBytes;  // bytes of one frame, without the gap
  std::streamoff totalBytes;  // the file must hold at least this many
};

FrameLayout frameLayoutOf(const BioptigenHeader& header) {
  const std::streamoff frames = header.frameCount;
  const std::streamoff dataStart = std::max<std::streamoff>(0, header.dataOffset + kDataOffsetBase);
  const std::streamoff frameBytes = static_cast<std::streamoff>(header.linesPerFrame) * header.samplesPerLine * 2;
  return {dataStart, frameBytes, dataStart + frames * frameBytes + (frames - 1) * kFrameGap};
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

BioptigenHeader readCheckedBioptigenHeader(const char* path) {
  // A folder opens for reading like a file but reads nothing, and a pipe
  // would wait for a writer: say what they are instead.
  struct stat info {};
  if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    throw VolumeReadError(path, S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VolumeReadError(path, std::string("cannot be opened: ") + std::strerror(errno));

  const BioptigenHeader header = readBioptigenHeader(in, path);
  if (header.frameCount <= 0 || header.linesPerFrame == 0 || header.samplesPerLine == 0) {
    throw VolumeReadError(path, "the header describes no image (" + describeHeader(header) + ")");
  }

  const std::streamoff expectedBytes = frameLayoutOf(header).totalBytes;
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff fileBytes = in.tellg();
  if (fileBytes < expectedBytes) {
    throw VolumeReadError(path, "the file is shorter than its header promises (" + describeHeader(header) + ": " +
                                    std::to_string(expectedBytes) + " bytes expected, " + std::to_string(fileBytes) +
                                    " found)");
  }
  return header;
}

UIntImage::Pointer readBioptigenVolume(const char* path) {
  const BioptigenHeader header = readCheckedBioptigenHeader(path);
  const size_t frames = static_cast<size_t>(header.frameCount);
  const size_t lines = header.linesPerFrame;
  const size_t samples = header.samplesPerLine;
  const FrameLayout layout = frameLayoutOf(header);

  UIntImage::SizeType size = {{lines, frames, samples}};
  UIntImage::Pointer volume = allocateVolume(UIntImage::IndexType{{0, 0, 0}}, size);

  readFrames(path, layout.dataStart, layout.frameBytes, lines, frames, samples, volume->GetBufferPointer());
  return volume;
}

BioptigenFrames::BioptigenFrames(const char* path) : path_(path), header_(readCheckedBioptigenHeader(path)) {
  const FrameLayout layout = frameLayoutOf(header_);
  dataStart_ = layout.dataStart;
  frameBytes_ = layout.frameBytes;
  in_.open(path, std::ios::binary);
  if (!in_) throw VolumeReadError(path_, std::string("cannot be opened: ") + std::strerror(errno));
}

void BioptigenFrames::read(int frame, uint16_t* samples) {
  in_.seekg(dataStart_ + static_cast<std::streamoff>(frame) * (frameBytes_ + kFrameGap));
  in_.read(reinterpret_cast<char*>(samples), frameBytes_);
  if (!in_) throw VolumeReadError(path_, "frame " + std::to_string(frame) + " cannot be read");
  // The file's samples are big-endian.
  const size_t count = static_cast<size_t>(frameBytes_ / 2);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<uint16_t>((samples[i] >> 8) | (samples[i] << 8));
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
  FrameScatter scatter(lines, frames, samples, reordered->GetBufferPointer());
  for (size_t frame = 0; frame < frames; ++frame) {
    const unsigned int* slice = first + frame * sliceLength;
    scatter.write(frame, [slice, rowLength](size_t j, size_t k) { return slice[j * rowLength + k]; });
  }
  image = nullptr;
  return reordered;
}
