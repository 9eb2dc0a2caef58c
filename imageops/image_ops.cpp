#include "imageops/image_ops.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <itkConstNeighborhoodIterator.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkMath.h>
#include <itkNeighborhoodAlgorithm.h>
#include <itkRecursiveGaussianImageFilter.h>
#include <itkSubtractImageFilter.h>

#include "parallel/worker_threads.h"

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

// A volume of the same grid, spacing and origin, its voxels not set.
DoubleImage::Pointer emptyVolumeLike(const DoubleImage::Pointer& volume) {
  DoubleImage::Pointer empty = DoubleImage::New();
  empty->CopyInformation(volume);
  empty->SetRegions(volume->GetBufferedRegion());
  empty->Allocate();
  return empty;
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

// ITK's recursive Gaussian with its line filter in reach: the coefficients
// for a sigma, an order and a spacing, and the filtering of one line, both
// ITK's own, so that a line filtered here is exactly a line of the filter.
class GaussianLines : public GaussianFilter {
public:
  using Self = GaussianLines;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void prepare(OrderEnumType order, double sigma, double spacing) {
    SetOrder(order);
    SetSigma(sigma);
    SetNormalizeAcrossScale(false);
    SetUp(spacing);
  }
  // Reads only the coefficients: threads may filter lines at once.
  void filterLine(double* out, const double* in, double* scratch, itk::SizeValueType length) {
    FilterDataArray(out, in, scratch, length);
  }

protected:
  GaussianLines() = default;
};

// Neighbouring A-scans gathered at once when filtering along depth. Voxels
// lie x fastest, so one line along depth takes one value from each plane;
// a block of lines takes a run of neighbours from each plane instead, and
// reads whole cache lines.
constexpr itk::SizeValueType kDepthLineBlock = 16;

// out(x, y, .) = first(line (x, y)) - second(line (x, y)) for every line
// along depth, or first(line) alone without a second filter. `out` may be
// `in`: a block's lines are read whole before any of them is written.
void filterAlongDepth(const DoubleImage::Pointer& in, const DoubleImage::Pointer& out, GaussianLines* first,
                      GaussianLines* second) {
  const DoubleImage::SizeType size = in->GetLargestPossibleRegion().GetSize();
  const itk::SizeValueType X = size[0], Y = size[1], Z = size[2];
  const double* source = in->GetBufferPointer();
  double* target = out->GetBufferPointer();
  parallel::forEachChunk(0, Y, 1, [&](std::uint64_t firstRow, std::uint64_t endRow) {
    std::vector<double> lines(kDepthLineBlock * Z), results(kDepthLineBlock * Z), subtrahend(Z), scratch(Z);
    for (std::uint64_t y = firstRow; y < endRow; ++y)
      for (itk::SizeValueType x0 = 0; x0 < X; x0 += kDepthLineBlock) {
        const itk::SizeValueType block = std::min(kDepthLineBlock, X - x0);
        const double* column = source + x0 + X * y;
        for (itk::SizeValueType z = 0; z < Z; ++z)
          for (itk::SizeValueType i = 0; i < block; ++i) lines[i * Z + z] = column[i + X * Y * z];
        for (itk::SizeValueType i = 0; i < block; ++i) {
          double* result = &results[i * Z];
          first->filterLine(result, &lines[i * Z], scratch.data(), Z);
          if (second == nullptr) continue;
          second->filterLine(subtrahend.data(), &lines[i * Z], scratch.data(), Z);
          for (itk::SizeValueType z = 0; z < Z; ++z) result[z] = result[z] - subtrahend[z];
        }
        double* written = target + x0 + X * y;
        for (itk::SizeValueType z = 0; z < Z; ++z)
          for (itk::SizeValueType i = 0; i < block; ++i) written[i + X * Y * z] = results[i * Z + z];
      }
  });
}

// A prepared line filter for lines along depth of `volume`.
GaussianLines::Pointer depthLines(const DoubleImage::Pointer& volume, GaussianFilter::OrderEnumType order,
                                  double sigma) {
  GaussianLines::Pointer lines = GaussianLines::New();
  lines->prepare(order, sigma, volume->GetSpacing()[2]);
  return lines;
}

// ITK's filter needs lines of four voxels at least and refuses shorter ones
// with its own exception; those volumes take its path.
bool depthLinesFit(const DoubleImage::Pointer& volume) {
  return volume->GetLargestPossibleRegion().GetSize()[2] >= 4 &&
         volume->GetBufferedRegion() == volume->GetLargestPossibleRegion();
}

// Smoothing along depth of a volume nobody else sees, in its own buffer.
DoubleImage::Pointer smoothAlongDepthInPlace(DoubleImage::Pointer volume, double sigma) {
  if (!depthLinesFit(volume)) return gaussianAlong(handOver(volume), 2, GaussianFilter::ZeroOrder, sigma, true);
  GaussianLines::Pointer lines = depthLines(volume, GaussianFilter::ZeroOrder, sigma);
  filterAlongDepth(volume, volume, lines.GetPointer(), nullptr);
  return volume;
}

}  // namespace

