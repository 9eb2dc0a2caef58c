#pragma once
// The report's pictures, drawn with cairo (text, axes, colour bars and lines)
// and returned as PNG bytes, so that the caller decides where they go.
//
// - thickness map: one layer en face, the grid at its true aspect (voxel
//   size), columns that do not count in light grey, the nerve-head disc and
//   the rings and quadrants of the sector table outlined, axes in um from
//   the centre (y grows downwards, as B-scans are numbered), and a colour
//   bar in um on the perceptually uniform map of colour_map.h over the
//   layer's fixed range, so that maps of different eyes compare at a
//   glance, or over a range fitted to the eye where the fixed one would
//   show most of the map in its end colours (mapRange in colour_map.h).
//   Thickness beyond the range takes the colour of its end, and a triangle
//   at that end of the colour bar says so.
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

#include "report/colour_map.h"
#include "report/field_sectors.h"
#include "report/layer_document.h"
#include "report/layer_thickness.h"
#include "report/report_page.h"
#include "report/volume_samples.h"

// The map over `range`; a non-empty `note` goes under the title (why the
// range is what it is, for a picture seen without its caption).
std::string drawThicknessMap(const FieldSectors& field, const Layer& layer, const std::vector<float>& map,
                             const DisplayRange& range, const std::string& note = "");

// The pictures of one layer's map, each captioned with the range it uses:
// `file` (map_<layer>.png, from mapFileNames) over the range mapRange
// chooses; where that is fitted to the eye, first that map as
// fittedMapFile(file), then `file` over the fixed range. Every
// map_<layer>.png of a layer with a fixed range thus keeps it, so that maps
// of different eyes (the cohort's thumbnails among them) always compare.
std::vector<Picture> thicknessMapPictures(const FieldSectors& field, const Layer& layer, const std::vector<float>& map,
                                          const std::string& file);

// "fitted_" + `file`: no other file of a report begins so. The page shows
// a map of this name in place of `file`'s, which it folds away.
std::string fittedMapFile(const std::string& file);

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
