#pragma once
// The state of one segmentation run: the working volume and the surfaces the
// two segmentation steps find in it.
//
// Calling order within a run: constructor, setImage, segmentOuterSurfaces,
// segmentInnerSurfaces, one writer (writeSurfaces or writeSurfacesInDisc of
// surfacefile/surfaces_writer.h, which read the segmenter). The two steps
// are the free functions of segmentation/outer/outer_surfaces.h and
// segmentation/inner/inner_surfaces.h; the segmenter holds what they read
// and what they find.

#include "imageops/image_ops.h"
#include "segmentation/common/scan_geometry.h"
#include "segmentation/common/surface_types.h"
#include "segmentation/outer/outer_surfaces.h"

class LayerSegmenter {
public:
  LayerSegmenter();
  ~LayerSegmenter();
  LayerSegmenter(const LayerSegmenter&) = delete;
  LayerSegmenter& operator=(const LayerSegmenter&) = delete;

  // Replaces the working volume with a private copy of `image` (same regions
  // and spacing, origin and direction left at ITK's defaults), and the
  // scan's geometry with that of its size. The previous volume is released
  // first and the argument when the copy is done; pass handOver(volume) so
  // that the input's memory goes with it. Cost: one pass over the volume
  // and one more volume of memory while copying.
  void setImage(DoubleImage::Pointer image);

  // Finds the top surface of the retina and the four surfaces of the outer
  // band in the working volume (findOuterSurfaces) and stores them in
  // outerSurfaces() (five surfaces, top surface first), with the outer
  // band of `options` (the fixed separations by default), and what the
  // band assumed in outerBand(). Needs setImage first; throws what
  // findOuterSurfaces throws, the list then unchanged.
  void segmentOuterSurfaces(const OuterStepOptions& options = OuterStepOptions());

  // Finds the three inner surfaces between outerSurfaces()[0] and [1]
  // (findInnerSurfaces) and stores them in innerSurfaces(). Needs
  // segmentOuterSurfaces first. The working volume is released on the way
  // (image() is null afterwards): nothing after this step reads it, and the
  // largest graph of the run is built without it.
  void segmentInnerSurfaces();

  // The four outer-band surfaces (volume depth) inside the depth range
  // [bandTop, bandBottom] of the working volume, guided by `guide` (a
  // surface of the volume shrunk by 8, in that grid's depth units); see
  // findOuterBand, which segmentOuterSurfaces uses.
  SurfaceList segmentOuterBand(int bandTop, int bandBottom, Surface guide) const;

  // Read access for the run, the tools and the tests.
  DoubleImage::Pointer image() const { return m_Image; }
  // The geometry of the scan whose volume setImage installed, which every
  // step and the choice of the writer ask (a 0 x 0 scan before setImage).
  const ScanGeometry& geometry() const { return m_Geometry; }
  const SurfaceList& outerSurfaces() const { return m_OuterSurfaces; }
  const SurfaceList& innerSurfaces() const { return m_InnerSurfaces; }
  const OuterBandChoice& outerBand() const { return m_OuterBand; }

  // Installs surfaces found elsewhere (tests and tools only).
  void setSurfaces(SurfaceList outer, SurfaceList inner);

private:
  DoubleImage::Pointer m_Image;
  ScanGeometry m_Geometry;
  SurfaceList m_OuterSurfaces;
  SurfaceList m_InnerSurfaces;
  OuterBandChoice m_OuterBand;
};
