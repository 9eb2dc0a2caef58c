#include "report/layer_thickness.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace {

// Short names of the layers between two of Strativo's surface types.
std::string shortLayerName(const std::string& upper, const std::string& lower) {
  static const std::map<std::pair<std::string, std::string>, std::string> kNames = {
      {{"ILM", "IPL-INL"}, "NFL-GCL-IPL"}, {{"IPL-INL", "INL-OPL"}, "INL"}, {{"INL-OPL", "OPL-HFL"}, "OPL"},
      {{"OPL-HFL", "BMEIS"}, "ONL"},       {{"BMEIS", "IS/OSJ"}, "IS"},     {{"IS/OSJ", "IB_RPE"}, "OS"},
      {{"IB_RPE", "OB_RPE"}, "RPE"},
  };
  const auto found = kNames.find({upper, lower});
  return found != kNames.end() ? found->second : upper + " to " + lower;
}

// Running mean and variance (Welford), with the range.
struct Accumulator {
  size_t n = 0;
  double mean = 0, m2 = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();

  void add(double v) {
    ++n;
    const double delta = v - mean;
    mean += delta / n;
    m2 += delta * (v - mean);
    min = std::min(min, v);
    max = std::max(max, v);
  }
  ThicknessStats stats() const {
    ThicknessStats s;
    s.columns = n;
    if (n == 0) return s;
    s.mean = mean;
    s.sd = std::sqrt(std::max(0.0, m2 / n));
    s.min = min;
    s.max = max;
    return s;
  }
};

}  // namespace

std::vector<Layer> reportLayers(const LayerDocument& document) {
  std::vector<Layer> layers;
  const int count = static_cast<int>(document.surfaces.size());
  auto bounds = [&](int upper, int lower) {
    return document.surfaces[upper].name + " to " + document.surfaces[lower].name;
  };
  for (int s = 0; s + 1 < count; ++s) {
    layers.push_back(
        {shortLayerName(document.surfaces[s].name, document.surfaces[s + 1].name), s, s + 1, bounds(s, s + 1)});
  }
  layers.push_back({"total", 0, count - 1, bounds(0, count - 1)});
  return layers;
}

std::string fileSafeName(const std::string& name) {
  std::string safe;
  for (const char c : name) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    safe.push_back(keep ? c : '_');
  }
  return safe;
}

std::vector<std::string> mapFileNames(const std::vector<Layer>& layers) {
  constexpr size_t kLongestName = 100;
  std::vector<std::string> bases;
  std::map<std::string, int> uses;
  for (const Layer& layer : layers) {
    bases.push_back(fileSafeName(layer.name).substr(0, kLongestName));
    ++uses[bases.back()];
  }
  std::set<std::string> taken;
  std::vector<std::string> files;
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::string number = "_" + std::to_string(i + 1);
    std::string name = uses[bases[i]] > 1 ? bases[i] + number : bases[i];
    while (taken.count(name) > 0) name += number;  // a numbered name that another layer has as its own
    taken.insert(name);
    files.push_back("map_" + name + ".png");
  }
  return files;
}

std::vector<float> thicknessMap(const LayerDocument& document, const FieldSectors& field, const Layer& layer) {
  std::vector<float> map(static_cast<size_t>(document.width) * document.height,
                         std::numeric_limits<float>::quiet_NaN());
  const double axial = field.voxelSize().z;
  for (int y = 0; y < document.height; ++y) {
    for (int x = 0; x < document.width; ++x) {
      const int upper = document.depth(layer.upperSurface, x, y);
      const int lower = document.depth(layer.lowerSurface, x, y);
      if (!field.isValid(x, y) || upper < 0 || lower < 0) continue;
      map[static_cast<size_t>(y) * document.width + x] = static_cast<float>((lower - upper) * axial);
    }
  }
  return map;
}

std::vector<ThicknessStats> sectorStatistics(const FieldSectors& field, const std::vector<float>& map) {
  // Sector order of reportSectors(): all, rings 0-2, then ring r quadrant q
  // at 1 + kRingCount + 4 r + q.
  std::vector<Accumulator> sums(1 + kRingCount + 4 * kRingCount);
  for (int y = 0; y < field.height(); ++y) {
    for (int x = 0; x < field.width(); ++x) {
      const float v = map[static_cast<size_t>(y) * field.width() + x];
      if (std::isnan(v)) continue;
      sums[0].add(v);
      const int ring = field.ring(x, y);
      if (ring < 0) continue;
      sums[1 + ring].add(v);
      const Quadrant q = field.quadrant(x, y);
      if (q != Quadrant::None) sums[1 + kRingCount + 4 * ring + static_cast<int>(q)].add(v);
    }
  }
  std::vector<ThicknessStats> stats;
  for (const Accumulator& a : sums) stats.push_back(a.stats());
  return stats;
}

std::vector<ProfileBin> thicknessProfile(const FieldSectors& field, const std::vector<float>& map) {
  const int bins = static_cast<int>(std::ceil(field.edgeRadius() / kProfileBinWidth));
  if (bins <= 0) return {};
  std::vector<Accumulator> sums(4 * static_cast<size_t>(bins));
  for (int y = 0; y < field.height(); ++y) {
    for (int x = 0; x < field.width(); ++x) {
      const float v = map[static_cast<size_t>(y) * field.width() + x];
      const double r = field.distance(x, y);
      const Quadrant q = field.quadrant(x, y);
      if (std::isnan(v) || r >= field.edgeRadius() || q == Quadrant::None) continue;
      const int bin = std::min(bins - 1, static_cast<int>(r / kProfileBinWidth));
      sums[static_cast<size_t>(q) * bins + bin].add(v);
    }
  }
  std::vector<ProfileBin> profile;
  for (int q = 0; q < 4; ++q) {
    for (int bin = 0; bin < bins; ++bin) {
      const Accumulator& a = sums[static_cast<size_t>(q) * bins + bin];
      if (a.n == 0) continue;
      const double from = std::max(bin * kProfileBinWidth, field.discRadius());
      const double to = std::min((bin + 1) * kProfileBinWidth, field.edgeRadius());
      profile.push_back({static_cast<Quadrant>(q), from, to, a.n, a.mean});
    }
  }
  return profile;
}
