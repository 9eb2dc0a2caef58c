#pragma once
// The image-to-image operations from which every cost volume is built.
//
// Volumes follow the system's convention: x = A-scan within a B-scan,
// y = B-scan, z = depth (0 at the top). Except for maskOutsideDisc, every
// operation takes its input pointer by value, releases it before returning
// and returns a new volume; the input voxels are never modified. Pass
// handOver(pointer) when the caller no longer needs the input, so that its
// memory is returned as soon as the operation is done with it.
// std::move(pointer) does NOT do that: ITK 4.13's SmartPointer has no move
// constructor, so the "moved" pointer is copied and the caller's reference
// keeps the volume alive. ITK exceptions from the filters are not caught.

#include <stdexcept>
#include <vector>

#include <itkImage.h>
#include <itkSmartPointer.h>

using DoubleImage = itk::Image<double, 3>;

// Returns `pointer` and empties it, leaving the callee the only reference
// of the caller: f(handOver(volume)) lets f release the volume's memory.
// Use it wherever one would write std::move for an ITK pointer.
template <typename Object>
itk::SmartPointer<Object> handOver(itk::SmartPointer<Object>& pointer);

// First derivative of Gaussian along depth at sigma1 minus the same at
// sigma2 (sigmas in physical units: a volume with spacing 8 sees a sigma of
// 16 as 2 voxels). Same size, spacing and origin as the input.
DoubleImage::Pointer axialDerivativeDifference(DoubleImage::Pointer volume, double sigma1, double sigma2);

// Gaussian smoothing (sigma 1.2, physical units) along x and z, then every
// factor-th voxel along each axis from voxel 0: size / factor (integer
// division), spacing * factor, same origin. factor must be at least 1.
DoubleImage::Pointer smoothAndShrink(DoubleImage::Pointer volume, int factor);

// Linear map of the volume's own [min, max] onto [minimum, maximum], value
// for value as ITK's RescaleIntensityImageFilter maps it, on the worker
// threads. A volume handed over is rescaled in its own buffer (nobody else
// can see it), any other into a new one. std::invalid_argument when minimum
// is above maximum.
DoubleImage::Pointer rescaleIntensity(DoubleImage::Pointer volume, double minimum, double maximum);

// Mean over each voxel's B-scan and the window/2 B-scans on either side
// (edge B-scans repeat). Spacing 1 and origin 0 in the result.
DoubleImage::Pointer averageAdjacentBScans(DoubleImage::Pointer volume, int window);

// A depth range that ends before it starts: a fault of the caller's
// constants or of the surfaces they came from, after which a run cannot go
// on. what() is "ERROR:Max index <last>< Min index <first>", the text the
// program prints on standard output.
class DepthRangeError : public std::invalid_argument {
public:
  DepthRangeError(int first, int last);
};

// Depths first..last (inclusive) of the volume, spacing 1, origin 0. Throws
// DepthRangeError when last < first. The caller keeps the range inside the
// volume.
DoubleImage::Pointer cropDepthRange(DoubleImage::Pointer volume, int first, int last);

// Zeroes, in every volume of the list, each column (x, y) with
// (x - sx/2)^2 + (y - sy/2)^2 >= radius^2, sizes taken from the first
// volume. The volumes change in place; the list is emptied.
void maskOutsideDisc(std::vector<DoubleImage::Pointer> images, int radius);

#include "imageops/image_ops_impl.h"
