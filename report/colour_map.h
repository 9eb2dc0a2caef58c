#pragma once
// The colour map of the thickness maps: perceptually uniform, so that equal
// steps of thickness look like equal steps of colour and a map reads the
// same in grey print and to colour-blind readers.
//
// It is built in the Oklab colour space: lightness rises linearly from dark
// to light along the map while the hue turns from violet through blue, teal
// and green to yellow, with the chroma reduced where a colour would leave
// the sRGB gamut. Lightness alone therefore orders the colours. Cost: the
// table of 256 colours is built once, on first use.
//
// Also here, in one place for the report's pictures and the review's
// en-face map, the range of thickness a map's colours run over:
//
// - Fixed: each of Strativo's layers has one, in um: NFL-GCL-IPL 40-100,
//   INL 15-45, OPL 5-30, ONL 20-100, IS 5-25, OS 10-35, RPE 5-25, total
//   175-275, so that maps of different eyes compare at a glance.
// - Fitted to the eye: when the fixed range would draw most of a map in
//   the colours of its ends, which tell thicknesses apart hardly or not at
//   all (the thinned ONL, outer segments or whole retina of a degenerating
//   eye), that is when more than half of the map's valid columns lie beyond
//   the fixed range or within a tenth of its span of either end. Half, so
//   that what a normal eye has beyond the range (a segmentation slip, a
//   lesion, the rim of the disc) keeps the range fixed and shows as the
//   triangle of the colour bar. The fitted range runs from the map's 2nd to
//   its 98th percentile, widened to whole multiples of 5 um and at least
//   5 um wide, so that a few outlying columns do not set it either.
//   Measured on the generator's retinas at 128 x 64 x 512 (seeds 1-3) and
//   200 x 200 x 1024 (seeds 7 and 11), in their truth and in Strativo's
//   runs with either outer band: of 85 normal ones (normal and noisy,
//   thin and thick pigment epithelia and choroids, a weak ellipsoid band,
//   an inner retina scaled by 0.85, flat) no layer has more than 3% of its
//   columns there; the ONL, OS and total of 45 in late degeneration (ONL
//   of 8-11 um and OS of 6-8 um in the generator's terms) 99-100%, in the
//   truth and in the adaptive band's runs. Eyes between (an ONL of about
//   28 um, a total of 185) lie on the boundary and may go either way.
// - A map with fewer than kLeastFittedColumns valid columns keeps the fixed
//   range: its percentiles would be single columns.
// - A layer without a fixed range (surfaces of other names) always gets
//   its map's own range, by the same percentiles (0-10 um for a map without
//   a valid column).

#include <array>
#include <string>
#include <vector>

struct Rgb {
  unsigned char r, g, b;
};

// The colour of `t` in [0, 1] (clamped): 0 the darkest, 1 the lightest.
Rgb colourMapAt(double t);

// A range of thickness in um: the darkest colour at `low`, the lightest at
// `high`; thickness beyond either end takes that end's colour.
struct DisplayRange {
  double low, high;
};

constexpr double kMostEndShare = 0.5;  // of a map's valid columns, in its fixed range's end tenths or beyond
constexpr double kEndZone = 0.1;       // of the fixed range's span, at either end
constexpr size_t kLeastFittedColumns = 50;

// The range a layer's map is drawn over, and what chose it.
struct MapRange {
  DisplayRange shown{0, 0};
  bool fitted = false;       // `shown` comes from the map's own percentiles
  bool hasFixed = false;     // the layer has a fixed range, `fixed`
  DisplayRange fixed{0, 0};  // {0, 0} without one
  // With a fixed range: of the map's valid columns (0-1), the share beyond
  // `fixed` or within a tenth of its span of an end; 0 without columns.
  double endShare = 0;
};

// `map` holds the layer's thickness per column in um, NaN where a column
// does not count.
MapRange mapRange(const std::string& layer, const std::vector<float>& map);

// The layer's fixed range; false for a layer without one.
bool fixedRange(const std::string& layer, DisplayRange* range);
