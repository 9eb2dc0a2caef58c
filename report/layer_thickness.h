#pragma once
// Layer thickness in micrometres: the layers between a document's surfaces,
// their en-face thickness maps, the sector table and the profiles of
// thickness against distance from the nerve head.
//
// A layer runs from one surface down to another; its thickness at a column
// is (lower depth - upper depth) times the axial voxel size, negative where
// the surfaces are out of order. A column counts for a layer when it lies in
// the valid area (field_sectors.h) and both surfaces have a depth there.
// Cost: one pass over the grid per layer; maps hold 4 bytes per column.

#include <cstddef>
#include <string>
#include <vector>

#include "report/field_sectors.h"
#include "report/layer_document.h"

struct Layer {
  std::string name;      // "ONL", "total", ...
  int upperSurface = 0;  // index into the document's surfaces
  int lowerSurface = 0;
  std::string bounds;  // "OPL-HFL to BMEIS": the surfaces' names
};

// The layers between consecutive surfaces, then "total" from the first
// surface to the last. Between Strativo's eight surfaces they are:
//   NFL-GCL-IPL  ILM to IPL-INL     nerve fibre, ganglion cell and inner plexiform layers
//   INL          IPL-INL to INL-OPL inner nuclear layer
//   OPL          INL-OPL to OPL-HFL outer plexiform layer
//   ONL          OPL-HFL to BMEIS   outer nuclear layer, external limiting membrane, myoid zone
//   IS           BMEIS to IS/OSJ    inner segments' ellipsoid zone
//   OS           IS/OSJ to IB_RPE   outer segments
//   RPE          IB_RPE to OB_RPE   retinal pigment epithelium
//   total        ILM to OB_RPE      the whole retina
// Other pairs are named "<upper> to <lower>" after the surfaces.
std::vector<Layer> reportLayers(const LayerDocument& document);

// A layer's name fit for a file name: letters, digits, '-' and '_' only.
std::string fileSafeName(const std::string& name);

// The file name of each layer's map, "map_" + its fileSafeName (at most
// 100 bytes of it) + ".png", distinct for every layer: layers whose names
// would give the same file (surfaces of one name, or of none) get their
// number in the list, from 1, after the name ("map_Q_to_Q_1.png").
std::vector<std::string> mapFileNames(const std::vector<Layer>& layers);

// Thickness of `layer` per column (y * width + x) in um; NaN where the
// column does not count (see above).
std::vector<float> thicknessMap(const LayerDocument& document, const FieldSectors& field, const Layer& layer);

struct ThicknessStats {
  size_t columns = 0;
  double mean = 0, sd = 0, min = 0, max = 0;  // sd: population standard deviation; all 0 without columns
};

// Statistics of `map` over each sector of reportSectors(), in that order.
std::vector<ThicknessStats> sectorStatistics(const FieldSectors& field, const std::vector<float>& map);

constexpr double kProfileBinWidth = 50;  // um of distance from the centre

struct ProfileBin {
  Quadrant direction;
  double from, to;  // distance from the centre, um: [from, to)
  size_t columns;
  double mean;  // um
};

// Mean thickness of `map` in bins of kProfileBinWidth um of distance from
// the centre, within each quadrant, from the disc out to the edge radius
// (the last bin ends there). Bins without columns are left out. Ordered by
// direction (x+, y+, x-, y-), then distance.
std::vector<ProfileBin> thicknessProfile(const FieldSectors& field, const std::vector<float>& map);
