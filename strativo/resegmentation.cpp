#include "strativo/resegmentation.h"

#include <utility>

// Interim body: the pins are laid onto the current surfaces; the searches
// come next.
ResegmentOutcome resegmentVolume(ResegmentInput input, const ResegmentObserver& observer) {
  if (input.current.size() != static_cast<std::size_t>(kDocumentSurfaces) || input.pins.size() != input.current.size())
    throw std::invalid_argument("re-segmentation needs the eight surfaces of a Strativo document and their pins");
  input.volume = nullptr;
  if (observer) observer({"the pins", 1, 1});
  ResegmentOutcome outcome;
  outcome.surfaces = std::move(input.current);
  for (std::size_t s = 0; s < outcome.surfaces.size(); ++s)
    for (std::size_t y = 0; y < input.pins[s].size(); ++y)
      for (std::size_t x = 0; x < input.pins[s][y].size(); ++x)
        if (input.pins[s][y][x] >= 0) outcome.surfaces[s][y][x] = input.pins[s][y][x];
  return outcome;
}
