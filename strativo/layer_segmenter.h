#pragma once
// The state of one segmentation run: the working volume and the surfaces the
// two segmentation steps find in it.
//
// Calling order within a run: constructor, setImage, segmentOuterSurfaces,
// segmentInnerSurfaces, one writer. The members are defined by the libraries
// that own each step:
//   strativo/            constructor, setImage, accessors
//   segmentation/outer/  segmentOuterSurfaces, segmentOuterBand
//   segmentation/inner/  segmentInnerSurfaces
//   surfacefile/         writeSurfaces, writeSurfacesInDisc

#include <string>

#include "imageops/image_ops.h"
#include "strativo/scan_geometry.h"
#include "strativo/surface_types.h"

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
  // band in the working volume and stores them in outerSurfaces() (five
  // surfaces, top surface first). Needs setImage first.
  void segmentOuterSurfaces();

  // Finds the three inner surfaces between outerSurfaces()[0] and [1] and
  // stores them in innerSurfaces(). Needs segmentOuterSurfaces first.
  void segmentInnerSurfaces();

  // The four outer-band surfaces (volume depth) inside the depth range
  // [bandTop, bandBottom], guided by `guide` (a surface of the volume shrunk
  // by 8, in that grid's depth units). Used by segmentOuterSurfaces.
  SurfaceList segmentOuterBand(int bandTop, int bandBottom, Surface guide);

  // Write the surfaces document: the top outer surface, the inner surfaces,
  // then the remaining outer surfaces. writeSurfacesInDisc also lists the
  // points of the 400 x 400 grid on or outside the disc of `radius` around
  // (200, 200) as undefined, and prints the number of surfaces first.
  // The file is written to a temporary name beside `path` and renamed over
  // it when complete. Return false (after a message on standard error) when
  // the file cannot be written; nothing is left behind then.
  bool writeSurfaces(std::string path) const;
  bool writeSurfacesInDisc(std::string path, int radius) const;

  // Read access for the run, the tools and the tests.
  DoubleImage::Pointer image() const { return m_Image; }
  // The geometry of the scan whose volume setImage installed, which every
  // step and the choice of the writer ask (a 0 x 0 scan before setImage).
  const ScanGeometry& geometry() const { return m_Geometry; }
  const SurfaceList& outerSurfaces() const { return m_OuterSurfaces; }
  const SurfaceList& innerSurfaces() const { return m_InnerSurfaces; }

  // Installs surfaces found elsewhere (tests and tools only).
  void setSurfaces(SurfaceList outer, SurfaceList inner);

private:
  DoubleImage::Pointer m_Image;
  ScanGeometry m_Geometry;
  SurfaceList m_OuterSurfaces;
  SurfaceList m_InnerSurfaces;
};
