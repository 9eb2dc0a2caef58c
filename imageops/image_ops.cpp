#include "imageops/image_ops.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <itkAffineTransform.h>
#include <itkConstNeighborhoodIterator.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNeighborhoodAlgorithm.h>
#include <itkRecursiveGaussianImageFilter.h>
#include <itkResampleImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>
#include <itkSubtractImageFilter.h>

namespace {

using GaussianFilter = itk::RecursiveGaussianImageFilter<DoubleImage, DoubleImage>;

// Runs `filter` and returns its output detached from the pipeline, so that
// dropping the filter releases its inputs and nothing can re-execute it.
template <typename Filter>
DoubleImage::Pointer detachedOutput(Filter* filter) {
  filter->Update();
  DoubleImage::Pointer output = filter->GetOutput();
  output->DisconnectPipeline();
  return output;
}

DoubleImage::Pointer gaussianAlong(DoubleImage::Pointer volume, unsigned int direction,
                                   GaussianFilter::OrderEnumType order, double sigma, bool overwriteInput) {
  GaussianFilter::Pointer filter = GaussianFilter::New();
  filter->SetInput(volume);
  filter->SetDirection(direction);
  filter->SetOrder(order);
  filter->SetSigma(sigma);
  filter->SetNormalizeAcrossScale(false);
  // ITK's default is to run in place, overwriting the input. Allowed only
  // for intermediate volumes nobody else sees: the result then reuses the
  // input's buffer instead of costing one more volume.
  filter->SetInPlace(overwriteInput);
  volume = nullptr;
  return detachedOutput(filter.GetPointer());
}

}  // namespace

DoubleImage::Pointer axialDerivativeDifference(DoubleImage::Pointer volume, double sigma1, double sigma2) {
  DoubleImage::Pointer wide = gaussianAlong(volume, 2, GaussianFilter::FirstOrder, sigma1, false);
  DoubleImage::Pointer narrow = gaussianAlong(volume, 2, GaussianFilter::FirstOrder, sigma2, false);
  volume = nullptr;

  using SubtractFilter = itk::SubtractImageFilter<DoubleImage, DoubleImage, DoubleImage>;
  SubtractFilter::Pointer subtract = SubtractFilter::New();
  subtract->SetInput1(wide);
  subtract->SetInput2(narrow);
  // The difference overwrites the first response, which is ours alone.
  subtract->InPlaceOn();
  wide = nullptr;
  narrow = nullptr;
  return detachedOutput(subtract.GetPointer());
}

DoubleImage::Pointer smoothAndShrink(DoubleImage::Pointer volume, int factor) {
  const DoubleImage::SizeType inputSize = volume->GetLargestPossibleRegion().GetSize();
  const DoubleImage::SpacingType inputSpacing = volume->GetSpacing();
  const DoubleImage::PointType inputOrigin = volume->GetOrigin();

  DoubleImage::Pointer smoothed = gaussianAlong(handOver(volume), 0, GaussianFilter::ZeroOrder, 1.2, false);
  smoothed = gaussianAlong(handOver(smoothed), 2, GaussianFilter::ZeroOrder, 1.2, true);

  DoubleImage::SizeType outputSize;
  DoubleImage::SpacingType outputSpacing;
  for (unsigned int axis = 0; axis < 3; ++axis) {
    outputSize[axis] = inputSize[axis] / static_cast<DoubleImage::SizeValueType>(factor);
    outputSpacing[axis] = inputSpacing[axis] * factor;
  }

  // The output grid points fall on every factor-th input voxel, so the
  // linear interpolation only ever returns voxel values.
  using ResampleFilter = itk::ResampleImageFilter<DoubleImage, DoubleImage, double, double>;
  ResampleFilter::Pointer resample = ResampleFilter::New();
  resample->SetInput(smoothed);
  resample->SetTransform(itk::AffineTransform<double, 3>::New());
  resample->SetInterpolator(itk::LinearInterpolateImageFunction<DoubleImage, double>::New());
  resample->SetDefaultPixelValue(0.0);
  resample->SetOutputSpacing(outputSpacing);
  resample->SetOutputOrigin(inputOrigin);
  resample->SetSize(outputSize);
  smoothed = nullptr;
  return detachedOutput(resample.GetPointer());
}

DoubleImage::Pointer rescaleIntensity(DoubleImage::Pointer volume, double minimum, double maximum) {
  using RescaleFilter = itk::RescaleIntensityImageFilter<DoubleImage, DoubleImage>;
  RescaleFilter::Pointer rescale = RescaleFilter::New();
  rescale->SetInput(volume);
  rescale->SetOutputMinimum(minimum);
  rescale->SetOutputMaximum(maximum);
  // ITK runs this filter in place by default, which would overwrite the
  // caller's volume (and, in this ITK version, takes the range from only
  // part of it).
  rescale->InPlaceOff();
  volume = nullptr;
  return detachedOutput(rescale.GetPointer());
}

