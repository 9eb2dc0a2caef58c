#include "export/nifti_labels.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "export/nifti_format.h"
#include "octvolume/bioptigen_reader.h"
#include "report/figures.h"
#include "report/layer_thickness.h"
#include "report/output_file.h"

using namespace nifti_detail;

namespace {

// zlib's default level: on a full-size scan's labels (164 MB of long runs)
// it writes half the bytes of level 1 (1.0 against 2.1 MB) for about a
// fifth more time (2.2 against 1.9 s in all).
constexpr const char* kLabelsGzipMode = "wb6";
// The scan's samples are noise over most of 16 bits. A full-size export
// (a 328 MB scan) takes 10.5 s with the scan at zlib's level 1, which
// writes 95% of its bytes (311 MB), and 4.5 s with Huffman coding alone
// (310 MB), against 2.3 s stored (level 0: 328 MB, still a gzip file that
// every reader opens).
constexpr const char* kScanGzipMode = "wb0";
// --- Header bytes ---------------------------------------------------------

void putBytes(std::string& header, int offset, uint32_t value, int size) {
  for (int b = 0; b < size; ++b) header[offset + b] = static_cast<char>((value >> (8 * b)) & 0xff);
}
void putInt16(std::string& header, int offset, int value) { putBytes(header, offset, static_cast<uint16_t>(value), 2); }
void putInt32(std::string& header, int offset, int32_t value) {
  putBytes(header, offset, static_cast<uint32_t>(value), 4);
}
void putFloat(std::string& header, int offset, double value) {
  const float single = static_cast<float>(value);
  uint32_t bits = 0;
  std::memcpy(&bits, &single, 4);
  putBytes(header, offset, bits, 4);
}
void putText(std::string& header, int offset, const std::string& text, size_t room) {
  header.replace(offset, std::min(text.size(), room - 1), text.substr(0, room - 1));
}

// The affine's three rows: direction times spacing, origin at 0.
void putAffine(std::string& header, const std::array<double, 3>& spacing) {
  for (int row = 0; row < 3; ++row) {
    for (int axis = 0; axis < 3; ++axis)
      putFloat(header, 280 + 16 * row + 4 * axis, kAxisDirections[axis][row] * spacing[axis]);
  }
  putInt16(header, 252, kXformScanner);  // qform_code
  putInt16(header, 254, kXformScanner);  // sform_code
  for (int q = 0; q < 3; ++q) putFloat(header, 256 + 4 * q, kQuaternion[q]);
}

// What a file holds, beyond the grid and the affine every file shares.
struct NiftiContent {
  int datatype = 0, bitsPerVoxel = 0;
  int intent = kIntentNone;
  double displayMax = 0;  // cal_max; 0: the viewer chooses
  std::string description, intentName;
};

// The header and the 4 bytes that say no extensions follow.
std::string niftiHeader(const ExportInput& input, const NiftiContent& content) {
  std::string header(kVoxelOffset, '\0');
  putInt32(header, 0, kHeaderSize);
  header[38] = 'r';  // regular, as the older format asked
  const std::array<int, 4> dims = {3, input.document.width, input.depth, input.document.height};
  for (int d = 0; d < 8; ++d) putInt16(header, 40 + 2 * d, d < 4 ? dims[d] : 1);
  putInt16(header, 68, content.intent);
  putInt16(header, 70, content.datatype);
  putInt16(header, 72, content.bitsPerVoxel);
  const std::array<double, 3> spacing = axisSpacing(input.voxel);
  putFloat(header, 76, kQfac);
  for (int axis = 0; axis < 3; ++axis) putFloat(header, 80 + 4 * axis, spacing[axis]);
  for (int d = 4; d < 8; ++d) putFloat(header, 76 + 4 * d, 1);
  putFloat(header, 108, kVoxelOffset);
  header[123] = static_cast<char>(kUnitsMillimetre);
  putFloat(header, 124, content.displayMax);
  putText(header, 148, content.description, 80);
  putAffine(header, spacing);
  putText(header, 328, content.intentName, 16);
  std::memcpy(&header[344], "n+1", 4);
  return header;
}

// --- Writing ----------------------------------------------------------------

// The bytes of the file, into `out` directly or through a gzip stream
// (`gzipMode`) on a duplicate of its descriptor (the OutputFile closes its
// own).
class NiftiSink {
public:
  NiftiSink(OutputFile& out, bool compressed, const char* gzipMode) : out_(out) {
    if (!compressed) return;
    const int fd = ::dup(out.descriptor());
    gz_ = fd < 0 ? nullptr : gzdopen(fd, gzipMode);
    if (gz_ == nullptr) {
      if (fd >= 0) ::close(fd);
      throw ExportError(out.path() + ": cannot be written (no gzip stream)");
    }
    gzbuffer(gz_, kGzipBuffer);
  }
  ~NiftiSink() {
    if (gz_ != nullptr) gzclose_w(gz_);
  }
  NiftiSink(const NiftiSink&) = delete;
  NiftiSink& operator=(const NiftiSink&) = delete;

