#pragma once
// The report's pictures, drawn with cairo (text, axes, colour bars and lines)
// and returned as PNG bytes, so that the caller decides where they go.
//
// - thickness map: one layer en face, the grid at its true aspect (voxel
//   size), columns that do not count in light grey, the nerve-head disc and
//   the rings and quadrants of the sector table outlined, axes in um from
//   the centre (y grows downwards, as B-scans are numbered), and a colour
//   bar in um on the perceptually uniform map of colour_map.h over the
//   layer's fixed display range, so that maps of different eyes compare at
//   a glance. Thickness beyond the range takes the colour of its end, and a
//   triangle at that end of the colour bar says so.
// - profile: mean thickness against signed distance from the centre, along
//   x (x- to the left, x+ to the right) and along y, one line per layer;
//   the total retina in panels of its own below.
// - B-scan overlay: one B-scan, depth cropped to the retina, grey levels
//   stretched between the B-scan's 10th and 99.9th percentile, every surface
//   drawn in its own colour, with a legend.
//
// Fonts come from fontconfig ("DejaVu Sans"). Cost: a few milliseconds per
// picture, the PNG encoding included. Failure: cairo errors throw
// std::runtime_error with cairo's text.

#include <string>
#include <vector>

#include "report/field_sectors.h"
#include "report/layer_document.h"
#include "report/layer_thickness.h"
#include "report/volume_samples.h"

// The fixed colour range of a layer's map, in um.
struct DisplayRange {
  double low, high;
};
// NFL-GCL-IPL 40-100, INL 15-45, OPL 5-30, ONL 20-100, IS 5-25, OS 10-35,
// RPE 5-25, total 175-275; another layer gets the 2nd to 98th percentile of
// its own map, widened to whole multiples of 5 um.
DisplayRange displayRange(const std::string& layer, const std::vector<float>& map);

std::string drawThicknessMap(const FieldSectors& field, const Layer& layer, const std::vector<float>& map);

// `profiles[l]` is thicknessProfile of layer l of `layers`.
std::string drawProfile(const FieldSectors& field, const std::vector<Layer>& layers,
                        const std::vector<std::vector<ProfileBin>>& profiles);

// B-scan `bscan` of `volume` with `document`'s surfaces; `title` above it.
std::string drawBScanOverlay(const VolumeSamples& volume, const LayerDocument& document, int bscan,
                             const std::string& title);

// The colour of surface `index` in the overlays, as "#rrggbb".
std::string surfaceColourHex(int index);

// Frees what cairo and fontconfig keep for the life of the program (font
// caches, configuration), so that a leak checker sees every block freed.
// Call once, after the last picture.
void releaseDrawingCaches();
