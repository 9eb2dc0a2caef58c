#include "report/colour_map.h"

#include <algorithm>
#include <cmath>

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
