#include "review/review_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "octvolume/bioptigen_reader.h"
#include "report/report_run.h"

namespace {

// B-scans, spread evenly through the volume, whose samples choose the grey
// window; and voxels of them looked at: enough for stable percentiles, few
// enough to read and sort in a moment before the page is served.
constexpr int kWindowFrames = 32;
constexpr size_t kWindowSampleCount = size_t{1} << 20;

bool checkGrid(const ReviewOptions& options, const ReviewData& data, std::string* error) {
  const LayerDocument& d = data.document;
  if (d.width != data.ascans || d.height != data.bscans) {
    *error = options.surfacesPath + ": the document's grid (" + std::to_string(d.width) + " x " +
             std::to_string(d.height) + ") is not the volume's (" + std::to_string(data.ascans) + " x " +
             std::to_string(data.bscans) + " A-scans x B-scans)";
    return false;
  }
  const DepthPlace bad = firstImpossibleDepth(d, data.depth);
  if (bad.surface >= 0) {
    *error = options.surfacesPath + ": surface " + onOneLine(d.surfaces[bad.surface].name) + " has depth " +
             std::to_string(bad.depth) + " at B-scan " + std::to_string(bad.bscan) + ", A-scan " +
             std::to_string(bad.ascan) + ", outside the volume's " + std::to_string(data.depth) + " samples";
    return false;
  }
  return true;
}

// The 1st and 99.9th percentile of an even sample of the voxels of
// kWindowFrames B-scans, read from the file one at a time.
GreyWindow chooseGreyWindow(const ReviewOptions& options, const ReviewData& data) {
  BioptigenFrames frames(options.volumePath.c_str());
  const int count = std::min(kWindowFrames, data.bscans);
  const size_t frameSize = static_cast<size_t>(data.ascans) * data.depth;
  const size_t stride = std::max<size_t>(1, frameSize * count / kWindowSampleCount);
  std::vector<uint16_t> frame(frameSize);
  std::vector<unsigned> sample;
  for (int k = 0; k < count; ++k) {
    frames.read(static_cast<int>((2 * k + 1) * static_cast<long>(data.bscans) / (2 * count)), frame.data());
    for (size_t i = k % stride; i < frameSize; i += stride) sample.push_back(frame[i]);
  }
  auto percentile = [&](double fraction) {
    const auto at = sample.begin() + static_cast<std::ptrdiff_t>(fraction * (sample.size() - 1));
    std::nth_element(sample.begin(), at, sample.end());
    return *at;
  };
  GreyWindow window;
  window.low = percentile(0.01);
  window.high = std::max(percentile(0.999), window.low + 1);
  return window;
}

unsigned char greyLevel(const GreyWindow& window, double sample) {
  const double scale = 255.0 / (window.high - window.low);
  return static_cast<unsigned char>(std::clamp(std::lround((sample - window.low) * scale), 0L, 255L));
}

bool readVolumeHeader(const ReviewOptions& options, ReviewData* data, std::string* error) {
  try {
    const BioptigenHeader header = readCheckedBioptigenHeader(options.volumePath.c_str());
    data->ascans = header.linesPerFrame;
    data->bscans = header.frameCount;
    data->depth = header.samplesPerLine;
  } catch (const VolumeReadError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

}  // namespace

bool loadReviewDocument(const ReviewOptions& options, ReviewData* data, std::string* error) {
  if (!readLayerDocumentKeepingBytes(options.surfacesPath, &data->document, &data->documentBytes, error)) return false;
  std::string voxelSource;
  if (!chooseVoxelSize(options.surfacesPath, options.voxelSizeGiven ? &options.voxelSize : nullptr, data->document,
                       &data->voxelSize, &voxelSource, error))
    return false;
  data->discRadius = options.discRadius;
  if (!readVolumeHeader(options, data, error) || !checkGrid(options, *data, error)) return false;
  try {
    data->window = chooseGreyWindow(options, *data);
  } catch (const VolumeReadError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

bool loadReviewVolume(const ReviewOptions& options, ReviewVolume* volume, std::string* error) {
  try {
    volume->image = readBioptigenVolume(options.volumePath.c_str());
  } catch (const VolumeReadError& e) {
    *error = e.what();
    return false;
  }
  const auto size = volume->image->GetLargestPossibleRegion().GetSize();
  volume->samples = VolumeSamples{volume->image->GetBufferPointer(), static_cast<int>(size[0]),
                                  static_cast<int>(size[1]), static_cast<int>(size[2])};
  return true;
}

bool loadReviewData(const ReviewOptions& options, ReviewData* data, std::string* error) {
  return loadReviewDocument(options, data, error) && loadReviewVolume(options, &data->volume, error);
}

std::string bscanGreyBytes(const ReviewVolume& volume, const GreyWindow& window, int bscan) {
  const VolumeSamples& v = volume.samples;
  std::string bytes(static_cast<size_t>(v.width) * v.depth, '\0');
  size_t at = 0;
  for (int z = 0; z < v.depth; ++z) {
    for (int x = 0; x < v.width; ++x) bytes[at++] = static_cast<char>(greyLevel(window, v.at(x, bscan, z)));
  }
  return bytes;
}

std::string bscanGreyBytesFromFile(const std::string& volumePath, const GreyWindow& window, int bscan) {
  BioptigenFrames frames(volumePath.c_str());
  const int ascans = frames.header().linesPerFrame, depth = frames.header().samplesPerLine;
  std::vector<uint16_t> frame(static_cast<size_t>(ascans) * depth);
  frames.read(bscan, frame.data());
  // The file holds a B-scan A-scan by A-scan; the picture goes row by row.
  std::string bytes(frame.size(), '\0');
  for (int x = 0; x < ascans; ++x) {
    for (int z = 0; z < depth; ++z)
      bytes[static_cast<size_t>(z) * ascans + x] =
          static_cast<char>(greyLevel(window, frame[static_cast<size_t>(x) * depth + z]));
  }
  return bytes;
}

std::string enfaceProjectionBytes(const ReviewVolume& volume, const GreyWindow& window) {
  const VolumeSamples& v = volume.samples;
  const size_t columns = static_cast<size_t>(v.width) * v.height;
  std::vector<double> sums(columns, 0.0);
  // Plane by plane, in the order the samples lie in memory.
  for (int z = 0; z < v.depth; ++z) {
    const unsigned* plane = v.samples + columns * z;
    for (size_t c = 0; c < columns; ++c) sums[c] += plane[c];
  }
  std::string bytes(columns, '\0');
  for (size_t c = 0; c < columns; ++c) bytes[c] = static_cast<char>(greyLevel(window, sums[c] / v.depth));
  return bytes;
}
