// Image operations on small volumes against values worked out by hand.
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <itkImageRegionIterator.h>
#include <itkRecursiveGaussianImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>

#include "imageops/image_ops.h"

namespace {

using Index = DoubleImage::IndexType;

// A volume of the given size whose voxel (x, y, z) holds value(x, y, z).
DoubleImage::Pointer makeVolume(long sx, long sy, long sz, const std::function<double(long, long, long)>& value) {
  DoubleImage::SizeType size = {
      {static_cast<itk::SizeValueType>(sx), static_cast<itk::SizeValueType>(sy), static_cast<itk::SizeValueType>(sz)}};
  DoubleImage::Pointer volume = DoubleImage::New();
  volume->SetRegions(DoubleImage::RegionType(size));
  volume->Allocate();
  for (itk::ImageRegionIterator<DoubleImage> it(volume, volume->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it) {
    const Index i = it.GetIndex();
    it.Set(value(i[0], i[1], i[2]));
  }
  return volume;
}

DoubleImage::SizeType sizeOf(const DoubleImage::Pointer& volume) {
  return volume->GetLargestPossibleRegion().GetSize();
}

void expectSize(const DoubleImage::Pointer& volume, itk::SizeValueType sx, itk::SizeValueType sy,
                itk::SizeValueType sz) {
  const DoubleImage::SizeType size = sizeOf(volume);
  EXPECT_EQ(size[0], sx);
  EXPECT_EQ(size[1], sy);
  EXPECT_EQ(size[2], sz);
}

void expectSpacingAndOrigin(const DoubleImage::Pointer& volume, double spacing, double origin) {
  for (unsigned int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(volume->GetSpacing()[axis], spacing) << "axis " << axis;
    EXPECT_EQ(volume->GetOrigin()[axis], origin) << "axis " << axis;
  }
}

void setSpacingAndOrigin(DoubleImage::Pointer& volume, double spacing, double origin) {
  DoubleImage::SpacingType s;
  s.Fill(spacing);
  DoubleImage::PointType o;
  o.Fill(origin);
  volume->SetSpacing(s);
  volume->SetOrigin(o);
}

double at(const DoubleImage::Pointer& volume, long x, long y, long z) { return volume->GetPixel(Index{{x, y, z}}); }

// A volume with structure along every axis, so that a mixed-up axis shows.
double ripple(long x, long y, long z) { return std::sin(0.7 * x) + 3.0 * std::cos(0.4 * y) + 0.05 * z * z; }

// ---------------------------------------------------------------- hand-over

TEST(HandOver, LeavesTheCalleeTheOnlyReference) {
  DoubleImage::Pointer volume = makeVolume(2, 2, 2, ripple);
  DoubleImage* const object = volume.GetPointer();
  DoubleImage::Pointer taken = handOver(volume);
  EXPECT_TRUE(volume.IsNull());
  EXPECT_EQ(taken.GetPointer(), object);
  EXPECT_EQ(taken->GetReferenceCount(), 1);
}

// ---------------------------------------------------------------- derivative

// ITK's first derivative of Gaussian along depth at each sigma, the second
// response subtracted from the first: what axialDerivativeDifference stands
// for.
DoubleImage::Pointer derivativeDifferenceByITK(const DoubleImage::Pointer& volume, double sigma1, double sigma2) {
  using Gaussian = itk::RecursiveGaussianImageFilter<DoubleImage, DoubleImage>;
  std::vector<DoubleImage::Pointer> responses;
  for (double sigma : {sigma1, sigma2}) {
    Gaussian::Pointer filter = Gaussian::New();
    filter->SetInput(volume);
    filter->SetDirection(2);
    filter->SetOrder(Gaussian::FirstOrder);
    filter->SetSigma(sigma);
    filter->SetNormalizeAcrossScale(false);
    filter->InPlaceOff();
    filter->Update();
    responses.push_back(filter->GetOutput());
  }
  for (itk::ImageRegionIterator<DoubleImage> it(responses[0], responses[0]->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
    it.Set(it.Get() - responses[1]->GetPixel(it.GetIndex()));
  return responses[0];
}

// Exactly ITK's filters and subtraction, voxel for voxel, on random volumes:
// widths that leave a partial block of A-scans, a spacing other than 1, the
// shortest lines the filter takes, and lines too short for it (which ITK
// refuses either way).
TEST(AxialDerivativeDifference, EqualsITKsFiltersToTheLastBit) {
  struct Case {
    long sx, sy, sz;
    double spacing, sigma1, sigma2;
  };
  const Case cases[] = {
      {37, 5, 60, 1.0, 16, 4},
      {16, 3, 33, 8.0, 16, 8},
      {50, 2, 4, 1.0, 6, 2},
      {3, 4, 90, 2.0, 10, 4},
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << "x" << c.sy << "x" << c.sz << " spacing " << c.spacing);
    DoubleImage::Pointer volume = makeVolume(c.sx, c.sy, c.sz, [&](long, long, long) { return value(rng); });
    setSpacingAndOrigin(volume, c.spacing, 0.0);
    const DoubleImage::Pointer expected = derivativeDifferenceByITK(volume, c.sigma1, c.sigma2);
    const DoubleImage::Pointer result = axialDerivativeDifference(volume, c.sigma1, c.sigma2);
    long differing = 0;
    for (itk::ImageRegionIterator<DoubleImage> it(expected, expected->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
      differing += result->GetPixel(it.GetIndex()) != it.Get();
    EXPECT_EQ(differing, 0);
    expectSpacingAndOrigin(result, c.spacing, 0.0);
  }
  DoubleImage::Pointer shallow = makeVolume(5, 5, 3, ripple);
  EXPECT_THROW(axialDerivativeDifference(shallow, 4, 2), itk::ExceptionObject);
}

TEST(AxialDerivativeDifference, EqualSigmasGiveZeros) {
  DoubleImage::Pointer volume = makeVolume(5, 4, 12, ripple);
  DoubleImage::Pointer result = axialDerivativeDifference(volume, 2.0, 2.0);
  expectSize(result, 5, 4, 12);
  for (itk::ImageRegionIterator<DoubleImage> it(result, result->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it) {
    ASSERT_EQ(it.Get(), 0.0) << it.GetIndex();
  }
}

// A step of height 1 along depth centred on voxel `centre`: 0 above it, 0.5
// on it, 1 below it, so that its edge lies exactly on that voxel.
double risingStep(long position, long centre) { return position < centre ? 0.0 : position == centre ? 0.5 : 1.0; }

// The depth at which column (x, y) of the volume is lowest.
long depthOfMinimum(const DoubleImage::Pointer& volume, long x, long y) {
  long best = 0;
  for (long z = 1; z < static_cast<long>(sizeOf(volume)[2]); ++z)
    if (at(volume, x, y, z) < at(volume, x, y, best)) best = z;
  return best;
}

// Across a rising step of height 1 the first derivative of a Gaussian of
// sigma s voxels is 1 / (s sqrt(2 pi)) per voxel of depth at the step, less
// away from it; the wider Gaussian's response is the lower one at the step.
// With spacing 8, sigmas of 64 and 32 are 8 and 4 voxels, and the wide minus
// the narrow response at the step is (1/8 - 1/4) / sqrt(2 pi) = -0.0499 (on
// sampled data 1% less: -0.0494), the lowest of the column. The sigmas
// swapped give the opposite.
TEST(AxialDerivativeDifference, FirstSigmasResponseMinusTheSecondsOnAStep) {
  const long centre = 32;
  DoubleImage::Pointer volume = makeVolume(4, 3, 65, [&](long, long, long z) { return risingStep(z, centre); });
  setSpacingAndOrigin(volume, 8.0, 3.0);
  DoubleImage::Pointer wideFirst = axialDerivativeDifference(volume, 64.0, 32.0);
  DoubleImage::Pointer narrowFirst = axialDerivativeDifference(volume, 32.0, 64.0);
  expectSize(wideFirst, 4, 3, 65);
  expectSpacingAndOrigin(wideFirst, 8.0, 3.0);
  for (long y = 0; y < 3; ++y)
    for (long x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << "column " << x << ", " << y);
      EXPECT_EQ(depthOfMinimum(wideFirst, x, y), centre);
      EXPECT_NEAR(at(wideFirst, x, y, centre), -0.0494, 0.0005);
      for (long z = 0; z < 65; ++z) EXPECT_DOUBLE_EQ(at(narrowFirst, x, y, z), -at(wideFirst, x, y, z)) << z;
    }
  // The input is read, never written.
  EXPECT_EQ(at(volume, 0, 0, centre - 1), 0.0);
  EXPECT_EQ(at(volume, 0, 0, centre), 0.5);
}

// ---------------------------------------------------------------- shrinking

TEST(SmoothAndShrink, SizesAndSpacings) {
  struct Case {
    long sx, sy, sz;
    double spacing;
    int factor;
    itk::SizeValueType ex, ey, ez;
    double expectedSpacing;
  };
  const Case cases[] = {
      {40, 16, 24, 1.0, 8, 5, 2, 3, 8.0},  // the coarsest level
      {10, 10, 10, 1.0, 3, 3, 3, 3, 3.0},  // leftover voxels are dropped
      {12, 8, 16, 4.0, 2, 6, 4, 8, 8.0},   // a shrunk volume shrunk again
      {6, 5, 7, 1.0, 1, 6, 5, 7, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << "x" << c.sy << "x" << c.sz << " by " << c.factor);
    DoubleImage::Pointer volume = makeVolume(c.sx, c.sy, c.sz, ripple);
    setSpacingAndOrigin(volume, c.spacing, 2.0);
    DoubleImage::Pointer shrunk = smoothAndShrink(volume, c.factor);
    expectSize(shrunk, c.ex, c.ey, c.ez);
    expectSpacingAndOrigin(shrunk, c.expectedSpacing, 2.0);
  }
}

// A step centred on voxel 7 along one axis, shrunk by 3: the voxels kept
// are 0, 3, ..., 15, i.e. 7, 4 and 1 before the step and 2, 5 and 8 after
// it. Along x and z a Gaussian of sigma 1.2 spreads the step: one voxel
// before it the sampled step sums to 0.5 g(1) + g(2) + g(3) + ... = 0.2163
// (g the Gaussian), two after it to 1 - 0.5 g(2) - g(3) - ... = 0.9426,
// four before it to 0.0007 (a sigma of 1.0 would give 0.1795, 0.9684 and
// 0.0001); the recursive filter meets these within 0.002. The B-scan axis
// is not smoothed: the samples keep their values.
TEST(SmoothAndShrink, SpreadsAStepAlongXAndDepthAndKeepsEveryThirdVoxel) {
  struct Case {
    const char* axis;
    int index;  // 0: x, 1: y, 2: z
    double expected[6];
  };
  const Case cases[] = {
      {"x", 0, {0.0, 0.0007, 0.2163, 0.9426, 1.0, 1.0}},
      {"y", 1, {0.0, 0.0, 0.0, 1.0, 1.0, 1.0}},
      {"z", 2, {0.0, 0.0007, 0.2163, 0.9426, 1.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step along " << c.axis);
    DoubleImage::Pointer volume = makeVolume(19, 19, 19, [&](long x, long y, long z) {
      const long position[3] = {x, y, z};
      return risingStep(position[c.index], 7);
    });
    DoubleImage::Pointer shrunk = smoothAndShrink(volume, 3);
    expectSize(shrunk, 6, 6, 6);
    for (long i = 0; i < 6; ++i) {
      Index sample = {{1, 1, 1}};
      sample[c.index] = i;
      EXPECT_NEAR(shrunk->GetPixel(sample), c.expected[i], 0.003) << "sample " << i;
    }
    EXPECT_EQ(at(volume, 7, 7, 7), 0.5);  // the input is untouched
  }
}

// What smoothAndShrink stands for: the whole volume smoothed along x, then
// along z, by ITK's recursive Gaussian (sigma 1.2), then every factor-th
// voxel along each axis.
double smoothedWholeThenSampled(const DoubleImage::Pointer& volume, int factor, long x, long y, long z) {
  using Gaussian = itk::RecursiveGaussianImageFilter<DoubleImage, DoubleImage>;
  static DoubleImage::Pointer source;
  static DoubleImage::Pointer smoothed;
  if (source != volume) {
    DoubleImage::Pointer along = volume;
    for (unsigned int direction : {0u, 2u}) {
      Gaussian::Pointer filter = Gaussian::New();
      filter->SetInput(along);
      filter->SetDirection(direction);
      filter->SetOrder(Gaussian::ZeroOrder);
      filter->SetSigma(1.2);
      filter->SetNormalizeAcrossScale(false);
      filter->Update();
      along = filter->GetOutput();
      along->DisconnectPipeline();
    }
    source = volume;
    smoothed = along;
  }
  return at(smoothed, x * factor, y * factor, z * factor);
}

// Smoothing only the B-scans and A-scans that are kept gives every kept
// voxel to the last bit, on random voxels, for the factors the segmentation
// uses, a factor that leaves voxels over, and a spacing other than 1.
TEST(SmoothAndShrink, EqualsSmoothingTheWholeVolumeToTheLastBit) {
  struct Case {
    long sx, sy, sz;
    double spacing;
    int factor;
  };
  const Case cases[] = {
      {40, 16, 48, 1.0, 8}, {37, 21, 30, 1.0, 4}, {24, 10, 33, 1.0, 2},
      {12, 8, 16, 4.0, 2},  {10, 11, 10, 1.0, 3}, {6, 5, 7, 1.0, 1},
  };
  std::mt19937 rng(57);
  std::uniform_real_distribution<double> value(-3.0, 5.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << "x" << c.sy << "x" << c.sz << " by " << c.factor);
    DoubleImage::Pointer volume = makeVolume(c.sx, c.sy, c.sz, [&](long, long, long) { return value(rng); });
    setSpacingAndOrigin(volume, c.spacing, 0.0);
    DoubleImage::Pointer shrunk = smoothAndShrink(volume, c.factor);
    const DoubleImage::SizeType size = sizeOf(shrunk);
    long differing = 0;
    for (long z = 0; z < long(size[2]); ++z)
      for (long y = 0; y < long(size[1]); ++y)
        for (long x = 0; x < long(size[0]); ++x)
          if (at(shrunk, x, y, z) != smoothedWholeThenSampled(volume, c.factor, x, y, z)) ++differing;
    EXPECT_EQ(differing, 0);
  }
}

TEST(SmoothAndShrink, LeavesTheBScanAxisUnsmoothed) {
  // Constant along x and z: smoothing there changes nothing, so every
  // value is exactly the B-scan's own.
  DoubleImage::Pointer volume = makeVolume(8, 8, 8, [](long, long y, long) { return y % 2 == 0 ? 5.0 : -7.0; });
  DoubleImage::Pointer shrunk = smoothAndShrink(volume, 2);
  for (long y = 0; y < 4; ++y) EXPECT_NEAR(at(shrunk, 1, y, 2), 5.0, 1e-9) << y;
  DoubleImage::Pointer odd = smoothAndShrink(makeVolume(8, 9, 8, [](long, long y, long) { return y; }), 3);
  for (long y = 0; y < 3; ++y) EXPECT_NEAR(at(odd, 1, y, 1), 3.0 * y, 1e-9) << y;
}

// ---------------------------------------------------------------- rescaling

TEST(RescaleIntensity, MapsTheVolumesRangeLinearly) {
  DoubleImage::Pointer volume = makeVolume(4, 4, 4, [](long x, long y, long) { return x + y - 2.0; });  // -2 .. 4
  setSpacingAndOrigin(volume, 2.0, 1.0);
  DoubleImage::Pointer unit = rescaleIntensity(volume, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(at(unit, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(at(unit, 3, 3, 1), 1.0);
  EXPECT_DOUBLE_EQ(at(unit, 2, 1, 2), 0.5);
  expectSpacingAndOrigin(unit, 2.0, 1.0);

  DoubleImage::Pointer negative = rescaleIntensity(volume, -18.0, 0.0);
  EXPECT_DOUBLE_EQ(at(negative, 0, 0, 3), -18.0);
  EXPECT_DOUBLE_EQ(at(negative, 3, 3, 3), 0.0);
  EXPECT_DOUBLE_EQ(at(negative, 1, 2, 0), -9.0);

  // The input keeps its values.
  EXPECT_EQ(at(volume, 3, 3, 0), 4.0);
  EXPECT_EQ(at(volume, 0, 0, 0), -2.0);
}

// ITK's own rescaling of the volume; the filter, and its reference to the
// input, is gone on return.
DoubleImage::Pointer rescaledByITK(const DoubleImage::Pointer& volume, double minimum, double maximum) {
  using Filter = itk::RescaleIntensityImageFilter<DoubleImage, DoubleImage>;
  Filter::Pointer filter = Filter::New();
  filter->SetInput(volume);
  filter->SetOutputMinimum(minimum);
  filter->SetOutputMaximum(maximum);
  filter->InPlaceOff();
  filter->Update();
  DoubleImage::Pointer output = filter->GetOutput();
  output->DisconnectPipeline();
  return output;
}

// Value for value what ITK's own rescaling filter gives, on random volumes
// and on the ranges where it falls back on other rules (a constant volume, a
// volume of zeros); a volume handed over is rescaled in its own buffer.
TEST(RescaleIntensity, EqualsITKsFilterAndReusesAHandedOverVolume) {
  struct Case {
    const char* name;
    std::function<double(std::mt19937&)> value;
    double minimum, maximum;
  };
  std::uniform_real_distribution<double> wide(-2.5, 4.0);
  const Case cases[] = {
      {"random onto [0, 1]", [&](std::mt19937& rng) { return wide(rng); }, 0.0, 1.0},
      {"random onto [-18, 0]", [&](std::mt19937& rng) { return wide(rng); }, -18.0, 0.0},
      {"random onto [0, 42]", [&](std::mt19937& rng) { return 1e-3 * wide(rng); }, 0.0, 42.0},
      {"constant", [](std::mt19937&) { return 3.5; }, 0.0, 22.0},
      {"zeros", [](std::mt19937&) { return 0.0; }, -1.0, 0.0},
  };
  std::mt19937 rng(91);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleImage::Pointer volume = makeVolume(23, 7, 19, [&](long, long, long) { return c.value(rng); });
    const DoubleImage::Pointer expected = rescaledByITK(volume, c.minimum, c.maximum);

    const DoubleImage::Pointer copied = rescaleIntensity(volume, c.minimum, c.maximum);
    DoubleImage* const object = volume.GetPointer();
    const DoubleImage::Pointer reused = rescaleIntensity(handOver(volume), c.minimum, c.maximum);
    EXPECT_NE(copied.GetPointer(), object);
    EXPECT_EQ(reused.GetPointer(), object);
    long differing = 0;
    for (itk::ImageRegionIterator<DoubleImage> it(expected, expected->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
      differing += (copied->GetPixel(it.GetIndex()) != it.Get()) + (reused->GetPixel(it.GetIndex()) != it.Get());
    EXPECT_EQ(differing, 0);
  }
}

// ---------------------------------------------------------------- B-scan averaging

// Values that differ per B-scan (y squared) on top of a pattern in x and z
// that averaging across B-scans must keep.
double bscanProfile(long x, long y, long z) { return 100.0 * x + 1000.0 * z + static_cast<double>(y * y); }

TEST(AverageAdjacentBScans, MeansOverNeighbouringBScansWithRepeatedEdges) {
  struct Case {
    int window;
    long bscans;
    std::vector<double> expected;  // per B-scan, of the y*y part
  };
  const Case cases[] = {
      // y*y = 0 1 4 9 16 25; the edge B-scans count twice.
      {3, 6, {1.0 / 3, 5.0 / 3, 14.0 / 3, 29.0 / 3, 50.0 / 3, 66.0 / 3}},
      // Two repeated edges each side: 0 0 0 1 4 and 9 16 25 25 25.
      {5, 6, {5.0 / 5, 14.0 / 5, 30.0 / 5, 55.0 / 5, 79.0 / 5, 100.0 / 5}},
      // Only three B-scans: the window reaches past both ends at once.
      {5, 3, {(0 + 0 + 0 + 1 + 4) / 5.0, (0 + 0 + 1 + 4 + 4) / 5.0, (0 + 1 + 4 + 4 + 4) / 5.0}},
      // A single B-scan is its own neighbour on both sides.
      {3, 1, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << ", " << c.bscans << " B-scans");
    DoubleImage::Pointer averaged = averageAdjacentBScans(makeVolume(3, c.bscans, 4, bscanProfile), c.window);
    expectSize(averaged, 3, static_cast<itk::SizeValueType>(c.bscans), 4);
    for (long y = 0; y < c.bscans; ++y)
      for (long z = 0; z < 4; ++z)
        for (long x = 0; x < 3; ++x)
          EXPECT_NEAR(at(averaged, x, y, z), 100.0 * x + 1000.0 * z + c.expected[y], 1e-9) << x << " " << y << " " << z;
  }
}

TEST(AverageAdjacentBScans, ResultHasUnitSpacingAndZeroOrigin) {
  DoubleImage::Pointer volume = makeVolume(3, 4, 4, bscanProfile);
  setSpacingAndOrigin(volume, 8.0, 5.0);
  DoubleImage::Pointer averaged = averageAdjacentBScans(volume, 3);
  expectSpacingAndOrigin(averaged, 1.0, 0.0);
  EXPECT_EQ(at(volume, 1, 2, 3), bscanProfile(1, 2, 3));  // input untouched
}

// ---------------------------------------------------------------- cropping

TEST(CropDepthRange, KeepsTheDepthWindowWithUnitSpacing) {
  struct Case {
    int first, last;
  };
  for (const Case c : {Case{0, 9}, Case{3, 6}, Case{5, 5}, Case{9, 9}}) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << ", last " << c.last);
    DoubleImage::Pointer volume = makeVolume(4, 3, 10, ripple);
    setSpacingAndOrigin(volume, 8.0, 4.0);
    DoubleImage::Pointer cropped = cropDepthRange(volume, c.first, c.last);
    expectSize(cropped, 4, 3, static_cast<itk::SizeValueType>(c.last - c.first + 1));
    expectSpacingAndOrigin(cropped, 1.0, 0.0);
    for (long z = c.first; z <= c.last; ++z)
      for (long y = 0; y < 3; ++y)
        for (long x = 0; x < 4; ++x) ASSERT_EQ(at(cropped, x, y, z - c.first), ripple(x, y, z));
  }
}

TEST(CropDepthRange, DepthsBeyondTheVolumeAreZero) {
  DoubleImage::Pointer cropped = cropDepthRange(makeVolume(2, 2, 4, ripple), 2, 6);
  expectSize(cropped, 2, 2, 5);
  EXPECT_EQ(at(cropped, 1, 1, 1), ripple(1, 1, 3));
  EXPECT_EQ(at(cropped, 1, 1, 2), 0.0);
  EXPECT_EQ(at(cropped, 0, 1, 4), 0.0);
}

TEST(CropDepthRange, EndBeforeStartThrowsTheRunsMessage) {
  DoubleImage::Pointer volume = makeVolume(2, 2, 8, ripple);
  testing::internal::CaptureStdout();
  try {
    cropDepthRange(volume, 5, 4);
    ADD_FAILURE() << "no exception";
  } catch (const DepthRangeError& refusal) {
    EXPECT_STREQ(refusal.what(), "ERROR:Max index 4< Min index 5");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------- disc mask

TEST(MaskOutsideDisc, ZeroesColumnsOnAndOutsideTheCircle) {
  // Centre (5, 4) of a 10 x 8 grid, radius 3.
  DoubleImage::Pointer first = makeVolume(10, 8, 3, [](long, long, long) { return 1.0; });
  DoubleImage::Pointer second = makeVolume(10, 8, 3, [](long, long, long) { return 2.0; });
  maskOutsideDisc({first, second}, 3);

  struct Column {
    long x, y;
    bool masked;
  };
  const Column columns[] = {
      {5, 4, false}, {8, 4, true},  {2, 4, true},  {5, 1, true},  {5, 7, true}, {7, 4, false},
      {5, 2, false}, {7, 5, false}, {7, 6, false}, {3, 2, false}, {8, 5, true}, {2, 3, true},
      {4, 2, false}, {0, 0, true},  {9, 0, true},  {0, 7, true},  {9, 7, true}, {6, 6, false},
  };
  for (const Column& c : columns) {
    for (long z = 0; z < 3; ++z) {
      EXPECT_EQ(at(first, c.x, c.y, z), c.masked ? 0.0 : 1.0) << c.x << ", " << c.y << ", " << z;
      EXPECT_EQ(at(second, c.x, c.y, z), c.masked ? 0.0 : 2.0) << c.x << ", " << c.y << ", " << z;
    }
  }
}

long countMaskedColumns(const DoubleImage::Pointer& volume) {
  const DoubleImage::SizeType size = sizeOf(volume);
  long masked = 0;
  for (long y = 0; y < static_cast<long>(size[1]); ++y)
    for (long x = 0; x < static_cast<long>(size[0]); ++x) masked += at(volume, x, y, 0) == 0.0;
  return masked;
}

TEST(MaskOutsideDisc, FullFieldOfViewMasksOnlyTheCorners) {
  DoubleImage::Pointer volume = makeVolume(400, 400, 1, [](long, long, long) { return 1.0; });
  maskOutsideDisc({volume}, 210);
  for (const auto& corner : {std::pair<long, long>{0, 0}, {399, 0}, {0, 399}, {399, 399}})
    EXPECT_EQ(at(volume, corner.first, corner.second, 0), 0.0);
  // The edge midpoints lie 200 or 199 from the centre: inside.
  EXPECT_EQ(at(volume, 200, 200, 0), 1.0);
  EXPECT_EQ(at(volume, 0, 200, 0), 1.0);
  EXPECT_EQ(at(volume, 399, 200, 0), 1.0);
  EXPECT_EQ(at(volume, 200, 0, 0), 1.0);
  // The same points as the writer's undefined region of radius 210.
  EXPECT_EQ(countMaskedColumns(volume), 24897);
}

TEST(MaskOutsideDisc, RadiusZeroMasksEverything) {
  DoubleImage::Pointer volume = makeVolume(6, 4, 2, [](long, long, long) { return 1.0; });
  maskOutsideDisc({volume}, 0);
  EXPECT_EQ(countMaskedColumns(volume), 24);
  EXPECT_EQ(at(volume, 3, 2, 1), 0.0);
}

TEST(MaskOutsideDisc, RefusesVolumesOfDifferentSizes) {
  DoubleImage::Pointer small = makeVolume(4, 4, 2, ripple);
  DoubleImage::Pointer large = makeVolume(4, 4, 3, ripple);
  EXPECT_THROW(maskOutsideDisc({small, large}, 1), std::invalid_argument);
}

}  // namespace