// Both responses of a line are taken while it is at hand, and their
// difference written straight into the result: one pass over the volume and
// one new volume, where separate filters made two and a subtraction.
DoubleImage::Pointer axialDerivativeDifference(DoubleImage::Pointer volume, double sigma1, double sigma2) {
  if (!depthLinesFit(volume)) {
    DoubleImage::Pointer wide = gaussianAlong(volume, 2, GaussianFilter::FirstOrder, sigma1, false);
    DoubleImage::Pointer narrow = gaussianAlong(volume, 2, GaussianFilter::FirstOrder, sigma2, false);
    volume = nullptr;
    using SubtractFilter = itk::SubtractImageFilter<DoubleImage, DoubleImage, DoubleImage>;
    SubtractFilter::Pointer subtract = SubtractFilter::New();
    subtract->SetInput1(wide);
    subtract->SetInput2(narrow);
    subtract->InPlaceOn();
    wide = nullptr;
    narrow = nullptr;
    return detachedOutput(subtract.GetPointer());
  }
  GaussianLines::Pointer wide = depthLines(volume, GaussianFilter::FirstOrder, sigma1);
  GaussianLines::Pointer narrow = depthLines(volume, GaussianFilter::FirstOrder, sigma2);
  DoubleImage::Pointer difference = emptyVolumeLike(volume);
  filterAlongDepth(volume, difference, wide.GetPointer(), narrow.GetPointer());
  return difference;
}

namespace {

// Voxels (i * step[0], j * step[1], k * step[2]) of the volume for i, j, k
// below `count` along each axis, as a new volume: same origin, spacing times
// the step.
DoubleImage::Pointer sampledVolume(DoubleImage::Pointer volume, const std::array<itk::SizeValueType, 3>& step,
                                   const DoubleImage::SizeType& count) {
  const DoubleImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  if (volume->GetBufferedRegion() != DoubleImage::RegionType(size))
    throw std::invalid_argument("smoothAndShrink: the volume must be held whole from index 0");
  DoubleImage::SpacingType spacing = volume->GetSpacing();
  for (unsigned int axis = 0; axis < 3; ++axis) spacing[axis] *= static_cast<double>(step[axis]);
  DoubleImage::Pointer sampled = DoubleImage::New();
  sampled->SetRegions(DoubleImage::RegionType(count));
  sampled->SetSpacing(spacing);
  sampled->SetOrigin(volume->GetOrigin());
  sampled->Allocate();
  const double* in = volume->GetBufferPointer();
  double* out = sampled->GetBufferPointer();
  for (itk::SizeValueType k = 0; k < count[2]; ++k)
    for (itk::SizeValueType j = 0; j < count[1]; ++j) {
      const double* row = in + size[0] * (j * step[1] + size[1] * (k * step[2]));
      for (itk::SizeValueType i = 0; i < count[0]; ++i) *out++ = row[i * step[0]];
    }
  volume = nullptr;
  return sampled;
}

}  // namespace