  void write(const void* bytes, size_t size) {
    if (gz_ == nullptr) return out_.write(bytes, size);
    if (size > 0 && gzwrite(gz_, bytes, static_cast<unsigned>(size)) == 0) fail();
  }

  // Flushes the gzip stream and its trailer.
  void finish() {
    if (gz_ == nullptr) return;
    gzFile closing = gz_;
    gz_ = nullptr;
    if (gzclose_w(closing) != Z_OK) throw ExportError(out_.path() + ": cannot be written (gzip stream failed)");
  }

private:
  void fail() {
    int code = Z_OK;
    const char* message = gzerror(gz_, &code);
    throw ExportError(out_.path() + ": cannot be written (" + (code == Z_ERRNO ? std::strerror(errno) : message) + ")");
  }

  OutputFile& out_;
  gzFile gz_ = nullptr;
};

// `labels` as the file's voxels: one byte each, or two little-endian.
void packLabels(const std::vector<uint16_t>& labels, int bytesPerVoxel, std::vector<unsigned char>& bytes) {
  bytes.resize(labels.size() * bytesPerVoxel);
  if (bytesPerVoxel == 1) {
    std::copy(labels.begin(), labels.end(), bytes.begin());
    return;
  }
  for (size_t v = 0; v < labels.size(); ++v) {
    bytes[2 * v] = static_cast<unsigned char>(labels[v] & 0xff);
    bytes[2 * v + 1] = static_cast<unsigned char>(labels[v] >> 8);
  }
}

// The label volume of `input`'s surfaces into `out`.
void writeLabelVolume(const ExportInput& input, OutputFile& out, bool compressed) {
  const int labelCount = static_cast<int>(input.document.surfaces.size()) - 1;
  const int bytesPerVoxel = labelCount <= 255 ? 1 : 2;
  NiftiContent content;
  content.datatype = bytesPerVoxel == 1 ? kDatatypeUint8 : kDatatypeUint16;
  content.bitsPerVoxel = 8 * bytesPerVoxel;
  content.intent = kIntentLabel;
  content.displayMax = labelCount;
  content.description = "Strativo surfaces: label k between surface k and k+1";
  content.intentName = "surfaces";
  NiftiSink sink(out, compressed, kLabelsGzipMode);
  const std::string header = niftiHeader(input, content);
  sink.write(header.data(), header.size());
  std::vector<uint16_t> labels;
  std::vector<unsigned char> bytes;
  for (int y = 0; y < input.document.height; ++y) {
    drawBScan(input.document, y, input.depth, labels);
    packLabels(labels, bytesPerVoxel, bytes);
    sink.write(bytes.data(), bytes.size());
  }
  sink.finish();
}

// --- The scan beside the labels ---------------------------------------------

// A frame as read (lines of samples, host order) as the file's voxels: rows
// of depth across the A-scans, as the labels lie, two little-endian bytes
// each.
void packFrame(const std::vector<uint16_t>& samples, int lines, int depth, std::vector<unsigned char>& bytes) {
  bytes.resize(samples.size() * 2);
  for (int x = 0; x < lines; ++x) {
    const uint16_t* line = samples.data() + static_cast<size_t>(x) * depth;
    for (int z = 0; z < depth; ++z) {
      const size_t voxel = static_cast<size_t>(z) * lines + x;
      bytes[2 * voxel] = static_cast<unsigned char>(line[z] & 0xff);
      bytes[2 * voxel + 1] = static_cast<unsigned char>(line[z] >> 8);
    }
  }
}

void streamScan(const ExportInput& input, NiftiSink& sink) {
  BioptigenFrames frames(input.volumePath.c_str());
  const BioptigenHeader& grid = frames.header();
  if (grid.linesPerFrame != input.document.width || grid.frameCount != input.document.height ||
      grid.samplesPerLine != input.depth)
    throw ExportError(input.volumePath + ": the volume changed while it was exported");
  std::vector<uint16_t> samples(static_cast<size_t>(grid.linesPerFrame) * grid.samplesPerLine);
  std::vector<unsigned char> bytes;
  for (int frame = 0; frame < grid.frameCount; ++frame) {
    frames.read(frame, samples.data());
    packFrame(samples, grid.linesPerFrame, grid.samplesPerLine, bytes);
    sink.write(bytes.data(), bytes.size());
  }
}

// The samples of `input`'s volume into `out`, on the labels' grid and
// affine, a B-scan at a time.
void writeScan(const ExportInput& input, OutputFile& out, bool compressed) {
  NiftiContent content;
  content.datatype = kDatatypeUint16;
  content.bitsPerVoxel = 16;
  content.description = "Strativo scan: the samples the surfaces were found in";
  content.intentName = "scan";
  NiftiSink sink(out, compressed, kScanGzipMode);
  const std::string header = niftiHeader(input, content);
  sink.write(header.data(), header.size());
  try {
    streamScan(input, sink);
  } catch (const VolumeReadError& e) {
    throw ExportError(e.what());
  }
  sink.finish();
}

// --- Label descriptions -----------------------------------------------------

// One line of ITK-SNAP's label descriptions: index, red, green, blue (0 to
// 255), opacity (0 to 1), visible and shown in 3D (0 or 1), then the name in
// double quotes, which are therefore kept out of it.
std::string descriptionLine(int index, const std::string& hexColour, bool shown, const std::string& name) {
  std::string quoted = onOneLine(name);
  std::replace(quoted.begin(), quoted.end(), '"', '\'');
  auto channel = [&](int at) { return hexColour.empty() ? 0 : std::stoi(hexColour.substr(at, 2), nullptr, 16); };
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%5d %5d %4d %4d %8d %2d %2d", index, channel(1), channel(3), channel(5),
                shown ? 1 : 0, shown ? 1 : 0, shown ? 1 : 0);
  return std::string(numbers) + "    \"" + quoted + "\"\n";
}

