#pragma once
// Builders of the per-column constraint maps the surface searches take, and
// the row smoothing applied to found surfaces.

#include <vector>

#include "graphsearch/surface_search.h"

// Replaces both maps with rows x cols maps: (firstStep, firstStep) and
// (secondStep, secondStep) everywhere except inside or on the circle of
// `radius` around (rows/2, cols/2), where 50/divisor is added to both
// numbers. divisor must not be 0.
void makeSmoothnessMaps(SmoothnessMap& firstMap, SmoothnessMap& secondMap, int rows, int cols, int firstStep,
                        int secondStep, int radius, int divisor);

// Replaces both maps with rows x cols maps: minSep is 0 strictly inside the
// circle of `radius` around (rows/2, cols/2) and minDist elsewhere; maxSep is
// maxDist everywhere.
void makeSeparationMaps(SeparationMap& minSep, SeparationMap& maxSep, int rows, int cols, int minDist, int maxDist,
                        int radius);

// Centred moving average of each row over `window` entries (an even window
// acts as the next odd one), truncated toward zero; the first and last
// window/2 entries are copied. A row shorter than window/2 throws
// std::out_of_range.
std::vector<std::vector<int>> smoothSurfaceRows(std::vector<std::vector<int>> rows, int window);

// The same smoothing for a surface found on cost volumes that were zeroed
// outside the disc of `radius` around (rows/2, cols/2) (maskOutsideDisc):
// an entry strictly inside the disc averages only the window's entries that
// are inside it too. Outside the disc the search had no costs and left the
// surface wherever its smoothness limits allowed (the shallowest such depth),
// so those entries say nothing of the retina, and a plain moving average
// would drag the last window/2 columns inside the disc towards them. Entries
// outside the disc, the copied ends, and every entry whose window lies wholly
// inside the disc are exactly those of smoothSurfaceRows. Cost: one pass
// over the window per entry, as smoothSurfaceRows.
std::vector<std::vector<int>> smoothSurfaceRowsInsideDisc(std::vector<std::vector<int>> rows, int window, int radius);

// The row smoothing of a surface a search has just found: inside the disc of
// `radius` (smoothSurfaceRowsInsideDisc) when `discMasked` says its costs
// were zeroed outside that disc, the plain smoothSurfaceRows otherwise.
std::vector<std::vector<int>> smoothFoundSurfaceRows(std::vector<std::vector<int>> rows, int window, bool discMasked,
                                                     int radius);
