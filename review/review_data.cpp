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

void makeGreyVolume(const unsigned* samples, size_t count, ReviewData* data) {
  const double low = data->windowLow, scale = 255.0 / (data->windowHigh - data->windowLow);
  data->grey.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const double level = std::lround((samples[i] - low) * scale);
    data->grey[i] = static_cast<unsigned char>(std::clamp(level, 0.0, 255.0));
  }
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
  makeGreyVolume(volume->GetBufferPointer(), count, data);
  return true;
}

// A JSON number: whole numbers without a point, others to 6 digits.
std::string jsonNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// A JSON string of `text`: quotes, backslashes and control characters
// escaped.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string depthsJson(const LayerDocument& document, int surface, int bscan) {
  std::string out = "[";
  for (int x = 0; x < document.width; ++x) {
    const int z = document.depth(surface, x, bscan);
    if (x > 0) out += ',';
    out += z == kMissingDepth || document.isUndefined(x, bscan) ? "null" : std::to_string(z);
  }
  return out + "]";
}

}  // namespace

bool loadReviewData(const ReviewOptions& options, ReviewData* data, std::string* error) {
  if (!readLayerDocument(options.surfacesPath, &data->document, error)) return false;
  std::string voxelSource;
  if (!chooseVoxelSize(options.surfacesPath, options.voxelSizeGiven ? &options.voxelSize : nullptr, data->document,
                       &data->voxelSize, &voxelSource, error))
    return false;
  data->discRadius = options.discRadius;
  return readVolume(options, data, error) && checkGrid(options, *data, error);
}

std::string bscanGreyBytes(const ReviewData& data, int bscan) {
  std::string bytes(static_cast<size_t>(data.ascans) * data.depth, '\0');
  for (int z = 0; z < data.depth; ++z) {
    const unsigned char* row =
        data.grey.data() + static_cast<size_t>(data.ascans) * (bscan + static_cast<size_t>(data.bscans) * z);
    std::copy(row, row + data.ascans, bytes.begin() + static_cast<std::ptrdiff_t>(z) * data.ascans);
  }
  return bytes;
}

std::string infoJson(const ReviewData& data) {
  std::string names;
  for (const DocumentSurface& surface : data.document.surfaces) {
    names += (names.empty() ? "" : ",") + jsonString(surface.name);
  }
  const VoxelSize& v = data.voxelSize;
  return "{\"ascans\":" + std::to_string(data.ascans) + ",\"bscans\":" + std::to_string(data.bscans) +
         ",\"depth\":" + std::to_string(data.depth) + ",\"voxelSizeUm\":{\"x\":" + jsonNumber(v.x) +
         ",\"y\":" + jsonNumber(v.y) + ",\"z\":" + jsonNumber(v.z) +
         "},\"discRadiusUm\":" + jsonNumber(data.discRadius) +
         ",\"version\":" + std::to_string(data.document.formVersion) + ",\"surfaces\":[" + names + "]}";
}

std::string surfacesJson(const ReviewData& data, int bscan) {
  std::string out = "{\"bscan\":" + std::to_string(bscan) + ",\"surfaces\":[";
  for (size_t s = 0; s < data.document.surfaces.size(); ++s) {
    if (s > 0) out += ',';
    out += "{\"name\":" + jsonString(data.document.surfaces[s].name) +
           ",\"depths\":" + depthsJson(data.document, static_cast<int>(s), bscan) + "}";
  }
  return out + "]}";
}