// The labels named by the report's layers, each in the overlays' colour of
// the surface at its top; 0 is ITK-SNAP's own "Clear Label".
std::string labelDescriptions(const ExportInput& input) {
  std::string text =
      "################################################\n"
      "# ITK-SNAP label descriptions of the layers of " +
      onOneLine(input.name) +
      "\n"
      "# Label k lies between surface k and surface k + 1.\n"
      "# IDX  -R-  -G-  -B-  -A-  VIS  MSH  LABEL\n"
      "################################################\n";
  text += descriptionLine(0, "", false, "Clear Label");
  const std::vector<Layer> layers = reportLayers(input.document);
  for (size_t k = 1; k < input.document.surfaces.size(); ++k)
    text += descriptionLine(static_cast<int>(k), surfaceColourHex(static_cast<int>(k - 1)), true, layers[k - 1].name);
  return text;
}

// --- The files of an export -------------------------------------------------

// The files an export writes: the labels where asked, and beside them the
// scan and the label descriptions.
struct NiftiNames {
  std::string labels, scan, descriptions;
  bool compressed = false;
};

NiftiNames niftiNames(const std::string& outPath) {
  NiftiNames names;
  names.labels = outPath;
  names.compressed = endsWith(outPath, ".nii.gz");
  if (!names.compressed && !endsWith(outPath, ".nii"))
    throw ExportError(outPath + ": a label volume's name ends in .nii or .nii.gz");
  const std::string extension = names.compressed ? ".nii.gz" : ".nii";
  const std::string stem = outPath.substr(0, outPath.size() - extension.size());
  names.scan = stem + "_scan" + extension;
  names.descriptions = stem + "_labels.txt";
  return names;
}

// The checks loadExportInput makes of the output, for a file beside it.
void refuseAsCompanion(const std::string& path, const ExportInput& input) {
  refuseIfNotRegularFile(path);
  for (const std::string& in : {input.volumePath, input.surfacesPath}) {
    if (!in.empty() && sameFile(path, in)) throw ExportError(path + ": is an input; nothing was written");
  }
}

void syncNow(const OutputFile& file) {
  if (::fsync(file.descriptor()) != 0)
    throw ExportError(file.path() + ": cannot be written (" + std::strerror(errno) + ")");
}

// Renames written files into place in the order given, all or none: every
// one is synced before the first is renamed, so that little more than a
// rename can still fail, and a failing one removes those renamed before it.
void commitTogether(const std::vector<OutputFile*>& files) {
  for (const OutputFile* file : files) syncNow(*file);
  for (size_t f = 0; f < files.size(); ++f) {
    try {
      files[f]->commit();
    } catch (...) {
      for (size_t done = 0; done < f; ++done) ::unlink(files[done]->path().c_str());
      throw;
    }
  }
}

// --- Reading ----------------------------------------------------------------

}  // namespace

void writeNiftiLabels(const ExportInput& input, const std::string& outPath) {
  const NiftiNames names = niftiNames(outPath);
  if (input.document.surfaces.size() > kMaxLabel + 1u)
    throw ExportError(outPath + ": more surfaces than 16-bit labels can hold");
  const bool withScan = !input.volumePath.empty();
  refuseAsCompanion(names.descriptions, input);
  if (withScan) refuseAsCompanion(names.scan, input);
  OutputFile labels(names.labels);
  writeLabelVolume(input, labels, names.compressed);
  OutputFile descriptions(names.descriptions);
  descriptions.write(labelDescriptions(input));
  std::unique_ptr<OutputFile> scan;
  std::vector<OutputFile*> order;
  if (withScan) {
    scan = std::make_unique<OutputFile>(names.scan);
    writeScan(input, *scan, names.compressed);
    order.push_back(scan.get());
  }
  // The labels last: the file asked for, and the one imported back, is
  // there only when the files beside it are.
  order.push_back(&descriptions);
  order.push_back(&labels);
  commitTogether(order);
}