// The smoothing along x never mixes B-scans and the one along z never mixes
// A-scans, and the recursive filter treats every line on its own with the
// same coefficients. So only the B-scans that are kept are smoothed along x,
// and of those only the A-scans that are kept along z: each kept voxel is
// exactly what smoothing the whole volume and sampling it would give, for a
// fraction of the work (1/factor along x, 1/factor^2 along z) and without a
// smoothed copy of the whole volume.
DoubleImage::Pointer smoothAndShrink(DoubleImage::Pointer volume, int factor) {
  const DoubleImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  const itk::SizeValueType f = static_cast<itk::SizeValueType>(factor);
  const DoubleImage::SizeType keptBScans = {{size[0], size[1] / f, size[2]}};
  const DoubleImage::SizeType keptAScans = {{size[0] / f, size[1] / f, size[2]}};
  const DoubleImage::SizeType kept = {{size[0] / f, size[1] / f, size[2] / f}};

  DoubleImage::Pointer bscans = sampledVolume(handOver(volume), {{1, f, 1}}, keptBScans);
  bscans = gaussianAlong(handOver(bscans), 0, GaussianFilter::ZeroOrder, 1.2, true);
  DoubleImage::Pointer ascans = sampledVolume(handOver(bscans), {{f, 1, 1}}, keptAScans);
  ascans = smoothAlongDepthInPlace(handOver(ascans), 1.2);
  return sampledVolume(handOver(ascans), {{1, 1, f}}, kept);
}

namespace {

// Voxels per chunk of the loops over a whole volume on worker threads.
constexpr std::uint64_t kVoxelsPerChunk = std::uint64_t(1) << 20;

// The smallest and largest value of the voxels, compared as ITK's range
// calculator compares them (a NaN is neither).
std::pair<double, double> valueRange(const double* voxels, std::uint64_t count) {
  std::mutex hold;
  std::pair<double, double> range(std::numeric_limits<double>::max(), -std::numeric_limits<double>::max());
  parallel::forEachChunk(0, count, kVoxelsPerChunk, [&](std::uint64_t first, std::uint64_t end) {
    double low = std::numeric_limits<double>::max(), high = -std::numeric_limits<double>::max();
    for (std::uint64_t i = first; i < end; ++i) {
      if (voxels[i] > high) high = voxels[i];
      if (voxels[i] < low) low = voxels[i];
    }
    std::lock_guard<std::mutex> lock(hold);
    range.first = std::min(range.first, low);
    range.second = std::max(range.second, high);
  });
  return range;
}

// The map of a range onto [minimum, maximum], with the factor, offset and
// clamping of ITK's intensity rescaling, so that every value is the one that
// filter gives.
struct IntensityMap {
  double factor, offset, minimum, maximum;

  IntensityMap(std::pair<double, double> range, double outMinimum, double outMaximum)
      : factor(0.0), offset(0.0), minimum(outMinimum), maximum(outMaximum) {
    if (itk::Math::NotAlmostEquals(range.first, range.second))
      factor = (outMaximum - outMinimum) / (range.second - range.first);
    else if (itk::Math::NotAlmostEquals(range.second, 0.0))
      factor = (outMaximum - outMinimum) / range.second;
    offset = outMinimum - range.first * factor;
  }
  double operator()(double x) const {
    const double value = x * factor + offset;
    return value > maximum ? maximum : (value < minimum ? minimum : value);
  }
};

}  // namespace

// A volume handed over (no other reference to it or its buffer) is rescaled
// in its own buffer; otherwise into a new volume, the input untouched.
DoubleImage::Pointer rescaleIntensity(DoubleImage::Pointer volume, double minimum, double maximum) {
  if (minimum > maximum) throw std::invalid_argument("rescaleIntensity: the minimum is above the maximum");
  const std::uint64_t count = volume->GetBufferedRegion().GetNumberOfPixels();
  const double* in = volume->GetBufferPointer();
  const IntensityMap map(valueRange(in, count), minimum, maximum);
  const bool handedOver = volume->GetReferenceCount() == 1 && volume->GetPixelContainer()->GetReferenceCount() == 1;
  DoubleImage::Pointer result = handedOver ? handOver(volume) : emptyVolumeLike(volume);
  volume = nullptr;
  double* out = result->GetBufferPointer();
  parallel::forEachChunk(0, count, kVoxelsPerChunk, [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t i = first; i < end; ++i) out[i] = map(in[i]);
  });
  return result;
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
