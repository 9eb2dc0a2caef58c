#include "tools/synthetic_volume.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tools/field_geometry.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Design units. Depths are designed in voxels of 1.53 micrometres for a
// volume of at least kDesignDepth samples; shallower volumes scale them.
constexpr double kAxialMicrons = 1.53;
constexpr double kFieldMicrons = 1400;  // the square field, edge to edge
constexpr int kDesignDepth = 512;
// A flat retina (SynthOptions::flat) keeps a quarter of the relief and fits
// at full scale in this many samples.
constexpr int kFlatDesignDepth = 320;
constexpr double kFlatRelief = 0.25;

int designDepth(const SynthOptions& o) { return o.flat ? kFlatDesignDepth : kDesignDepth; }

double microns(double um) { return um / kAxialMicrons; }

// The thinnest layer between two truth surfaces (the ellipsoid zone and the
// pigment epithelium at their thinnest, about 10 micrometres) must keep this
// many voxels, or neighbouring truth surfaces could round onto each other.
constexpr double kThinnestLayerMicrons = 10.2;
constexpr double kThinnestLayerVoxels = 1.25;

constexpr int kMinAscans = 16;     // the nerve head and vessels need a few A-scans
constexpr int kMaxBscans = 32767;  // frameCount is a signed 16-bit field
constexpr int kMaxUnsigned16 = 65535;
constexpr double kMaxSamplesPerBScan = 16.0 * 1024 * 1024;  // working memory of one B-scan
constexpr double kMaxColumns = 16.0 * 1024 * 1024;          // anatomy and truth in memory
constexpr double kMaxFileBytes = 8.0 * 1024 * 1024 * 1024;

// Each layer varies around its mean by these fractions (SmoothField's
// values lie in [-1, 1]).
constexpr double kOsVariation = 0.22, kRpeVariation = 0.15, kChoroidVariation = 0.18;
// Near the nerve head the outer nuclear layer gives up to this fraction.
constexpr double kOnlDipFraction = 0.3;

double onlVariationOf(AppearancePreset preset);
double onlMicronsOf(const SynthOptions& o);

// The thinnest layer these options draw, micrometres.
double thinnestLayerMicrons(const SynthOptions& o) {
  const double onl = onlMicronsOf(o) * (1 - onlVariationOf(o.preset)) * (1 - kOnlDipFraction);
  return std::min({kThinnestLayerMicrons, o.osMicrons * (1 - kOsVariation), o.rpeMicrons * (1 - kRpeVariation), onl});
}

int minimumDepth(const SynthOptions& o) {
  const double scale = kThinnestLayerVoxels / microns(thinnestLayerMicrons(o));
  return static_cast<int>(std::ceil(scale * designDepth(o)));
}

// ---------------------------------------------------------------------------
// Random numbers. Our own generators, so that a seed gives the same bytes
// with every standard library.
uint64_t splitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, and good enough for noise.
class Random {
public:
  Random(uint64_t seed, uint64_t stream) {
    uint64_t state = seed * 0xD1342543DE82EF95ULL + stream * 0x9E3779B97F4A7C15ULL + 1;
    for (uint64_t& word : m_State) word = splitMix64(state);
  }
  uint64_t next() {
    const uint64_t result = rotl(m_State[1] * 5, 7) * 9;
    const uint64_t t = m_State[1] << 17;
    m_State[2] ^= m_State[0];
    m_State[3] ^= m_State[1];
    m_State[1] ^= m_State[2];
    m_State[0] ^= m_State[3];
    m_State[2] ^= t;
    m_State[3] = rotl(m_State[3], 45);
    return result;
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }

private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> m_State;
};

// Standard normal values at the 65536 equally likely quantiles: one random
// 64-bit word gives four normal samples by table look-up, which keeps the
// speckle of a full-size volume within a few seconds. The tails stop at
// about 4.3 sigma, far beyond anything visible.
class NormalTable {
public:
  NormalTable() : m_Values(65536) {
    for (int i = 0; i < 32768; ++i) {
      const double p = (i + 0.5) / 65536.0;  // lower half; the upper half mirrors it
      const double value = inverseNormal(p);
      m_Values[i] = static_cast<float>(value);
      m_Values[65535 - i] = static_cast<float>(-value);
    }
  }
  const float* values() const { return m_Values.data(); }

private:
  // Bisection on the normal distribution function: slow but exact to double
  // precision and the same on every machine with IEEE arithmetic.
  static double inverseNormal(double p) {
    double low = -10, high = 0;
    for (int i = 0; i < 60; ++i) {
      const double mid = 0.5 * (low + high);
      if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p)
        low = mid;
      else
        high = mid;
    }
    return 0.5 * (low + high);
  }
  std::vector<float> m_Values;
};

const NormalTable& normalTable() {
  static const NormalTable table;
  return table;
}

// A smooth random field over the normalised field [-1, 1]^2 with values in
// [-1, 1]: three long waves of random direction and phase.
class SmoothField {
public:
  explicit SmoothField(Random& random) {
    double total = 0;
    for (Wave& wave : m_Waves) {
      const double angle = random.uniform(0, 2 * kPi);
      const double frequency = random.uniform(0.8, 2.6);
      wave.kx = frequency * std::cos(angle);
      wave.ky = frequency * std::sin(angle);
      wave.phase = random.uniform(0, 2 * kPi);
      wave.amplitude = random.uniform(0.5, 1.0);
      total += wave.amplitude;
    }
    for (Wave& wave : m_Waves) wave.amplitude /= total;
  }
  double operator()(double u, double v) const {
    double sum = 0;
    for (const Wave& wave : m_Waves) sum += wave.amplitude * std::cos(wave.kx * u + wave.ky * v + wave.phase);
    return sum;
  }

private:
  struct Wave {
    double kx, ky, phase, amplitude;
  };
  std::array<Wave, 3> m_Waves;
};