DoubleImage::Pointer averageAdjacentBScans(DoubleImage::Pointer volume, int window) {
  const DoubleImage::RegionType region = volume->GetRequestedRegion();
  DoubleImage::Pointer averaged = DoubleImage::New();
  averaged->SetRegions(region);
  averaged->Allocate();

  const int half = window / 2;
  using NeighborhoodIterator = itk::ConstNeighborhoodIterator<DoubleImage>;
  NeighborhoodIterator::RadiusType radius;
  radius[0] = 0;
  radius[1] = static_cast<NeighborhoodIterator::RadiusType::SizeValueType>(half);
  radius[2] = 0;

  // The interior face needs no boundary checks; only the first and last
  // half B-scans fall back on the zero-flux Neumann condition (a neighbour
  // outside the volume takes the value of the nearest B-scan inside).
  using FaceCalculator = itk::NeighborhoodAlgorithm::ImageBoundaryFacesCalculator<DoubleImage>;
  FaceCalculator faceCalculator;
  const FaceCalculator::FaceListType faces = faceCalculator(volume, region, radius);
  for (const DoubleImage::RegionType& face : faces) {
    NeighborhoodIterator in(radius, volume, face);
    itk::ImageRegionIterator<DoubleImage> out(averaged, face);
    NeighborhoodIterator::OffsetType offset;
    offset[0] = 0;
    offset[2] = 0;
    for (; !out.IsAtEnd(); ++in, ++out) {
      double sum = 0.0;
      for (int d = -half; d <= half; ++d) {
        offset[1] = d;
        sum += in.GetPixel(offset);
      }
      out.Set(sum / window);
    }
  }
  volume = nullptr;
  return averaged;
}

DepthRangeError::DepthRangeError(int first, int last)
    : std::invalid_argument("ERROR:Max index " + std::to_string(last) + "< Min index " + std::to_string(first)) {}

DoubleImage::Pointer cropDepthRange(DoubleImage::Pointer volume, int first, int last) {
  if (last < first) throw DepthRangeError(first, last);
  const DoubleImage::RegionType inputRegion = volume->GetLargestPossibleRegion();
  const DoubleImage::SizeType inputSize = inputRegion.GetSize();

  DoubleImage::SizeType outputSize = {
      {inputSize[0], inputSize[1], static_cast<DoubleImage::SizeValueType>(last - first + 1)}};
  DoubleImage::Pointer cropped = DoubleImage::New();
  cropped->SetRegions(DoubleImage::RegionType(outputSize));
  cropped->Allocate();
  cropped->FillBuffer(0.0);

  // Depths outside the input stay 0 rather than being read from beyond
  // the buffer.
  DoubleImage::IndexType sourceStart = {{0, 0, first}};
  DoubleImage::RegionType source(sourceStart, outputSize);
  if (source.Crop(inputRegion)) {
    DoubleImage::IndexType targetStart = source.GetIndex();
    targetStart[2] -= first;
    itk::ImageRegionConstIterator<DoubleImage> in(volume, source);
    itk::ImageRegionIterator<DoubleImage> out(cropped, DoubleImage::RegionType(targetStart, source.GetSize()));
    for (; !in.IsAtEnd(); ++in, ++out) out.Set(in.Get());
  }
  volume = nullptr;
  return cropped;
}

void maskOutsideDisc(std::vector<DoubleImage::Pointer> images, int radius) {
  if (images.empty()) return;
  const DoubleImage::SizeType size = images.front()->GetLargestPossibleRegion().GetSize();
  const long sx = static_cast<long>(size[0]);
  const long sy = static_cast<long>(size[1]);
  const long sz = static_cast<long>(size[2]);
  const long radiusSquared = static_cast<long>(radius) * radius;

  // Which columns lie on or outside the circle, x fastest as in the buffers.
  std::vector<char> outside(static_cast<size_t>(sx * sy));
  for (long y = 0; y < sy; ++y) {
    for (long x = 0; x < sx; ++x) {
      const long dx = x - sx / 2;
      const long dy = y - sy / 2;
      outside[static_cast<size_t>(x + sx * y)] = dx * dx + dy * dy >= radiusSquared;
    }
  }

  for (const DoubleImage::Pointer& image : images) {
    if (image->GetBufferedRegion() != images.front()->GetLargestPossibleRegion()) {
      throw std::invalid_argument("maskOutsideDisc: the volumes differ in size");
    }
    double* voxel = image->GetBufferPointer();
    for (long z = 0; z < sz; ++z) {
      for (size_t column = 0; column < outside.size(); ++column, ++voxel) {
        if (outside[column]) *voxel = 0.0;
      }
    }
  }
  images.clear();
}
