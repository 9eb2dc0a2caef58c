// Times readBioptigenVolume on a full-size .OCT file (400 A-scans x 400
// B-scans x 1024 samples, about 330 MB) against `cat FILE > /dev/null`, both
// on a warm cache and in the same run. The file is generated here with a
// fixed seed and removed afterwards.
//
//   reader_bench [folder] [lines frames samples] [repetitions]
//
// Prints the best and the median time of each and their ratio (goal: the
// reader takes at most twice as long as cat). A third line times what no
// reader of this result can avoid: obtaining and filling a fresh volume of
// 4-byte voxels (twice the file's size) with the same huge-page advice the
// reader gives; on virtual machines that page in memory lazily this alone
// can cost several times cat's time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "octvolume/bioptigen_reader.h"

namespace {

void putLittleEndian(std::string& bytes, uint16_t value) {
  bytes.push_back(static_cast<char>(value & 0xFF));
  bytes.push_back(static_cast<char>(value >> 8));
}

// A Bioptigen-like file: a header without whitespace in its skipped
// stretches (fields at offsets 18, 39, 59, 80), a data offset of 256, and
// frames of 12-bit random samples with 130-byte gaps.
void writeVolume(const std::string& path, uint16_t lines, uint16_t frames, uint16_t samples) {
  const int16_t dataOffset = 256;
  std::string header(18, 'h');
  putLittleEndian(header, static_cast<uint16_t>(dataOffset));
  header.append(19, 'h');
  putLittleEndian(header, frames);
  header.append(18, 'h');
  putLittleEndian(header, lines);
  header.append(19, 'h');
  putLittleEndian(header, samples);
  header.resize(dataOffset + 160, 'h');

  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::mt19937 random(20261216);
  std::vector<char> frame(static_cast<size_t>(lines) * samples * 2);
  const std::string gap(130, 'g');
  for (uint16_t f = 0; f < frames; ++f) {
    if (f > 0) out.write(gap.data(), static_cast<std::streamsize>(gap.size()));
    for (size_t n = 0; n < frame.size(); n += 2) {
      const uint32_t sample = random() & 0x0FFF;
      frame[n] = static_cast<char>(sample >> 8);
      frame[n + 1] = static_cast<char>(sample & 0xFF);
    }
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  if (!out) {
    std::cerr << "cannot write " << path << std::endl;
    std::exit(1);
  }
}

template <typename Work>
double seconds(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Allocates a volume of `voxels` 4-byte voxels, advises huge pages like the
// reader and fills it: the memory cost of the reader's result alone.
unsigned int freshVolume(size_t voxels) {
  std::vector<unsigned int> volume;
  volume.reserve(voxels);
  constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
  const auto start = reinterpret_cast<uintptr_t>(volume.data());
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + voxels * sizeof(unsigned int)) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  volume.resize(voxels, 1u);
  return volume[voxels / 2];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const auto lines = static_cast<uint16_t>(argc > 4 ? std::atoi(argv[2]) : 400);
  const auto frames = static_cast<uint16_t>(argc > 4 ? std::atoi(argv[3]) : 400);
  const auto samples = static_cast<uint16_t>(argc > 4 ? std::atoi(argv[4]) : 1024);
  const int repetitions = argc > 5 ? std::atoi(argv[5]) : 5;

  const std::string path = folder + "/reader_bench_" + std::to_string(lines) + "x" + std::to_string(frames) + "x" +
                           std::to_string(samples) + ".OCT";
  writeVolume(path, lines, frames, samples);
  const auto bytes = std::filesystem::file_size(path);
  const std::string cat = "cat '" + path + "' > /dev/null";

  // Warm the cache, then alternate the two so that both see the same state.
  if (std::system(cat.c_str()) != 0) return 1;
  std::vector<double> catTimes;
  std::vector<double> readerTimes;
  std::vector<double> freshTimes;
  unsigned long long checksum = 0;
  for (int r = 0; r < repetitions; ++r) {
    catTimes.push_back(seconds([&] {
      if (std::system(cat.c_str()) != 0) std::exit(1);
    }));
    readerTimes.push_back(seconds([&] {
      UIntImage::Pointer volume = readBioptigenVolume(path.c_str());
      checksum += volume->GetPixel({{lines - 1, frames - 1, samples - 1}});
    }));
    freshTimes.push_back(seconds([&] { checksum += freshVolume(size_t(lines) * frames * samples); }));
  }
  std::filesystem::remove(path);

  const double catBest = *std::min_element(catTimes.begin(), catTimes.end());
  const double readerBest = *std::min_element(readerTimes.begin(), readerTimes.end());
  std::printf("volume %u x %u x %u, %.1f MB, %d repetitions (checksum %llu)\n", lines, frames, samples,
              static_cast<double>(bytes) / 1e6, repetitions, checksum);
  std::printf("cat FILE > /dev/null   best %.3f s  median %.3f s\n", catBest, median(catTimes));
  std::printf("readBioptigenVolume    best %.3f s  median %.3f s\n", readerBest, median(readerTimes));
  std::printf("fresh 4-byte volume    best %.3f s  median %.3f s\n",
              *std::min_element(freshTimes.begin(), freshTimes.end()), median(freshTimes));
  std::printf("reader / cat           best %.2f  median %.2f\n", readerBest / catBest,
              median(readerTimes) / median(catTimes));
  return 0;
}
