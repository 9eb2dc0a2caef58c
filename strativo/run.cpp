#include "strativo/run.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <itkCastImageFilter.h>
#include <itkGradientAnisotropicDiffusionImageFilter.h>

#include "imageops/image_ops.h"
#include "segmentation/common/size_requirements.h"
#include "strativo/bioptigen_reader.h"
#include "strativo/layer_segmenter.h"
#include "strativo/process_stats.h"

namespace {

// Scans this many A-scans wide are smoothed by anisotropic diffusion, all
// others by averaging each B-scan with its neighbours.
constexpr itk::SizeValueType kDiffusionWidth = 1000;
constexpr double kDiffusionTimeStep = 0.0625;
constexpr double kDiffusionConductance = 1.25;
constexpr unsigned int kDiffusionIterations = 3;
constexpr int kBScanWindow = 3;

void printUsage() { std::cout << "Strativo.exe [filename.OCT] [surfaces.xml]" << std::endl; }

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

// The segmentation's levels halve the en-face grid twice and look up coarse
// columns at (x/2, y/2): both en-face sizes must be multiples of 4. And a
// volume smaller than the least the steps can work on would fail in the
// middle of a step (or search without end). Checked as soon as the sizes
// are known, before any smoothing.
bool hasSegmentableSize(const UIntImage::Pointer& volume, const std::string& path) {
  const UIntImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  if (size[0] % 4 != 0 || size[1] % 4 != 0) {
    std::cerr << "Strativo: " << path << ": " << size[0] << " A-scans per B-scan and " << size[1]
              << " B-scans; both must be multiples of 4" << std::endl;
    return false;
  }
  // The reader's sizes are 16-bit fields, so they fit an int.
  const std::string tooSmall = whyTooSmallToSegment(static_cast<int>(size[0]), static_cast<int>(size[1]),
                                                    static_cast<int>(size[2]));
  if (tooSmall.empty()) return true;
  std::cerr << "Strativo: " << path << ": " << tooSmall << std::endl;
  return false;
}

void printSeconds(const char* step, double seconds) {
  std::cout << "Time for " << step << " Segmentation = " << seconds << " seconds" << std::endl;
}

void printMemoryLine() {
  std::printf("Memory: %.3f GB\n\n", static_cast<double>(bytesToGigabytes(peakResidentBytes())));
  std::fflush(stdout);
}

}  // namespace

int runStrativo(int argc, char** argv) {
  if (argc != 3) {
    printUsage();
    return 0;
  }
  const std::string outputPath = argv[2];

  UIntImage::Pointer volume;
  try {
    volume = readBioptigenVolume(argv[1]);
  } catch (const VolumeReadError& error) {
    std::cerr << "Strativo: " << error.what() << std::endl;
    return 1;
  }
  if (!hasSegmentableSize(volume, argv[1])) return 1;
  std::cout << "Reading File Complete... " << std::endl;

  LayerSegmenter segmenter;

  // Each volume is handed on and released as soon as the next one exists.
  DoubleImage::Pointer smoothed = smoothScan(castToDouble(handOver(volume)));
  segmenter.setImage(rescaleIntensity(handOver(smoothed), 0.0, 1.0));

  WallClock clock;
  segmenter.segmentOuterSurfaces();
  printSeconds("OS", clock.elapsedSeconds());

  clock.restart();
  segmenter.segmentInnerSurfaces();
  printSeconds("IS", clock.elapsedSeconds());

  const ScanGeometry& geometry = segmenter.geometry();
  const bool written = geometry.writesUndefinedRegion()
                           ? segmenter.writeSurfacesInDisc(outputPath, geometry.undefinedRegionRadius())
                           : segmenter.writeSurfaces(outputPath);
  printMemoryLine();
  return written ? 0 : 1;
}