// 1 up to `start`, 0 from `end` on, a cosine step between.
double cosineStep(double r, double start, double end) {
  if (r <= start) return 1;
  if (r >= end) return 0;
  return 0.5 * (1 + std::cos(kPi * (r - start) / (end - start)));
}

double wrapAngle(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a <= -kPi) a += 2 * kPi;
  return a;
}

// A blood vessel running outwards from `startRadius` (0: from the nerve
// head), slightly winding, in the nerve fibre layer.
struct Vessel {
  double angle;
  double halfWidth;  // normalised en-face units at the nerve head
  double startRadius;
  double windAmplitude, windFrequency, windPhase;
};

std::vector<Vessel> makeVessels(Random& random) {
  std::vector<Vessel> vessels;
  const int trunks = 5 + static_cast<int>(random.next() % 2);
  const double first = random.uniform(0, 2 * kPi);
  for (int i = 0; i < trunks; ++i) {
    Vessel v;
    v.angle = first + 2 * kPi * i / trunks + random.uniform(-0.3, 0.3);
    v.halfWidth = (i % 2 == 0) ? random.uniform(0.032, 0.042) : random.uniform(0.024, 0.032);
    v.startRadius = 0;
    v.windAmplitude = random.uniform(0.03, 0.09);
    v.windFrequency = random.uniform(2, 5);
    v.windPhase = random.uniform(0, 2 * kPi);
    vessels.push_back(v);
  }
  for (int i = 0; i < 4; ++i) {
    Vessel v;
    v.angle = random.uniform(0, 2 * kPi);
    v.halfWidth = random.uniform(0.010, 0.016);
    v.startRadius = random.uniform(0.35, 0.7);
    v.windAmplitude = random.uniform(0.05, 0.12);
    v.windFrequency = random.uniform(2, 6);
    v.windPhase = random.uniform(0, 2 * kPi);
    vessels.push_back(v);
  }
  return vessels;
}

// How much of the thickest vessel column (x, y) crosses, 0 to 1 (the height
// of a circular cross-section), and that vessel's half width there.
void vesselCrossing(const std::vector<Vessel>& vessels, double rho, double theta, double* crossing, double* halfWidth) {
  *crossing = 0;
  *halfWidth = 0;
  for (const Vessel& v : vessels) {
    if (rho < v.startRadius) continue;
    const double course = v.angle + v.windAmplitude * std::sin(v.windFrequency * rho + v.windPhase);
    const double off = std::fabs(wrapAngle(theta - course));
    if (off > 0.5 * kPi) continue;
    double width = v.halfWidth * (1 - 0.3 * std::min(rho, 1.5) / 1.5);
    if (v.startRadius > 0) width *= 1 - cosineStep(rho - v.startRadius, 0, 0.08);  // branches grow in
    const double distance = rho * std::sin(off);
    if (width <= 0 || distance >= width) continue;
    const double c = std::sqrt(1 - (distance / width) * (distance / width));
    if (c > *crossing) {
      *crossing = c;
      *halfWidth = width;
    }
  }
}

// ---------------------------------------------------------------------------
// Appearance. Reflectivities are mean intensities relative to the noise
// floor (mean 1) of a normal scan.
struct Appearance {
  double signalGain;  // all tissue signals
  int looks;          // speckle patterns averaged per voxel (1 is the grainiest)
  double onlMicrons;  // nominal outer nuclear layer thickness
  double onlVariation;
};

Appearance appearanceOf(AppearancePreset preset) {
  switch (preset) {
    case AppearancePreset::Noisy:
      return {std::pow(10.0, -0.8), 1, 60, 0.075};
    case AppearancePreset::ThinOnl:
      return {1.0, 2, 20, 0.25};
    case AppearancePreset::Normal:
      break;
  }
  return {1.0, 2, 60, 0.075};
}

double onlVariationOf(AppearancePreset preset) { return appearanceOf(preset).onlVariation; }
double onlMicronsOf(const SynthOptions& o) {
  return o.onlMicrons > 0 ? o.onlMicrons : appearanceOf(o.preset).onlMicrons;
}

constexpr float kVitreous = 0.12f;
constexpr float kNerveFibres = 1500, kGanglionCells = 520;
constexpr std::array<float, 5> kInnerPlexiformStrata = {200, 95, 210, 100, 170};
constexpr float kInnerNuclear = 14, kOuterPlexiform = 240, kOuterNuclear = 7;
constexpr float kLimitingMembrane = 110, kMyoid = 10;
constexpr float kEllipsoid = 600, kOuterSegments = 38, kPigmentEpithelium = 1200, kChoroid = 170, kChoroidGap = 60;
constexpr float kVesselWall = 650, kVesselLumen = 25;
constexpr float kNerveHeadTissue = 150;
constexpr double kTissueFading = 450;  // design voxels over which the tissue takes a factor e

