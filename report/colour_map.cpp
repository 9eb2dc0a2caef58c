#include "report/colour_map.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr int kEntries = 256;
constexpr double kPi = 3.14159265358979323846;

// Ends of the map in Oklab lightness and hue (degrees).
constexpr double kDarkest = 0.27, kLightest = 0.93;
constexpr double kFirstHue = 300, kLastHue = 100;

struct LinearRgb {
  double r, g, b;
};

// Oklab (lightness, a, b) to linear sRGB.
LinearRgb oklabToLinearRgb(double lightness, double a, double b) {
  const double l = std::pow(lightness + 0.3963377774 * a + 0.2158037573 * b, 3);
  const double m = std::pow(lightness - 0.1055613458 * a - 0.0638541728 * b, 3);
  const double s = std::pow(lightness - 0.0894841775 * a - 1.2914855480 * b, 3);
  return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
          -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
          -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool inGamut(const LinearRgb& c) { return c.r >= 0 && c.r <= 1 && c.g >= 0 && c.g <= 1 && c.b >= 0 && c.b <= 1; }

// Linear sRGB component to an 8-bit sRGB value (the standard transfer curve).
unsigned char encode(double v) {
  v = std::clamp(v, 0.0, 1.0);
  const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<unsigned char>(std::lround(255 * e));
}

// Entry at t: lightness and hue from t, the most chroma up to the wanted
// amount that stays inside the gamut (halving search).
Rgb entryAt(double t) {
  const double lightness = kDarkest + (kLightest - kDarkest) * t;
  const double hue = (kFirstHue + (kLastHue - kFirstHue) * t) * kPi / 180;
  const double wanted = 0.09 + 0.09 * t * t;  // the yellow end carries the most chroma
  auto colour = [&](double chroma) {
    return oklabToLinearRgb(lightness, chroma * std::cos(hue), chroma * std::sin(hue));
  };
  double low = 0, high = wanted;
  if (!inGamut(colour(high))) {
    for (int i = 0; i < 30; ++i) {
      const double mid = 0.5 * (low + high);
      (inGamut(colour(mid)) ? low : high) = mid;
    }
    high = low;
  }
  const LinearRgb c = colour(high);
  return {encode(c.r), encode(c.g), encode(c.b)};
}

std::array<Rgb, kEntries> buildTable() {
  std::array<Rgb, kEntries> table;
  for (int i = 0; i < kEntries; ++i) table[i] = entryAt(static_cast<double>(i) / (kEntries - 1));
  return table;
}

}  // namespace

Rgb colourMapAt(double t) {
  static const std::array<Rgb, kEntries> kTable = buildTable();
  if (std::isnan(t)) t = 0;
  const int i = static_cast<int>(std::lround(std::clamp(t, 0.0, 1.0) * (kEntries - 1)));
  return kTable[i];
}

bool fixedRange(const std::string& layer, DisplayRange* range) {
  static const struct {
    const char* layer;
    DisplayRange range;
  } kRanges[] = {{"NFL-GCL-IPL", {40, 100}}, {"INL", {15, 45}},    {"OPL", {5, 30}},
                 {"ONL", {20, 100}},         {"IS", {5, 25}},      {"OS", {10, 35}},
                 {"RPE", {5, 25}},           {"total", {175, 275}}};
  for (const auto& entry : kRanges) {
    if (layer == entry.layer) {
      *range = entry.range;
      return true;
    }
  }
  return false;
}

namespace {

// The 2nd to 98th percentile of `sorted` (not empty), widened to whole
// multiples of 5 um, at least 5 um wide.
DisplayRange percentileRange(const std::vector<float>& sorted) {
  const double low = std::floor(sorted[sorted.size() * 2 / 100] / 5) * 5;
  const double high = std::ceil(sorted[sorted.size() * 98 / 100] / 5) * 5;
  return {low, std::max(high, low + 5)};
}

}  // namespace

MapRange mapRange(const std::string& layer, const std::vector<float>& map) {
  std::vector<float> values;
  for (const float v : map) {
    if (std::isfinite(v)) values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  MapRange range;
  range.hasFixed = fixedRange(layer, &range.fixed);
  if (!range.hasFixed) {
    range.fitted = !values.empty();
    range.shown = values.empty() ? DisplayRange{0, 10} : percentileRange(values);
    return range;
  }
  range.shown = range.fixed;
  if (values.empty()) return range;
  const double zone = kEndZone * (range.fixed.high - range.fixed.low);
  size_t atEnds = 0;
  for (const float v : values) atEnds += v < range.fixed.low + zone || v > range.fixed.high - zone;
  range.endShare = static_cast<double>(atEnds) / values.size();
  if (values.size() >= kLeastFittedColumns && range.endShare > kMostEndShare) {
    range.fitted = true;
    range.shown = percentileRange(values);
  }
  return range;
}
