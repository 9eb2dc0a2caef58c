#include "export/eye_export.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/npy.h"
#include "export/zip_writer.h"
#include "octvolume/bioptigen_reader.h"
#include "report/figures.h"
#include "report/output_file.h"

// The arrays go out as the machine holds them and are declared
// little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .npy arrays are written in little-endian order");

namespace {

using Json = nlohmann::json;

constexpr int kSampleLevels = 65536;

// The grey window: samples from low to high spread over 0 to 255.
struct SampleWindow {
  int low = 0, high = 1;
};

// What the first pass learns: how often each sample value occurs, and the
// mean of every A-scan (B-scan by B-scan) for the localizer.
struct VolumeSurvey {
  std::vector<uint64_t> histogram = std::vector<uint64_t>(kSampleLevels, 0);
  std::vector<double> ascanMeans;
};

struct Grid {
  size_t bscans = 0, ascans = 0, samples = 0;
  size_t frameSize() const { return ascans * samples; }
};

Grid gridOf(const BioptigenHeader& header) {
  return {static_cast<size_t>(header.frameCount), header.linesPerFrame, header.samplesPerLine};
}

void readFrame(BioptigenFrames& frames, int frame, std::vector<uint16_t>* samples) {
  try {
    frames.read(frame, samples->data());
  } catch (const VolumeReadError& e) {
    throw ExportError(e.what());
  }
}

VolumeSurvey surveyVolume(BioptigenFrames& frames, const Grid& grid) {
  VolumeSurvey survey;
  survey.ascanMeans.resize(grid.bscans * grid.ascans);
  std::vector<uint16_t> frame(grid.frameSize());
  for (size_t b = 0; b < grid.bscans; ++b) {
    readFrame(frames, static_cast<int>(b), &frame);
    for (size_t a = 0; a < grid.ascans; ++a) {
      uint64_t sum = 0;
      for (size_t s = 0; s < grid.samples; ++s) {
        const uint16_t value = frame[a * grid.samples + s];
        ++survey.histogram[value];
        sum += value;
      }
      survey.ascanMeans[b * grid.ascans + a] = static_cast<double>(sum) / static_cast<double>(grid.samples);
    }
  }
  return survey;
}

// The smallest value at least `rank` samples (counted from 1) reach.
int valueAtRank(const std::vector<uint64_t>& histogram, uint64_t rank) {
  uint64_t seen = 0;
  for (int value = 0; value < kSampleLevels; ++value) {
    seen += histogram[static_cast<size_t>(value)];
    if (seen >= rank) return value;
  }
  return kSampleLevels - 1;
}

// The 10th and the 99.9th percentile by nearest rank: the dark noise floor
// goes black and only the brightest speckle saturates.
SampleWindow windowOf(const std::vector<uint64_t>& histogram) {
  uint64_t total = 0;
  for (uint64_t count : histogram) total += count;
  const uint64_t lowRank = std::max<uint64_t>(1, (total * 10 + 99) / 100);
  const uint64_t highRank = std::max<uint64_t>(1, (total * 999 + 999) / 1000);
  SampleWindow window;
  window.low = valueAtRank(histogram, lowRank);
  window.high = std::max(window.low + 1, valueAtRank(histogram, highRank));
  return window;
}

// The grey level of every sample value, rounded half up in whole numbers.
std::vector<uint8_t> greyLevels(const SampleWindow& window) {
  std::vector<uint8_t> levels(kSampleLevels);
  const int64_t span = window.high - window.low;
  for (int value = 0; value < kSampleLevels; ++value) {
    const int64_t above = std::max<int64_t>(0, value - window.low);
    levels[static_cast<size_t>(value)] = static_cast<uint8_t>(std::min<int64_t>(255, (above * 255 + span / 2) / span));
  }
  return levels;
}

// The A-scan means stretched from their least to their greatest; row b of
// the image is B-scan b.
std::string localizerNpy(const std::vector<double>& means, const Grid& grid) {
  const auto [least, greatest] = std::minmax_element(means.begin(), means.end());
  const double span = *greatest - *least;
  std::vector<uint8_t> image(means.size(), 0);
  if (span > 0) {
    for (size_t i = 0; i < means.size(); ++i)
      image[i] = static_cast<uint8_t>(std::lround(255.0 * (means[i] - *least) / span));
  }
  return npyArray("|u1", {grid.bscans, grid.ascans}, image.data(), image.size());
}

// eyepy projects the volume en face with its last B-scan in row 0 and maps
// that projection onto the localizer by this matrix. Here B-scan b is row b
// of the localizer, so x stays and row r goes to bscans - 1 - r.
std::string transformNpy(const Grid& grid) {
  const double matrix[9] = {1, 0, 0, 0, -1, static_cast<double>(grid.bscans) - 1, 0, 0, 1};
  return npyArray("<f8", {3, 3}, matrix, sizeof matrix);
}

double millimetres(double micrometres) { return micrometres / 1000; }

// B-scan b runs along localizer row b, from A-scan 0 on the left to the
// last A-scan, in mm from the localizer's top left corner.
Json bscanPositions(const ExportInput& input, const Grid& grid) {
  Json list = Json::array();
  const double across = millimetres(input.voxel.x) * static_cast<double>(grid.ascans - 1);
  for (size_t b = 0; b < grid.bscans; ++b) {
    const double down = millimetres(input.voxel.y) * static_cast<double>(b);
    list.push_back({{"start_pos", {0.0, down}}, {"end_pos", {across, down}}, {"pos_unit", "mm"}});
  }
  return list;
}

Json volumeMeta(const ExportInput& input, const Grid& grid, const SampleWindow& window) {
  return {{"scale_x", millimetres(input.voxel.x)},
          {"scale_y", millimetres(input.voxel.z)},
          {"scale_z", millimetres(input.voxel.y)},
          {"scale_unit", "mm"},
          {"bscan_meta", bscanPositions(input, grid)},
          // The volume holds grey levels to be shown as they are.
          {"intensity_transform", "default"},
          // The .OCT file says nothing of the eye; eyepy's own "unknown".
          {"laterality", "NA"},
          {"sample_window", {window.low, window.high}}};
}

Json localizerMeta(const ExportInput& input) {
  return {{"scale_x", millimetres(input.voxel.x)},
          {"scale_y", millimetres(input.voxel.y)},
          {"scale_unit", "mm"},
          {"laterality", "NA"},
          {"field_size", 0},
          {"scan_focus", 0},
          {"intensity_transform", "default"}};
}

std::string layerHeightsNpy(const LayerDocument& document) {
  const size_t columns = static_cast<size_t>(document.width) * document.height;
  std::vector<float> heights(document.surfaces.size() * columns);
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    for (size_t c = 0; c < columns; ++c) {
      const int depth = document.surfaces[s].depths[c];
      const bool known = depth != kMissingDepth && !document.undefined[c];
      heights[s * columns + c] = known ? static_cast<float>(depth) : std::numeric_limits<float>::quiet_NaN();
    }
  }
  return npyArray("<f4",
                  {document.surfaces.size(), static_cast<size_t>(document.height), static_cast<size_t>(document.width)},
                  heights.data(), heights.size() * sizeof(float));
}

