#include "strativo/working_volume.h"

#include <itkCastImageFilter.h>
#include <itkGradientAnisotropicDiffusionImageFilter.h>

namespace {

// Scans this many A-scans wide are smoothed by anisotropic diffusion, all
// others by averaging each B-scan with its neighbours.
constexpr itk::SizeValueType kDiffusionWidth = 1000;
constexpr double kDiffusionTimeStep = 0.0625;
constexpr double kDiffusionConductance = 1.25;
constexpr unsigned int kDiffusionIterations = 3;
constexpr int kBScanWindow = 3;

DoubleImage::Pointer castToDouble(UIntImage::Pointer volume) {
  using CastFilter = itk::CastImageFilter<UIntImage, DoubleImage>;
  CastFilter::Pointer cast = CastFilter::New();
  cast->SetInput(volume);
  volume = nullptr;  // the filter holds the read volume until it is dropped below
  cast->Update();
  DoubleImage::Pointer result = cast->GetOutput();
  result->DisconnectPipeline();
  return result;
}

DoubleImage::Pointer diffuse(DoubleImage::Pointer volume) {
  using DiffusionFilter = itk::GradientAnisotropicDiffusionImageFilter<DoubleImage, DoubleImage>;
  DiffusionFilter::Pointer diffusion = DiffusionFilter::New();
  diffusion->SetInput(volume);
  diffusion->SetTimeStep(kDiffusionTimeStep);
  diffusion->SetConductanceParameter(kDiffusionConductance);
  diffusion->SetNumberOfIterations(kDiffusionIterations);
  volume = nullptr;
  diffusion->Update();
  DoubleImage::Pointer result = diffusion->GetOutput();
  result->DisconnectPipeline();
  return result;
}

// The smoothing chosen by the scan's width.
DoubleImage::Pointer smoothScan(DoubleImage::Pointer volume) {
  if (volume->GetLargestPossibleRegion().GetSize()[0] == kDiffusionWidth) return diffuse(handOver(volume));
  return averageAdjacentBScans(handOver(volume), kBScanWindow);
}

}  // namespace

DoubleImage::Pointer workingVolume(UIntImage::Pointer volume) {
  DoubleImage::Pointer smoothed = smoothScan(castToDouble(handOver(volume)));
  return rescaleIntensity(handOver(smoothed), 0.0, 1.0);
}