// The 16-bit compression: value = kLogOffset + kLogGain * log10(I + kLogFloor)
// with I the intensity over the noise floor. The noise floor's median maps
// to a third of the range; the brightest speckle of the brightest layer stays
// near 59000, so nothing bright is clipped.
constexpr float kLogGain = 9000;
constexpr float kLogFloor = 0.03f;
const float kLogOffset = static_cast<float>(65535.0 / 3 - kLogGain * std::log10(std::log(2.0) + kLogFloor));

// The axial blur reaches this many voxels either way.
constexpr int kBlurReach = 3;
// Layers whose compressed levels differ by less than this (in decades of
// intensity) show no edge worth placing by the image.
constexpr double kLeastEdgeDecades = 0.02;

// Adds reflectivity `r` over the depth range [a, b) to the voxels it
// overlaps, weighted by the overlap: partial voxels at the edges.
void addSegment(float* profile, int depth, double a, double b, float r) {
  a = std::max(a, 0.0);
  b = std::min(b, static_cast<double>(depth));
  if (b <= a) return;
  const int first = static_cast<int>(std::floor(a));
  const int last = std::min(depth - 1, static_cast<int>(std::ceil(b)) - 1);
  if (first == last) {
    profile[first] += static_cast<float>(r * (b - a));
    return;
  }
  profile[first] += static_cast<float>(r * (first + 1 - a));
  for (int z = first + 1; z < last; ++z) profile[z] += r;
  profile[last] += static_cast<float>(r * (b - last));
}

// Fraction of voxel z that lies at or below depth c.
double fractionBelow(int z, double c) { return std::clamp(z + 1 - c, 0.0, 1.0); }

// Adds tissue below depth `start` whose reflectivity falls from `r` by a
// factor e every `length` voxels.
void addFadingTissue(float* profile, int depth, double start, float r, double length) {
  const int first = std::max(0, static_cast<int>(std::floor(start)));
  if (first >= depth) return;
  const double step = std::exp(-1 / length);
  double value = r * std::exp(-(first + 0.5 - start) / length);
  profile[first] += static_cast<float>(fractionBelow(first, start) * value);
  for (int z = first + 1; z < depth && value > 1e-3; ++z) {
    value *= step;
    profile[z] += static_cast<float>(value);
  }
}

// [1 2 1] / 4 along depth, edges repeated: the axial grain of the speckle.
void smoothAlongDepth(float* line, int depth, std::vector<float>& scratch) {
  scratch.assign(line, line + depth);
  for (int z = 0; z < depth; ++z) {
    const float up = scratch[std::max(z - 1, 0)];
    const float down = scratch[std::min(z + 1, depth - 1)];
    line[z] = 0.25f * up + 0.5f * scratch[z] + 0.25f * down;
  }
}

// [1 2 1] / 4 across neighbouring A-scans, edges repeated.
void smoothAcrossLines(float* field, int lines, int depth, std::vector<float>& previous) {
  previous.assign(field, field + depth);  // line x - 1 before smoothing
  for (int x = 0; x < lines; ++x) {
    float* line = field + static_cast<size_t>(x) * depth;
    const float* next = field + static_cast<size_t>(std::min(x + 1, lines - 1)) * depth;
    for (int z = 0; z < depth; ++z) {
      const float original = line[z];
      line[z] = 0.25f * previous[z] + 0.5f * original + 0.25f * next[z];
      previous[z] = original;
    }
  }
}

// log10 of a positive normal float to about 1e-6, several times faster than
// the library's: the compression takes one per sample.
float fastLog10(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
  bits = (bits & 0x7FFFFFu) | 0x3F800000u;
  float m;  // x = m * 2^exponent, 1 <= m < 2
  std::memcpy(&m, &bits, sizeof m);
  // ln m = 2 atanh(t) with t = (m - 1) / (m + 1) <= 1/3: five odd terms.
  const float t = (m - 1) / (m + 1), t2 = t * t;
  const float ln = 2 * t * (1 + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7 + t2 * (1.0f / 9)))));
  return 0.30102999566f * exponent + 0.43429448190f * ln;
}

void fillNormal(float* values, size_t count, Random& random) {
  const float* table = normalTable().values();
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint64_t r = random.next();
    values[i] = table[r & 0xFFFF];
    values[i + 1] = table[(r >> 16) & 0xFFFF];
    values[i + 2] = table[(r >> 32) & 0xFFFF];
    values[i + 3] = table[r >> 48];
  }
  for (; i < count; ++i) values[i] = table[random.next() & 0xFFFF];
}

void appendStretch(std::string& header, const std::string& text, size_t count, const std::string& whitespace,
                   size_t whitespaceAt) {
  std::string stretch = text;
  stretch.resize(count, '.');
  if (!whitespace.empty()) stretch.insert(whitespaceAt, whitespace);
  header += stretch;
}

void appendLittleEndian16(std::string& header, uint16_t value) {
  header += static_cast<char>(value & 0xFF);
  header += static_cast<char>(value >> 8);
}

}  // namespace

// ---------------------------------------------------------------------------

bool parseAppearancePreset(const std::string& text, AppearancePreset* preset) {
  if (text == "normal")
    *preset = AppearancePreset::Normal;
  else if (text == "noisy")
    *preset = AppearancePreset::Noisy;
  else if (text == "thin-onl")
    *preset = AppearancePreset::ThinOnl;
  else
    return false;
  return true;
}