// eyepy finds a layer by its name, so a name that repeats gets its
// position among the surfaces (from 1) added.
std::vector<std::string> uniqueNames(const LayerDocument& document) {
  std::set<std::string> taken;
  for (const DocumentSurface& surface : document.surfaces) taken.insert(surface.name);
  std::vector<std::string> names;
  std::set<std::string> used;
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    std::string name = document.surfaces[s].name;
    if (used.count(name)) {
      name += " (" + std::to_string(s + 1) + ")";
      while (taken.count(name) || used.count(name)) name += "'";
    }
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

// eyepy replaces current_color by its own colour for the name on loading;
// the report's colour stays for readers that keep it.
Json layersMeta(const LayerDocument& document) {
  Json list = Json::array();
  const std::vector<std::string> names = uniqueNames(document);
  for (size_t s = 0; s < names.size(); ++s)
    list.push_back({{"name", names[s]}, {"current_color", surfaceColourHex(static_cast<int>(s)).substr(1)}});
  return list;
}

// The pieces of raw_volume.npy: the .npy header with B-scan 0, then one
// B-scan at a time, each turned from lines of samples into rows of depth
// through `levels`. A failed read leaves its text in `failure` and an empty
// piece, which ends the entry early and so fails the archive.
class VolumePieces {
public:
  VolumePieces(BioptigenFrames& frames, const Grid& grid, const std::vector<uint8_t>& levels, std::string* failure)
      : frames_(frames), grid_(grid), levels_(levels), failure_(failure), frame_(grid.frameSize()) {}

  uint64_t totalSize() const { return header().size() + grid_.bscans * grid_.frameSize(); }

  void next(std::string* piece) {
    piece->clear();
    if (next_ >= grid_.bscans) return;
    try {
      frames_.read(static_cast<int>(next_), frame_.data());
    } catch (const VolumeReadError& e) {
      *failure_ = e.what();
      return;
    }
    if (next_ == 0) *piece = header();
    const size_t start = piece->size();
    piece->resize(start + grid_.frameSize());
    char* rows = piece->data() + start;
    for (size_t a = 0; a < grid_.ascans; ++a) {
      const uint16_t* line = frame_.data() + a * grid_.samples;
      for (size_t s = 0; s < grid_.samples; ++s) rows[s * grid_.ascans + a] = static_cast<char>(levels_[line[s]]);
    }
    ++next_;
  }

private:
  std::string header() const { return npyHeader("|u1", {grid_.bscans, grid_.samples, grid_.ascans}); }

  BioptigenFrames& frames_;
  Grid grid_;
  const std::vector<uint8_t>& levels_;
  std::string* failure_;
  std::vector<uint16_t> frame_;
  size_t next_ = 0;
};

void addVolume(ZipWriter& zip, BioptigenFrames& frames, const Grid& grid, const std::vector<uint8_t>& levels,
               std::string* failure) {
  auto pieces = std::make_shared<VolumePieces>(frames, grid, levels, failure);
  zip.addStreamed("raw_volume.npy", pieces->totalSize(), [pieces](std::string* piece) { pieces->next(piece); });
}

}  // namespace

