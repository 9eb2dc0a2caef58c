#pragma once
// Reading Bioptigen spectral-domain OCT volumes (.OCT files).
//
// The returned volume follows the system's convention: x = A-scan within a
// B-scan (a "line" of the file), y = B-scan (a "frame"), z = depth sample,
// 0 at the top. Spacing 1, origin 0, identity direction: the file's physical
// scan dimensions are not read.
//
// File layout, as far as the reader needs it:
//   header  four 16-bit little-endian fields, each found by passing over a
//           number of non-whitespace characters first (see
//           readBioptigenHeader); whitespace bytes do not count, so one
//           such byte inside a skipped stretch moves every later field.
//   samples frame 0 starts dataOffset + 160 bytes into the file (at 0 when
//           that is not positive); every later frame follows the previous
//           one after a gap of 130 bytes. A frame is linesPerFrame lines of
//           samplesPerLine unsigned 16-bit big-endian samples, top sample
//           first, with no padding.
//
// Failures: every problem with the file (it cannot be opened, it is a
// directory or another file that is not a regular one, its header ends early, the header describes no image, the file
// is shorter than the header promises, a read fails) throws VolumeReadError, whose text names the file and the problem
// on one line. The size is checked against the header before any voxel memory is allocated, so a corrupt header cannot
// make the reader ask for terabytes. The run reports the text on standard
// error and ends with a non-zero exit status; nothing else catches it.

#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <stdexcept>
#include <string>

#include <itkImage.h>

using UIntImage = itk::Image<unsigned int, 3>;

// A .OCT file that cannot be read as a volume. what() is
// "<path>: <problem>".
class VolumeReadError : public std::runtime_error {
public:
  VolumeReadError(const std::string& path, const std::string& problem) : std::runtime_error(path + ": " + problem) {}
};

// Reads the volume at `path`. Result size (linesPerFrame, frameCount,
// samplesPerLine); voxel (j, i, k) is sample k of line j of frame i, 0 to
// 65535. Cost: one pass over the file in whole frames, 4 bytes of memory per
// voxel for the result plus one frame's bytes. Throws VolumeReadError.
UIntImage::Pointer readBioptigenVolume(const char* path);

// The four header fields the reader uses.
struct BioptigenHeader {
  int16_t dataOffset = 0;       // frame 0 starts dataOffset + 160 bytes in
  int16_t frameCount = 0;       // B-scans
  uint16_t linesPerFrame = 0;   // A-scans per B-scan
  uint16_t samplesPerLine = 0;  // depth samples per A-scan
};

// Reads the header from the start of `in`: pass over 18 characters, read
// dataOffset; 19, frameCount; 18, linesPerFrame; 19, samplesPerLine. Passing
// over n characters extracts n non-whitespace bytes, dropping every
// whitespace byte (0x09 to 0x0D and 0x20) before each; the fields themselves
// are two raw bytes, little-endian. Without whitespace in the skipped
// stretches the fields lie at offsets 18, 39, 59 and 80. Throws
// VolumeReadError naming `path` when the stream ends first.
BioptigenHeader readBioptigenHeader(std::istream& in, const std::string& path);

// Opens the volume at `path` and reads and checks its header exactly as
// readBioptigenVolume does (the header describes an image, the file holds
// every frame it promises), reading no sample: the same VolumeReadError for
// the same bad file, at the cost of the header's bytes and the file's length.
// readBioptigenVolume starts with it.
BioptigenHeader readCheckedBioptigenHeader(const char* path);

// A volume read one frame (B-scan) at a time, for programs that pass the
// samples on without holding the volume: frame i as it lies in the file,
// linesPerFrame lines (A-scans) of samplesPerLine samples, top first, in
// the machine's byte order. Cost: one frame's bytes of memory.
class BioptigenFrames {
public:
  // Opens `path` and checks its header as readCheckedBioptigenHeader does.
  // Throws VolumeReadError.
  explicit BioptigenFrames(const char* path);
  const BioptigenHeader& header() const { return header_; }
  // Frame `frame` (0 to frameCount - 1) into `samples`, which must hold
  // linesPerFrame x samplesPerLine values. Throws VolumeReadError when the
  // read fails.
  void read(int frame, uint16_t* samples);

private:
  std::string path_;
  BioptigenHeader header_;
  std::streamoff dataStart_ = 0, frameBytes_ = 0;
  std::ifstream in_;
};

// Reorders a volume in file order, size (samples, lines, frames) with voxel
// (k, j, i) = sample k of line j of frame i, into the system's convention:
// output voxel (j, i, k) = input voxel (k, j, i), same start index, ITK's
// default spacing, origin and direction. The caller's pointer is released.
// readBioptigenVolume produces the same result directly from the file
// without the file-order volume; this is for data already in file order.
// Cost: one pass, one more volume of memory while both exist.
UIntImage::Pointer reorderVolumeAxes(UIntImage::Pointer image);
