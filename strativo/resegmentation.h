#pragma once
// The segmentation run again on a volume with depths the user fixed: every
// pinned column of a surface holds its depth exactly, and everything else is
// what the searches find under those pins, with the costs, smoothness and
// separations of a Strativo run and the outer band the document was made
// with.
//
// Surfaces are in the document's order: the top surface, the three inner
// surfaces, then the four surfaces of the outer band (kDocumentSurfaces),
// each one row per B-scan of one depth per A-scan (volume depth, -1 where a
// column has none).
//
// Which steps run. A step whose surfaces carry no pin and whose inputs come
// out as they were is not run again: its surfaces are taken from `current`,
// which must then be what the searches found (a document Strativo wrote,
// changed only where pins now hold). So pins on the inner surfaces alone run
// the inner step alone, pins on the outer band run the band and then the
// inner step only where the band moved its top, and no pin at all runs
// nothing and gives `current` back.
//
// Cost: the steps run, each as in a Strativo run of the volume (the time
// and memory of the largest graph among them), and the working volume made
// once from the scan. Pins the searches cannot follow are held all the
// same and said in the notes, as are separations widened to admit them.
// Failure: PinConflict for pins of two surfaces that cross;
// std::invalid_argument for surfaces of the wrong count or grid;
// SearchMemoryRefusal and SearchFailure as a run (search_failure.h).

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "octvolume/bioptigen_reader.h"
#include "segmentation/common/surface_types.h"
#include "segmentation/outer/outer_surfaces.h"

constexpr int kDocumentSurfaces = 8;

struct ResegmentInput {
  // The scan as read; the call releases it as soon as the working volume
  // is made (memory for the searches), so hold no other reference to it.
  UIntImage::Pointer volume;
  OuterBandMode band = OuterBandMode::Default;
  SurfaceList current;  // the surfaces now, kDocumentSurfaces of the volume's grid
  SurfaceList pins;     // the same shape; a depth >= 0 pins its surface there, -1 nothing
};

// Where the run is: `step` in words ("reading the scan", "the outer band",
// ...), `done` of `total` steps started.
struct ResegmentProgress {
  std::string step;
  int done = 0, total = 0;
};
using ResegmentObserver = std::function<void(const ResegmentProgress&)>;

struct ResegmentOutcome {
  SurfaceList surfaces;               // document order, every column of the grid
  std::vector<std::string> stepsRun;  // the steps searched again, in run order
  std::vector<std::string> notes;     // what the searches widened to admit the pins
};

// Pins that contradict the searches' constraints or windows: `surface`
// (document index), `bscan` and `ascan` name the place; what() is one line
// saying what cannot hold there.
class PinConflict : public std::runtime_error {
public:
  PinConflict(const std::string& what, int surface, int bscan, int ascan)
      : std::runtime_error(what), m_Surface(surface), m_Bscan(bscan), m_Ascan(ascan) {}
  int surface() const { return m_Surface; }
  int bscan() const { return m_Bscan; }
  int ascan() const { return m_Ascan; }

private:
  int m_Surface, m_Bscan, m_Ascan;
};

// The call takes `input` whole: its volume is released in the caller's own
// object as soon as the working volume is made (ITK 4's smart pointer has
// no move, so a copy of the input would keep the scan through the search).
ResegmentOutcome resegmentVolume(ResegmentInput&& input, const ResegmentObserver& observer = {});