const char* appearancePresetName(AppearancePreset preset) {
  switch (preset) {
    case AppearancePreset::Noisy:
      return "noisy";
    case AppearancePreset::ThinOnl:
      return "thin-onl";
    case AppearancePreset::Normal:
      break;
  }
  return "normal";
}

bool parseTruthPlacement(const std::string& text, TruthPlacement* placement) {
  if (text == "imaged")
    *placement = TruthPlacement::ImagedEdge;
  else if (text == "anatomy")
    *placement = TruthPlacement::Anatomy;
  else
    return false;
  return true;
}

std::string outerRetinaRefusal(const SynthOptions& o) {
  const std::pair<const char*, double> thicknesses[] = {
      {"outer segments", o.osMicrons}, {"pigment epithelium", o.rpeMicrons}, {"choroid", o.choroidMicrons}};
  for (const auto& [layer, microns] : thicknesses) {
    if (!(microns >= 4 && microns <= 200)) {
      return std::string("a thickness of ") + std::to_string(microns) + " um for the " + layer +
             " refused: from 4 to 200 um";
    }
  }
  if (o.onlMicrons != 0 && !(o.onlMicrons >= 4 && o.onlMicrons <= 200)) {
    return "a thickness of " + std::to_string(o.onlMicrons) +
           " um for the outer nuclear layer refused: from 4 to 200 um, or 0 for the preset's";
  }
  if (!(o.ellipsoidGain >= 0.05 && o.ellipsoidGain <= 4)) {
    return "an ellipsoid gain of " + std::to_string(o.ellipsoidGain) + " refused: from 0.05 to 4";
  }
  const std::pair<const char*, double> gains[] = {{"pigment epithelium", o.rpeGain}, {"choroid", o.choroidGain}};
  for (const auto& [layer, gain] : gains) {
    if (!(gain >= 0.05 && gain <= 10)) {
      return std::string("a gain of ") + std::to_string(gain) + " for the " + layer + " refused: from 0.05 to 10";
    }
  }
  if (o.choroidGapMicrons != 0 && !(o.choroidGapMicrons >= 1 && o.choroidGapMicrons <= 20)) {
    return "a choroid gap of " + std::to_string(o.choroidGapMicrons) + " um refused: 0 or from 1 to 20 um";
  }
  if (!(o.innerScale >= 0.5 && o.innerScale <= 1.5)) {
    return "an inner-retina scale of " + std::to_string(o.innerScale) + " refused: from 0.5 to 1.5";
  }
  return std::string();
}

std::string sizeRefusal(const SynthOptions& o) {
  const std::string size =
      std::to_string(o.ascans) + " x " + std::to_string(o.bscans) + " x " + std::to_string(o.depth);
  if (o.ascans < kMinAscans) {
    return "size " + size + " refused: at least " + std::to_string(kMinAscans) +
           " A-scans per B-scan are needed to draw the nerve head and the vessels";
  }
  if (o.bscans < 1) return "size " + size + " refused: at least one B-scan is needed";
  if (o.depth < minimumDepth(o)) {
    return "size " + size + " refused: at least " + std::to_string(minimumDepth(o)) +
           " samples per A-scan are needed to keep every retinal layer over a voxel thick";
  }
  if (o.ascans > kMaxUnsigned16 || o.depth > kMaxUnsigned16 || o.bscans > kMaxBscans) {
    return "size " + size + " refused: the file's header holds at most 65535 A-scans, 32767 B-scans and 65535 samples";
  }
  const double samplesPerBScan = static_cast<double>(o.ascans) * o.depth;
  const double columns = static_cast<double>(o.ascans) * o.bscans;
  if (samplesPerBScan > kMaxSamplesPerBScan || columns > kMaxColumns ||
      2 * samplesPerBScan * o.bscans > kMaxFileBytes) {
    return "size " + size +
           " refused: larger than the generator makes (at most 16 Mi samples per B-scan, "
           "16 Mi A-scans and an 8 GiB file)";
  }
  return std::string();
}

SyntheticRetina::SyntheticRetina(const SynthOptions& options) : m_Options(options) {
  for (const std::string& refusal : {outerRetinaRefusal(options), sizeRefusal(options)}) {
    if (!refusal.empty()) throw std::invalid_argument(refusal);
  }
  m_DepthScale = std::min(1.0, static_cast<double>(options.depth) / designDepth(options));
  // The signal falls slowly with depth: the spectrometer's sensitivity
  // roll-off over the whole A-scan, and the light the tissue takes.
  m_RollOff.resize(options.depth);
  m_RollOffInTissue.resize(options.depth);
  for (int z = 0; z < options.depth; ++z) {
    m_RollOff[z] = static_cast<float>(std::exp(-0.9 * z / options.depth));
    m_RollOffInTissue[z] = static_cast<float>(m_RollOff[z] * std::exp(-z / (kTissueFading * m_DepthScale)));
  }
  buildAnatomy();
  buildTruth();
}

