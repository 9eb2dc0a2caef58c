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

#include <array>

struct Rgb {
  unsigned char r, g, b;
};

// The colour of `t` in [0, 1] (clamped): 0 the darkest, 1 the lightest.
Rgb colourMapAt(double t);