void writeEye(const ExportInput& input, const std::string& outPath) {
  std::unique_ptr<BioptigenFrames> frames;
  try {
    frames = std::make_unique<BioptigenFrames>(input.volumePath.c_str());
  } catch (const VolumeReadError& e) {
    throw ExportError(e.what());
  }
  const Grid grid = gridOf(frames->header());
  const VolumeSurvey survey = surveyVolume(*frames, grid);
  const SampleWindow window = windowOf(survey.histogram);
  const std::vector<uint8_t> levels = greyLevels(window);

  OutputFile file(outPath);
  ZipWriter zip(file);
  std::string readFailure;
  addVolume(zip, *frames, grid, levels, &readFailure);
  zip.add("meta.json", volumeMeta(input, grid, window).dump());
  zip.add("annotations/layers/layer_heights.npy", layerHeightsNpy(input.document));
  zip.add("annotations/layers/meta.json", layersMeta(input.document).dump());
  zip.add("localizer/localizer.npy", localizerNpy(survey.ascanMeans, grid));
  zip.add("localizer/meta.json", localizerMeta(input).dump());
  zip.add("localizer/transform_params.npy", transformNpy(grid));
  try {
    zip.close();
  } catch (const ExportError&) {
    if (!readFailure.empty()) throw ExportError(readFailure);
    throw;
  }
  file.commit();
}
