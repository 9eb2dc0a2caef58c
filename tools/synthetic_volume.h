#pragma once
// Synthetic Bioptigen .OCT volumes of the mouse retina with known surfaces.
//
// A SyntheticRetina is the anatomy of one volume, built from the options and
// the seed alone: the eight boundary surfaces (the ground truth), the optic
// nerve head at the grid centre, the vessels and their shadows. Its B-scans
// are rendered on demand with speckle and noise and compressed to 16-bit
// values, so a volume of hundreds of megabytes never has to be in memory at
// once. The same options always give the same bytes.
//
// Geometry and units. The anatomy is designed for an axial voxel of about
// 1.53 micrometres and a field of 1.4 mm (3.5 micrometres per A-scan at 400
// A-scans). Volumes shallower than 512 samples get the same anatomy scaled
// down in depth; sizes where a layer would become thinner than about one
// voxel, or the retina would not fit, are refused (see sizeRefusal).
//
// Truth surfaces, shallowest first, each the depth of the first voxel of the
// deeper layer as the image shows it. The instrument blurs the intensity
// along depth before the logarithmic compression, so on a high-contrast edge
// the compressed image rises (or falls) up to two voxels on the dark side of
// where the tissue changes; a grader, like the segmentation, can only place
// the boundary where the image changes. The truth is therefore the first
// voxel past the halfway level, in the noise-free compressed image, between
// the layers on either side (TruthPlacement::ImagedEdge, the default).
// TruthPlacement::Anatomy gives the first voxel more than half inside the
// deeper layer instead, before any blur. The surfaces:
//   1 ILM (vitreous to nerve fibre / ganglion cell layer)
//   2 inner plexiform to inner nuclear layer
//   3 inner nuclear to outer plexiform layer
//   4 outer plexiform to outer nuclear layer
//   5 myoid zone of the inner segments to ellipsoid zone
//   6 ellipsoid zone to outer segments
//   7 outer segments to retinal pigment epithelium
//   8 retinal pigment epithelium to choroid
// Inside the optic nerve head (field_geometry.h; its margin wanders by up to
// a tenth of the radius around the circle) only the ILM exists; there
// surfaces 2 to 8 hold where the layers would lie if they went on smoothly
// from the rim, pushed down to the surface above where the nerve head's cup
// lies deeper. They are not meant to be scored (the scorer leaves out the
// nerve head and its rim).

#include <cstdint>
#include <string>
#include <vector>

#include "segmentation/common/surface_types.h"

// Named appearances.
enum class AppearancePreset {
  Normal,   // a good scan
  Noisy,    // 8 dB less signal over the noise floor, speckle of a single look
  ThinOnl,  // a degenerate retina: outer nuclear layer of 15 to 25 micrometres
};

// Parses "normal", "noisy" or "thin-onl". Returns false for anything else.
bool parseAppearancePreset(const std::string& text, AppearancePreset* preset);
const char* appearancePresetName(AppearancePreset preset);

// Where a truth surface lies (see above).
enum class TruthPlacement {
  ImagedEdge,  // where the noise-free compressed image passes halfway between the layers
  Anatomy,     // where the tissue changes, before the instrument's blur
};

// Parses "imaged" or "anatomy". Returns false for anything else.
bool parseTruthPlacement(const std::string& text, TruthPlacement* placement);

struct SynthOptions {
  int ascans = 400;  // A-scans per B-scan (lines per frame)
  int bscans = 400;  // B-scans (frames)
  int depth = 1024;  // samples per A-scan
  uint64_t seed = 1;
  AppearancePreset preset = AppearancePreset::Normal;
  bool whitespaceInHeader = false;  // whitespace bytes in the header's skipped stretches
  TruthPlacement truthAt = TruthPlacement::ImagedEdge;
  // A nearly flat retina: a quarter of the bowl's and tilt's relief, so that
  // the layers keep their real thickness in volumes from 320 samples deep
  // (the usual retina needs 512). Makes scans of the full grid that the
  // segmentation's fixed separations fit, at a third of the full depth.
  bool flat = false;
  // The outer retina, for degeneration and thin-choroid studies. Each layer
  // varies by its usual fraction around the mean given here; the defaults
  // are the usual mouse retina's. onlMicrons 0 keeps the preset's (60, or
  // 20 for thin-onl).
  double onlMicrons = 0;       // outer nuclear layer
  double osMicrons = 20;       // outer segments (IS/OS junction to the epithelium)
  double rpeMicrons = 12;      // pigment epithelium
  double choroidMicrons = 17;  // choroid's bright band below the epithelium
  double ellipsoidGain = 1;    // ellipsoid zone's brightness relative to the usual
  // The epithelium's and the choroid's brightness relative to the usual: a
  // bright choroid below a thin-looking epithelium is what a profile can
  // mistake for the epithelium itself.
  double rpeGain = 1;
  double choroidGain = 1;
  // A dim stratum this thick between the epithelium and the choroid's
  // bright band (0: none), as where the choriocapillaris shows darker than
  // the pigmented layers on either side.
  double choroidGapMicrons = 0;
  // The inner retina's layers (nerve fibres to the outer plexiform layer,
  // about 115 um) scaled together, for a thinned inner retina.
  double innerScale = 1;
};