void SyntheticRetina::buildAnatomy() {
  const int A = m_Options.ascans, B = m_Options.bscans;
  const Appearance look = appearanceOf(m_Options.preset);
  Random random(m_Options.seed, 0x5EED0A4A70A1ULL);  // the anatomy's own stream

  // The ILM's shape: a tilted bowl (deepest near the centre, as the scans
  // show the back of the eye) with a gentle undulation, scaled so that
  // its depth varies by 80 to 120 design voxels over the grid (a quarter of
  // that for a flat retina).
  const double bowl = random.uniform(0.8, 1.2);
  const double tiltX = random.uniform(-0.6, 0.6), tiltY = random.uniform(-0.6, 0.6);
  const SmoothField undulation(random);
  const double relief = random.uniform(80, 120) * (m_Options.flat ? kFlatRelief : 1.0);
  const double cupDepth = microns(random.uniform(50, 75));
  const double marginPhase2 = random.uniform(0, 2 * kPi), marginPhase3 = random.uniform(0, 2 * kPi);

  // Thickness fields, one per layer.
  SmoothField nfl(random), ipl(random), inl(random), opl(random), onl(random), myoid(random), ez(random), os(random),
      rpe(random), choroid(random);
  const std::vector<Vessel> vessels = makeVessels(random);

  auto normalised = [&](int x, int y, double* u, double* v) {
    *u = (x - 0.5 * A) / (0.5 * A);
    *v = (y - 0.5 * B) / (0.5 * B);
  };
  auto rawShape = [&](double u, double v) {
    return -bowl * (u * u + v * v) + tiltX * u + tiltY * v + 0.08 * undulation(u, v);
  };
  double low = 1e300, high = -1e300;
  for (int y = 0; y < B; ++y) {
    for (int x = 0; x < A; ++x) {
      double u, v;
      normalised(x, y, &u, &v);
      low = std::min(low, rawShape(u, v));
      high = std::max(high, rawShape(u, v));
    }
  }
  const double shapeScale = high > low ? relief / (high - low) : 0;
  const double lateralToAxial = 0.5 * kFieldMicrons / kAxialMicrons;  // normalised unit -> design voxels

  // Every column in design voxels first, relative to the shallowest ILM.
  m_Columns.assign(static_cast<size_t>(A) * B, Column());
  double top = 1e300, bottom = -1e300;
  for (int y = 0; y < B; ++y) {
    for (int x = 0; x < A; ++x) {
      double u, v;
      normalised(x, y, &u, &v);
      const double rho = std::sqrt(u * u + v * v);
      const double theta = std::atan2(v, u);
      Column& c = m_Columns[static_cast<size_t>(y) * A + x];

      const double base = (rawShape(u, v) - low) * shapeScale;
      // The nerve head's margin is not quite a circle.
      const double margin = kNerveHeadRadius *
                            (1 + 0.06 * std::sin(2 * theta + marginPhase2) + 0.04 * std::sin(3 * theta + marginPhase3));
      const double cup = cupDepth * cosineStep(rho, 0.4 * margin, 1.05 * margin);
      const double dip = cosineStep(rho, margin, margin + 0.22);
      // The nerve fibre layer thickens towards the nerve head.
      const double nearHead = rho < margin ? 1 : std::exp(-std::pow((rho - margin) / 0.4, 2));
      const double scale = m_Options.innerScale;
      const double tNfl = microns(scale * (15 + 5 * (0.6 * nearHead + 0.2 * (nfl(u, v) + 1))));
      const double tIpl = microns(scale * 50 * (1 + 0.08 * ipl(u, v)));
      const double tInl = microns(scale * 30 * (1 + 0.08 * inl(u, v)));
      const double tOpl = microns(scale * 17.5 * (1 + 0.13 * opl(u, v)));
      const double tOnl = microns(onlMicronsOf(m_Options) * (1 + look.onlVariation * onl(u, v)));
      const double tElm = microns(2.5);
      const double tMyoid = microns(10 * (1 + 0.15 * myoid(u, v)));
      const double tEz = microns(12 * (1 + 0.15 * ez(u, v)));
      const double tOs = microns(m_Options.osMicrons * (1 + kOsVariation * os(u, v)));
      const double tRpe = microns(m_Options.rpeMicrons * (1 + kRpeVariation * rpe(u, v)));
      // The choroid's bright band ends about 29 um below the pigment
      // epithelium's top (epithelium and choroid together, 18-20 voxels at
      // this axial scale), as in the mouse scans the band search is built
      // for; a thinner band puts its lower edge within the reach the search
      // keeps for the epithelium's own lower edge.
      const double tChoroid = microns(m_Options.choroidMicrons * (1 + kChoroidVariation * choroid(u, v)));

      double ilm = base + cup;
      const double inner = base + tNfl;
      double b[8];
      // The inner layers dip towards the nerve head, the deeper ones less:
      // the outer nuclear layer gives up to 30% of its thickness, the outer
      // plexiform and inner nuclear layers 30% and 25%, so no layer gets
      // thinner than the thinnest of the outer band.
      const double dipOpl = std::min(microns(20), kOnlDipFraction * tOnl);
      const double dipInl = dipOpl + 0.3 * tOpl;
      const double dipIpl = dipInl + 0.25 * tInl;
      b[1] = inner + tIpl + dipIpl * dip;
      b[2] = inner + tIpl + tInl + dipInl * dip;
      b[3] = inner + tIpl + tInl + tOpl + dipOpl * dip;
      const double elmTop = inner + tIpl + tInl + tOpl + tOnl;
      b[4] = elmTop + tElm + tMyoid;
      b[5] = b[4] + tEz;
      b[6] = b[5] + tOs;
      b[7] = b[6] + tRpe;

      // A vessel lies just under the ILM, which wraps over it.
      c.nerveHead = rho < margin;
      c.layerWeight = static_cast<float>(c.nerveHead ? 0 : 1 - 0.7 * cosineStep(rho - margin, 0, 0.03));
      double crossing, halfWidth;
      vesselCrossing(vessels, rho, theta, &crossing, &halfWidth);
      c.vesselTop = c.vesselBottom = 0;
      c.shadow = 1;
      if (crossing > 0) {
        const double radius = halfWidth * lateralToAxial;
        const double centre = ilm + 0.75 * radius;
        c.vesselTop = static_cast<float>(centre - radius * crossing);
        // Outside the nerve head the vessel stays above the inner nuclear layer.
        const double floor = c.nerveHead ? centre + radius : b[1] - 2;
        c.vesselBottom = static_cast<float>(std::min(centre + radius * crossing, floor));
        c.shadow = static_cast<float>(1 - 0.9 * std::pow(crossing, 0.4));
        ilm = std::min(ilm, static_cast<double>(c.vesselTop) - 1);
      }
      b[0] = ilm;
      for (int k = 0; k < 8; ++k) c.boundary[k] = static_cast<float>(b[k]);
      c.nflBottom = static_cast<float>(base + cup + tNfl);
      c.elmTop = static_cast<float>(elmTop);
      c.elmBottom = static_cast<float>(elmTop + tElm);
      const double tGap = microns(m_Options.choroidGapMicrons);
      c.choroidTop = static_cast<float>(b[7] + tGap);
      c.choroidBottom = static_cast<float>(b[7] + tGap + tChoroid);
      c.lateralGain = static_cast<float>(1 / (1 + 0.35 * rho * rho));
      top = std::min(top, ilm);
      bottom = std::max(bottom, static_cast<double>(c.choroidBottom));
    }
  }

  // Scale to this volume's depth and centre the retina a little above the
  // middle, the way scans are usually taken.
  const double s = m_DepthScale;
  const double offset = 0.42 * m_Options.depth - s * 0.5 * (top + bottom);
  auto place = [&](float& depth) { depth = static_cast<float>(s * depth + offset); };
  for (Column& c : m_Columns) {
    for (float& b : c.boundary) place(b);
    place(c.nflBottom);
    place(c.elmTop);
    place(c.elmBottom);
    place(c.choroidTop);
    place(c.choroidBottom);
    place(c.vesselTop);
    place(c.vesselBottom);
  }
}

