#include "strativo/resegmentation.h"

#include <string>
#include <utility>

#include "segmentation/common/pinned_depths.h"
#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/search_failure.h"
#include "segmentation/inner/inner_surfaces.h"
#include "segmentation/outer/outer_surfaces.h"
#include "strativo/working_volume.h"

namespace {

// Document order: the top surface, three inner, four of the outer band.
constexpr int kFirstInner = 1;
constexpr int kFirstBand = 4;

void requireDocumentShape(const ResegmentInput& input) {
  if (input.volume.IsNull()) throw std::invalid_argument("re-segmentation needs the scan");
  const UIntImage::SizeType size = input.volume->GetLargestPossibleRegion().GetSize();
  const std::size_t ascans = size[0], bscans = size[1];
  auto onGrid = [&](const SurfaceList& list) {
    if (list.size() != static_cast<std::size_t>(kDocumentSurfaces)) return false;
    for (const Surface& surface : list) {
      if (surface.size() != bscans) return false;
      for (const auto& row : surface)
        if (row.size() != ascans) return false;
    }
    return true;
  };
  if (!onGrid(input.current) || !onGrid(input.pins))
    throw std::invalid_argument("re-segmentation needs the " + std::to_string(kDocumentSurfaces) +
                                " surfaces of a Strativo document and their pins, on the scan's grid of " +
                                std::to_string(ascans) + " x " + std::to_string(bscans) + " A-scans");
}

SurfacePins pinsOf(SurfaceList pins) {
  SurfacePins split;
  split.top = std::move(pins[0]);
  for (int k = 0; k < 3; ++k) split.inner[k] = std::move(pins[kFirstInner + k]);
  for (int k = 0; k < 4; ++k) split.band[k] = std::move(pins[kFirstBand + k]);
  return split;
}

// The pinned searches the steps may run, for the progress's count: the
// top surface's level-8 search and its three levels, the band's level-8
// search and its four stages (the adaptive band's whenever the top surface
// moves), and the two inner stages. A level-8 search the pins agree with,
// and an inner step nothing moved, are left out as they go.
int expectedSearches(const SurfacePins& pins, OuterBandMode band) {
  int count = 2;
  if (pins.topPinned()) count += 4;
  if (pins.bandPinned() || (band == OuterBandMode::Adaptive && pins.topPinned())) count += 5;
  return count;
}

PinConflict pinConflictOf(const PinsCannotHold& cannot) {
  // A search surface no user pin reaches is reported on the nearest one the
  // user corrects: the band's deepest surface.
  const int surface = cannot.name() >= 0 ? cannot.name() : kDocumentSurfaces - 1;
  return PinConflict(cannot.what(), surface, cannot.y(), cannot.x());
}

}  // namespace

ResegmentOutcome resegmentVolume(ResegmentInput&& input, const ResegmentObserver& observer) {
  requireDocumentShape(input);
  ResegmentOutcome outcome;
  SurfaceList current = std::move(input.current);
  SurfacePins pins = pinsOf(std::move(input.pins));
  if (!pins.topPinned() && !pins.bandPinned() && !pins.innerPinned()) {
    input.volume = nullptr;
    outcome.surfaces = std::move(current);
    return outcome;
  }

  ResegmentProgress progress{"making the working volume", 0, expectedSearches(pins, input.band) + 1};
  auto tell = [&](const std::string& step) {
    progress.step = step;
    progress.done += 1;
    if (progress.done > progress.total) progress.total = progress.done;
    if (observer) observer(progress);
  };
  tell("making the working volume");
  pins.notes = &outcome.notes;
  pins.searching = [&](const std::string& step) {
    outcome.stepsRun.push_back(step);
    tell(step);
  };

  const UIntImage::SizeType size = input.volume->GetLargestPossibleRegion().GetSize();
  const ScanGeometry geometry(static_cast<int>(size[0]), static_cast<int>(size[1]));
  DoubleImage::Pointer image = workingVolume(handOver(input.volume));
  // The searches take the working volume with ITK's default origin and
  // direction, as a run's segmenter installs it.
  DoubleImage::PointType origin;
  origin.Fill(0.0);
  image->SetOrigin(origin);
  DoubleImage::DirectionType identity;
  identity.SetIdentity();
  image->SetDirection(identity);

  const SurfaceList foundOuter = {current[0], current[kFirstBand], current[kFirstBand + 1], current[kFirstBand + 2],
                                  current[kFirstBand + 3]};
  try {
    SurfaceList outer = foundOuter;
    if (pins.topPinned() || pins.bandPinned()) {
      OuterStepOptions options;
      options.band = input.band;
      options.pins = &pins;
      options.found = &foundOuter;
      outer = findOuterSurfaces(image, geometry, options);
    }
    SurfaceList inner(current.begin() + kFirstInner, current.begin() + kFirstBand);
    if (pins.innerPinned() || outer[0] != foundOuter[0] || outer[1] != foundOuter[1])
      inner = findInnerSurfaces(handOver(image), geometry, outer, &pins);
    image = nullptr;
    outcome.surfaces = {std::move(outer[0]), std::move(inner[0]), std::move(inner[1]), std::move(inner[2]),
                        std::move(outer[1]), std::move(outer[2]), std::move(outer[3]), std::move(outer[4])};
  } catch (const PinsCannotHold& cannot) {
    throw pinConflictOf(cannot);
  }
  return outcome;
}