// Why these outer-retina values cannot be drawn, as one sentence; empty when
// they can (thicknesses from 4 to 200 micrometres, or 0 for the preset's
// ONL; an ellipsoid gain from 0.05 to 4, an epithelium's or a choroid's
// from 0.05 to 10; a choroid gap of 0 or 1 to 20 um; an inner scale from
// 0.5 to 1.5).
std::string outerRetinaRefusal(const SynthOptions& options);

// Why a volume of these options cannot be made, as one sentence; empty when
// it can. Covers the limits of the file format (16-bit header fields), sizes
// too small to hold the anatomy, and sizes too large to write sensibly.
std::string sizeRefusal(const SynthOptions& options);

class SyntheticRetina {
public:
  // Builds the anatomy. Throws std::invalid_argument with sizeRefusal's text
  // when the size is refused. Cost: a few dozen numbers per column.
  explicit SyntheticRetina(const SynthOptions& options);

  const SynthOptions& options() const { return m_Options; }

  // The eight truth surfaces (see above), each bscans rows of ascans depths.
  const SurfaceList& truth() const { return m_Truth; }

  // Renders B-scan `bscan` (0 <= bscan < bscans) into `samples` in file
  // order: A-scan by A-scan, top sample first, ascans x depth values. The
  // noise of each B-scan comes from its own random stream, so B-scans can be
  // rendered in any order, on any thread, with the same result. Cost: some
  // 25 ns per sample.
  void renderBScan(int bscan, std::vector<uint16_t>& samples) const;

  // Every byte of the file before the first sample: the header with its
  // four fields and the padding up to the first frame.
  std::string headerBytes() const;

  // The anatomy of one A-scan, in voxels of this volume. Depths are
  // continuous positions on voxel edges: voxel z covers [z, z + 1).
  struct Column {
    float boundary[8];              // the eight surfaces before rounding
    float nflBottom;                // end of the nerve fibre / ganglion cell layer
    float elmTop, elmBottom;        // external limiting membrane
    float choroidTop;               // the choroid's bright band: its top (below a gap, if any)
    float choroidBottom;            // below it the tissue fades to dark
    float vesselTop, vesselBottom;  // a vessel's cross-section; empty when bottom <= top
    float shadow;                   // fraction of the light a vessel lets through below it
    float lateralGain;              // fall of the signal towards the edge of the field
    float layerWeight;              // 1 where the layers are whole, fading to 0 at the nerve head's margin
    bool nerveHead;                 // inside the optic nerve head: no layers below the ILM
  };

  // The anatomy of A-scan x of B-scan y.
  const Column& column(int x, int y) const { return m_Columns[static_cast<size_t>(y) * m_Options.ascans + x]; }

private:
  SynthOptions m_Options;
  double m_DepthScale = 1;               // voxels per design voxel of 1.53 micrometres
  std::vector<float> m_RollOff;          // signal fall with depth, per depth
  std::vector<float> m_RollOffInTissue;  // the same times the tissue's fall from depth 0
  std::vector<Column> m_Columns;         // bscans x ascans, x fastest
  SurfaceList m_Truth;

  void buildAnatomy();
  void buildTruth();
  // The mean signal of one A-scan over the noise floor, without speckle or
  // noise: the tissue's reflectivity, then the instrument (its axial point
  // spread, left out when `axialBlur` is false, and the fall of the signal
  // with depth and towards the edge of the field).
  void renderColumn(const Column& column, float* signal) const;
  void renderReflectivity(const Column& column, float* reflectivity) const;
  void applyInstrument(const Column& column, float* signal, bool axialBlur) const;
  int imagedBoundary(const Column& column, int k, const std::vector<float>& sharp,
                     const std::vector<float>& blurred) const;
};

// Bytes between two frames of the file.
constexpr int kFrameGapBytes = 130;
// The first sample lies this many bytes into every file the generator writes.
constexpr int kFirstSampleOffset = 512;

// Writes the .OCT file (header, frames, gaps) to `path`, rendering B-scan by
// B-scan. Returns false with a one-line reason in `error` when the file
// cannot be written; a partly written file is removed then.
bool writeSyntheticOct(const SyntheticRetina& retina, const std::string& path, std::string* error);