void SyntheticRetina::buildTruth() {
  const int A = m_Options.ascans, B = m_Options.bscans, D = m_Options.depth;
  const bool imaged = m_Options.truthAt == TruthPlacement::ImagedEdge;
  m_Truth.assign(8, Surface(B, std::vector<int>(A)));
  std::vector<float> sharp(D), blurred(D);
  for (int y = 0; y < B; ++y) {
    for (int x = 0; x < A; ++x) {
      const Column& c = column(x, y);
      if (imaged) {
        renderReflectivity(c, sharp.data());
        blurred = sharp;
        applyInstrument(c, sharp.data(), false);
        applyInstrument(c, blurred.data(), true);
      }
      int previous = 0;
      for (int k = 0; k < 8; ++k) {
        // The first voxel more than half in the deeper layer, or where the image shows the edge.
        int z = static_cast<int>(std::lround(c.boundary[k]));
        if (imaged) z = imagedBoundary(c, k, sharp, blurred);
        // In the nerve head the deep cup can lie below where the layers would
        // continue. Elsewhere the image shows no layer thinner than a voxel
        // (the anatomy's layers are thicker than that already).
        if (k > 0) z = std::max(z, imaged && !c.nerveHead ? previous + 1 : previous);
        m_Truth[k][y][x] = z;
        previous = z;
      }
    }
  }
}

// Boundary k of column c where the image shows it: the levels of the two
// layers are read from the unblurred signal a voxel above and a voxel below
// the boundary, and the edge is the first voxel at or past the halfway
// level of the blurred, compressed signal (the crossing nearest to the
// anatomical boundary, within the reach of the blur). Falls back on the
// anatomical boundary where the two layers look alike or no crossing is near.
int SyntheticRetina::imagedBoundary(const Column& c, int k, const std::vector<float>& sharp,
                                    const std::vector<float>& blurred) const {
  const int D = m_Options.depth;
  const double boundary = c.boundary[k];
  const int anatomical = static_cast<int>(std::lround(boundary));
  const int edgeVoxel = static_cast<int>(std::floor(boundary));
  if (edgeVoxel - kBlurReach < 1 || edgeVoxel + kBlurReach >= D) return anatomical;
  // The image's mean level: the signal over the noise floor, plus the
  // floor's own mean of 1 (speckle has mean 1), compressed.
  auto level = [](float signal) { return std::log10(signal + 1.0 + kLogFloor); };
  const double above = level(sharp[edgeVoxel - 1]), below = level(sharp[edgeVoxel + 1]);
  if (std::fabs(below - above) < kLeastEdgeDecades) return anatomical;
  const double half = 0.5 * (above + below);
  const double rising = below > above ? 1 : -1;
  auto deeperSide = [&](int z) { return rising * (level(blurred[z]) - half) >= 0; };
  int best = anatomical;
  double bestDistance = 1e300;
  for (int z = edgeVoxel - kBlurReach + 1; z <= edgeVoxel + kBlurReach; ++z) {
    if (!deeperSide(z) || deeperSide(z - 1)) continue;
    const double distance = std::fabs(z - boundary);
    if (distance < bestDistance) {
      best = z;
      bestDistance = distance;
    }
  }
  return best;
}

