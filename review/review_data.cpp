#include "review/review_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "octvolume/bioptigen_reader.h"
#include "report/report_run.h"

namespace {

// Voxels looked at to choose the grey window: enough for stable
// percentiles, few enough to sort in a moment on any volume.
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

// The 1st and 99.9th percentile of an even sample of the voxels.
void chooseGreyWindow(const unsigned* samples, size_t count, ReviewVolume* volume) {
  const size_t stride = std::max<size_t>(1, count / kWindowSampleCount);
  std::vector<unsigned> sample;
  sample.reserve(count / stride + 1);
  for (size_t i = 0; i < count; i += stride) sample.push_back(samples[i]);
  auto percentile = [&](double fraction) {
    const auto at = sample.begin() + static_cast<std::ptrdiff_t>(fraction * (sample.size() - 1));
    std::nth_element(sample.begin(), at, sample.end());
    return *at;
  };
  volume->windowLow = percentile(0.01);
  volume->windowHigh = std::max(percentile(0.999), volume->windowLow + 1);
}

unsigned char greyLevel(const ReviewVolume& volume, double sample) {
  const double scale = 255.0 / (volume.windowHigh - volume.windowLow);
  return static_cast<unsigned char>(std::clamp(std::lround((sample - volume.windowLow) * scale), 0L, 255L));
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
  return readVolumeHeader(options, data, error) && checkGrid(options, *data, error);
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
  chooseGreyWindow(volume->image->GetBufferPointer(), static_cast<size_t>(size[0]) * size[1] * size[2], volume);
  return true;
}

bool loadReviewData(const ReviewOptions& options, ReviewData* data, std::string* error) {
  return loadReviewDocument(options, data, error) && loadReviewVolume(options, &data->volume, error);
}

std::string bscanGreyBytes(const ReviewVolume& volume, int bscan) {
  const VolumeSamples& v = volume.samples;
  std::string bytes(static_cast<size_t>(v.width) * v.depth, '\0');
  size_t at = 0;
  for (int z = 0; z < v.depth; ++z) {
    for (int x = 0; x < v.width; ++x) bytes[at++] = static_cast<char>(greyLevel(volume, v.at(x, bscan, z)));
  }
  return bytes;
}

std::string enfaceProjectionBytes(const ReviewVolume& volume) {
  const VolumeSamples& v = volume.samples;
  const size_t columns = static_cast<size_t>(v.width) * v.height;
  std::vector<double> sums(columns, 0.0);
  // Plane by plane, in the order the samples lie in memory.
  for (int z = 0; z < v.depth; ++z) {
    const unsigned* plane = v.samples + columns * z;
    for (size_t c = 0; c < columns; ++c) sums[c] += plane[c];
  }
  std::string bytes(columns, '\0');
  for (size_t c = 0; c < columns; ++c) bytes[c] = static_cast<char>(greyLevel(volume, sums[c] / v.depth));
  return bytes;
}
