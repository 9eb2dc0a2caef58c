#include "review/review_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "octvolume/bioptigen_reader.h"
#include "report/report_run.h"

namespace {

// The whole of a file, opened read-only.
bool readWholeFile(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  *bytes = content.str();
  return true;
}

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
void chooseGreyWindow(const unsigned* samples, size_t count, ReviewData* data) {
  const size_t stride = std::max<size_t>(1, count / kWindowSampleCount);
  std::vector<unsigned> sample;
  sample.reserve(count / stride + 1);
  for (size_t i = 0; i < count; i += stride) sample.push_back(samples[i]);
  auto percentile = [&](double fraction) {
    const auto at = sample.begin() + static_cast<std::ptrdiff_t>(fraction * (sample.size() - 1));
    std::nth_element(sample.begin(), at, sample.end());
    return *at;
  };
  data->windowLow = percentile(0.01);
  data->windowHigh = std::max(percentile(0.999), data->windowLow + 1);
}

unsigned char greyLevel(const ReviewData& data, double sample) {
  const double scale = 255.0 / (data.windowHigh - data.windowLow);
  return static_cast<unsigned char>(std::clamp(std::lround((sample - data.windowLow) * scale), 0L, 255L));
}

bool readVolume(const ReviewOptions& options, ReviewData* data, std::string* error) {
  UIntImage::Pointer volume;
  try {
    volume = readBioptigenVolume(options.volumePath.c_str());
  } catch (const VolumeReadError& e) {
    *error = e.what();
    return false;
  }
  const auto size = volume->GetLargestPossibleRegion().GetSize();
  data->ascans = static_cast<int>(size[0]);
  data->bscans = static_cast<int>(size[1]);
  data->depth = static_cast<int>(size[2]);
  const size_t count = static_cast<size_t>(size[0]) * size[1] * size[2];
  chooseGreyWindow(volume->GetBufferPointer(), count, data);
  data->volume = volume;
  data->samples = VolumeSamples{volume->GetBufferPointer(), data->ascans, data->bscans, data->depth};
  return true;
}

}  // namespace

bool loadReviewData(const ReviewOptions& options, ReviewData* data, std::string* error) {
  if (!readWholeFile(options.surfacesPath, &data->documentBytes, error)) return false;
  if (!readLayerDocumentBytes(data->documentBytes.data(), data->documentBytes.size(), options.surfacesPath,
                              &data->document, error))
    return false;
  std::string voxelSource;
  if (!chooseVoxelSize(options.surfacesPath, options.voxelSizeGiven ? &options.voxelSize : nullptr, data->document,
                       &data->voxelSize, &voxelSource, error))
    return false;
  data->discRadius = options.discRadius;
  return readVolume(options, data, error) && checkGrid(options, *data, error);
}

std::string bscanGreyBytes(const ReviewData& data, int bscan) {
  std::string bytes(static_cast<size_t>(data.ascans) * data.depth, '\0');
  size_t at = 0;
  for (int z = 0; z < data.depth; ++z) {
    for (int x = 0; x < data.ascans; ++x)
      bytes[at++] = static_cast<char>(greyLevel(data, data.samples.at(x, bscan, z)));
  }
  return bytes;
}

std::string enfaceProjectionBytes(const ReviewData& data) {
  const size_t columns = static_cast<size_t>(data.ascans) * data.bscans;
  std::vector<double> sums(columns, 0.0);
  // Plane by plane, in the order the samples lie in memory.
  for (int z = 0; z < data.depth; ++z) {
    const unsigned* plane = data.samples.samples + columns * z;
    for (size_t c = 0; c < columns; ++c) sums[c] += plane[c];
  }
  std::string bytes(columns, '\0');
  for (size_t c = 0; c < columns; ++c) bytes[c] = static_cast<char>(greyLevel(data, sums[c] / data.depth));
  return bytes;
}