void SyntheticRetina::renderColumn(const Column& c, float* p) const {
  renderReflectivity(c, p);
  applyInstrument(c, p, true);
}

void SyntheticRetina::renderReflectivity(const Column& c, float* p) const {
  const int D = m_Options.depth;
  const double s = m_DepthScale;
  std::fill(p, p + D, 0.0f);
  const double ilm = c.boundary[0];
  addSegment(p, D, 0, ilm, kVitreous);

  // The layers, faded out over the last few A-scans before the nerve head.
  const float w = c.layerWeight;
  if (w > 0) {
    auto layer = [&](double top, double bottom, float r) { addSegment(p, D, top, bottom, w * r); };
    const double mid = 0.5 * (ilm + c.nflBottom);
    layer(ilm, mid, kNerveFibres);
    layer(mid, c.nflBottom, kGanglionCells);
    const double stratum = (c.boundary[1] - c.nflBottom) / kInnerPlexiformStrata.size();
    for (size_t i = 0; i < kInnerPlexiformStrata.size(); ++i) {
      layer(c.nflBottom + i * stratum, c.nflBottom + (i + 1) * stratum, kInnerPlexiformStrata[i]);
    }
    layer(c.boundary[1], c.boundary[2], kInnerNuclear);
    layer(c.boundary[2], c.boundary[3], kOuterPlexiform);
    layer(c.boundary[3], c.elmTop, kOuterNuclear);
    layer(c.elmTop, c.elmBottom, kLimitingMembrane);
    layer(c.elmBottom, c.boundary[4], kMyoid);
    layer(c.boundary[4], c.boundary[5], static_cast<float>(m_Options.ellipsoidGain) * kEllipsoid);
    layer(c.boundary[5], c.boundary[6], kOuterSegments);
    layer(c.boundary[6], c.boundary[7], static_cast<float>(m_Options.rpeGain) * kPigmentEpithelium);
    layer(c.boundary[7], c.choroidTop, kChoroidGap);
    layer(c.choroidTop, c.choroidBottom, static_cast<float>(m_Options.choroidGain) * kChoroid);
    // Sclera and beyond: a quick fall and a long faint tail.
    addFadingTissue(p, D, c.choroidBottom, w * 25, 8 * s);
    addFadingTissue(p, D, c.choroidBottom, w * 0.8f, 60 * s);
  }
  if (w < 1) {
    // The nerve head: fibres turning down into the nerve under the cup,
    // then nerve tissue fading with depth, no layers.
    addFadingTissue(p, D, ilm, (1 - w) * 0.4f * kNerveFibres, 5 * s);
    addFadingTissue(p, D, ilm, (1 - w) * kNerveHeadTissue, 20 * s);
  }

  // The vessel replaces the tissue it occupies (a bright upper wall, a dim
  // lumen) and shadows everything below it.
  if (c.vesselBottom > c.vesselTop) {
    const double top = c.vesselTop, bottom = c.vesselBottom, height = bottom - top;
    const int first = std::max(0, static_cast<int>(top));
    for (int z = first; z < D; ++z) {
      const double inside = std::clamp(std::min(z + 1.0, bottom) - std::max(static_cast<double>(z), top), 0.0, 1.0);
      if (inside > 0) {
        const double depthIn = std::clamp((z + 0.5 - top) / height, 0.0, 1.0);
        const double vessel = kVesselWall * std::exp(-4 * depthIn) + kVesselLumen;
        p[z] = static_cast<float>((1 - inside) * p[z] + inside * vessel);
      }
      const double shaded = fractionBelow(z, bottom);
      p[z] *= static_cast<float>(1 - shaded * (1 - c.shadow));
    }
  }
}

void SyntheticRetina::applyInstrument(const Column& c, float* p, bool axialBlur) const {
  const int D = m_Options.depth;
  const double s = m_DepthScale;
  const double ilm = c.boundary[0];
  // Axial point spread of the instrument: a Gaussian of about 1.5 micrometres.
  if (axialBlur) {
    const double sigma = std::max(0.7, 1.0 * s);
    float kernel[2 * kBlurReach + 1];
    float sum = 0;
    for (int i = -kBlurReach; i <= kBlurReach; ++i) {
      sum += kernel[i + kBlurReach] = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)));
    }
    for (float& k : kernel) k /= sum;
    std::vector<float> sharp(p, p + D);
    for (int z = 0; z < D; ++z) {
      float v = 0;
      for (int i = -kBlurReach; i <= kBlurReach; ++i) v += kernel[i + kBlurReach] * sharp[std::clamp(z + i, 0, D - 1)];
      p[z] = v;
    }
  }

  // The signal falls slowly with depth and towards the edge of the field.
  const double gain = appearanceOf(m_Options.preset).signalGain * c.lateralGain;
  const float aboveTissue = static_cast<float>(gain * std::exp(ilm / (kTissueFading * s)));
  for (int z = 0; z < D; ++z) {
    const float factor = z < ilm ? static_cast<float>(gain) * m_RollOff[z] : aboveTissue * m_RollOffInTissue[z];
    p[z] *= factor;
  }
}

