#include "segmentation/layer_segmenter.h"

#include <utility>

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include "segmentation/inner/inner_surfaces.h"
#include "segmentation/outer/outer_surfaces.h"

LayerSegmenter::LayerSegmenter() = default;

LayerSegmenter::~LayerSegmenter() = default;

void LayerSegmenter::setImage(DoubleImage::Pointer image) {
  // Release the previous volume first so that two copies never coexist
  // with the new input.
  m_Image = nullptr;

  const DoubleImage::RegionType region = image->GetLargestPossibleRegion();
  DoubleImage::Pointer copy = DoubleImage::New();
  copy->SetRegions(region);
  copy->Allocate();  // every voxel is overwritten below
  // Only the spacing is taken over; origin and direction stay at ITK's
  // defaults, as every later step expects.
  copy->SetSpacing(image->GetSpacing());
  m_Geometry = ScanGeometry(static_cast<int>(region.GetSize()[0]), static_cast<int>(region.GetSize()[1]));

  itk::ImageRegionConstIterator<DoubleImage> in(image, region);
  itk::ImageRegionIterator<DoubleImage> out(copy, region);
  for (; !in.IsAtEnd(); ++in, ++out) out.Set(in.Get());

  image = nullptr;
  m_Image = copy;
}

void LayerSegmenter::setSurfaces(SurfaceList outer, SurfaceList inner) {
  m_OuterSurfaces = std::move(outer);
  m_InnerSurfaces = std::move(inner);
}

void LayerSegmenter::segmentOuterSurfaces(const OuterStepOptions& options) {
  OuterBandChoice band;
  m_OuterSurfaces = findOuterSurfaces(m_Image, m_Geometry, options, &band);
  m_OuterBand = std::move(band);
}

void LayerSegmenter::segmentInnerSurfaces() {
  m_InnerSurfaces = findInnerSurfaces(handOver(m_Image), m_Geometry, m_OuterSurfaces);
}

SurfaceList LayerSegmenter::segmentOuterBand(int bandTop, int bandBottom, Surface guide) const {
  return findOuterBand(m_Image, m_Geometry, bandTop, bandBottom, std::move(guide));
}