void SyntheticRetina::renderBScan(int bscan, std::vector<uint16_t>& samples) const {
  const int A = m_Options.ascans, D = m_Options.depth;
  const size_t count = static_cast<size_t>(A) * D;
  const Appearance look = appearanceOf(m_Options.preset);
  Random random(m_Options.seed, 0xB5CA0000ULL + static_cast<uint64_t>(bscan));

  // Working buffers live as long as the thread: no page faults per B-scan.
  thread_local std::vector<float> signal, speckle, re, im, scratch;
  signal.resize(count);
  re.resize(count);
  im.resize(count);
  speckle.assign(count, 0.0f);
  for (int x = 0; x < A; ++x) renderColumn(column(x, bscan), signal.data() + static_cast<size_t>(x) * D);

  // Speckle: the intensity of a complex Gaussian field smoothed over about
  // two voxels in depth and across A-scans, averaged over `looks` patterns.
  for (int l = 0; l < look.looks; ++l) {
    for (std::vector<float>* part : {&re, &im}) {
      fillNormal(part->data(), count, random);
      for (int x = 0; x < A; ++x) smoothAlongDepth(part->data() + static_cast<size_t>(x) * D, D, scratch);
      smoothAcrossLines(part->data(), A, D, scratch);
    }
    for (size_t i = 0; i < count; ++i) speckle[i] += re[i] * re[i] + im[i] * im[i];
  }
  // Each smoothing pass keeps 0.375 of the variance; two parts, `looks` patterns.
  const float speckleNorm = 1.0f / (2 * 0.375f * 0.375f * look.looks);

  // Additive noise (exponential intensity, mean 1), then the compression.
  samples.resize(count);
  const float* table = normalTable().values();
  for (size_t i = 0; i < count; i += 2) {
    const uint64_t r = random.next();
    const float n[4] = {table[r & 0xFFFF], table[(r >> 16) & 0xFFFF], table[(r >> 32) & 0xFFFF], table[r >> 48]};
    for (size_t j = 0; j < 2 && i + j < count; ++j) {
      const float noise = 0.5f * (n[2 * j] * n[2 * j] + n[2 * j + 1] * n[2 * j + 1]);
      const float intensity = signal[i + j] * speckle[i + j] * speckleNorm + noise;
      const float value = kLogOffset + kLogGain * fastLog10(intensity + kLogFloor);
      samples[i + j] = static_cast<uint16_t>(std::clamp(value + 0.5f, 0.0f, 65535.0f));
    }
  }
}

std::string SyntheticRetina::headerBytes() const {
  const bool ws = m_Options.whitespaceInHeader;
  std::string h;
  // Four stretches the reader passes over, each followed by a field. The
  // optional whitespace goes inside a stretch, never just before a field,
  // where the reader would take it for the field's first byte.
  appendStretch(h, "STRATIVO-SYNTH-OCT", 18, ws ? "\x0B" : "", 8);
  appendLittleEndian16(h, static_cast<uint16_t>(kFirstSampleOffset - 160));
  appendStretch(h, "SYNTHETIC-FRAMES:", 19, ws ? " \t" : "", 9);
  appendLittleEndian16(h, static_cast<uint16_t>(m_Options.bscans));
  appendStretch(h, "LINES-PER-FRAME:", 18, ws ? "\r\n" : "", 5);
  appendLittleEndian16(h, static_cast<uint16_t>(m_Options.ascans));
  appendStretch(h, "SAMPLES-PER-LINE:", 19, ws ? "\f " : "", 7);
  appendLittleEndian16(h, static_cast<uint16_t>(m_Options.depth));
  h += "\nSynthetic mouse retina, seed " + std::to_string(m_Options.seed) + ", preset " +
       appearancePresetName(m_Options.preset) + ", axial voxel about " +
       std::to_string(kAxialMicrons / m_DepthScale).substr(0, 4) + " um, lateral " +
       std::to_string(kFieldMicrons / m_Options.ascans).substr(0, 4) + " um\n";
  h.resize(kFirstSampleOffset, '\0');
  return h;
}

bool writeSyntheticOct(const SyntheticRetina& retina, const std::string& path, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 22);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());

  const SynthOptions& o = retina.options();
  const std::string header = retina.headerBytes();
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();

  // B-scans are rendered a batch at a time on every core (each has its own
  // random stream, so the bytes do not depend on the number of threads) and
  // written in order.
  const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::vector<std::vector<uint16_t>> batch(workers);
  std::string gap(kFrameGapBytes, '\0');
  std::vector<unsigned char> bytes;
  for (int first = 0; ok && first < o.bscans; first += workers) {
    const int count = std::min(workers, o.bscans - first);
    std::vector<std::thread> threads;
    for (int i = 1; i < count; ++i) {
      threads.emplace_back([&retina, &batch, first, i] { retina.renderBScan(first + i, batch[i]); });
    }
    retina.renderBScan(first, batch[0]);
    for (std::thread& t : threads) t.join();

    for (int i = 0; ok && i < count; ++i) {
      const int y = first + i;
      if (y > 0) {
        const std::string label = "FRAME " + std::to_string(y);
        std::copy(label.begin(), label.end(), gap.begin());
        ok = std::fwrite(gap.data(), 1, gap.size(), file) == gap.size();
      }
      const std::vector<uint16_t>& samples = batch[i];
      bytes.resize(2 * samples.size());
      for (size_t k = 0; k < samples.size(); ++k) {
        bytes[2 * k] = static_cast<unsigned char>(samples[k] >> 8);  // big-endian
        bytes[2 * k + 1] = static_cast<unsigned char>(samples[k] & 0xFF);
      }
      ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    *error = path + ": writing failed: " + std::strerror(errno);
    std::remove(path.c_str());
  }
  return ok;
}
