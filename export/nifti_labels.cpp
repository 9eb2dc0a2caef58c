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

#include "octvolume/bioptigen_reader.h"
#include "report/document_patch.h"
#include "report/figures.h"
#include "report/layer_thickness.h"
#include "report/output_file.h"

namespace {

// NIfTI-1 layout: header size, where the voxels start, codes used here.
constexpr int kHeaderSize = 348;
constexpr int kVoxelOffset = 352;
constexpr int kDatatypeInt8 = 256, kDatatypeUint8 = 2, kDatatypeInt16 = 4, kDatatypeUint16 = 512, kDatatypeInt32 = 8,
              kDatatypeUint32 = 768;
constexpr int kUnitsMillimetre = 2;
constexpr int kXformScanner = 1;
constexpr int kIntentNone = 0, kIntentLabel = 1002;
constexpr int kNifti2HeaderSize = 540;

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
constexpr unsigned kGzipBuffer = 1u << 18;

// Where the axes point in RAS (right, anterior, superior) coordinates: i
// across the A-scans to the left, j in depth to posterior, k across the
// B-scans to inferior.
constexpr std::array<std::array<double, 3>, 3> kAxisDirections = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
constexpr const char* kAxisNames[3] = {"i (across the A-scans)", "j (in depth)", "k (across the B-scans)"};
// The axes' rotation as the qform's quaternion (b, c, d), its last axis
// reflected (qfac -1): a half turn about the superior axis.
constexpr std::array<float, 3> kQuaternion = {0, 0, 1};
constexpr float kQfac = -1;

constexpr double kVoxelSizeTolerance = 1e-3;   // relative
constexpr double kAxisCosineTolerance = 1e-3;  // about 2.5 degrees
constexpr int kMaxLabel = 65535;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// --- Labels of a column -------------------------------------------------

// The depths the column (x, y) is drawn at, in `drawn`: never decreasing
// (see the header). False when nothing is drawn: no depth, or all at one.
bool drawnDepths(const LayerDocument& document, int x, int y, std::vector<int>& drawn) {
  const int count = static_cast<int>(document.surfaces.size());
  int first = kMissingDepth;
  for (int s = 0; s < count && first == kMissingDepth; ++s) first = document.depth(s, x, y);
  if (first == kMissingDepth) return false;
  int deepest = first;
  for (int s = 0; s < count; ++s) {
    deepest = std::max(deepest, document.depth(s, x, y));
    drawn[s] = deepest;
  }
  return drawn.front() < drawn.back();
}

// The labels of B-scan `y` of `document`, row after row of depth: labels[z *
// width + x].
void drawBScan(const LayerDocument& document, int y, int depth, std::vector<uint16_t>& labels) {
  const int width = document.width;
  labels.assign(static_cast<size_t>(width) * depth, 0);
  std::vector<int> drawn(document.surfaces.size());
  for (int x = 0; x < width; ++x) {
    if (!drawnDepths(document, x, y, drawn)) continue;
    for (size_t s = 0; s + 1 < drawn.size(); ++s) {
      for (int z = drawn[s]; z < drawn[s + 1]; ++z)
        labels[static_cast<size_t>(z) * width + x] = static_cast<uint16_t>(s + 1);
    }
  }
}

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

// Voxel size in mm along i, j, k.
std::array<double, 3> axisSpacing(const VoxelSize& um) { return {um.x / 1000, um.z / 1000, um.y / 1000}; }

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

// The label file through zlib, which reads a plain file as it is.
class LabelSource {
public:
  explicit LabelSource(const std::string& path) : path_(path) {
    refuseIfNotRegularFileToRead(path);
    gz_ = gzopen(path.c_str(), "rb");
    if (gz_ == nullptr) throw ExportError(path + ": cannot be read");
    gzbuffer(gz_, kGzipBuffer);
  }
  ~LabelSource() { gzclose_r(gz_); }
  LabelSource(const LabelSource&) = delete;
  LabelSource& operator=(const LabelSource&) = delete;

  // Reads up to `size` bytes; returns how many (fewer at the end of the
  // file). Throws ExportError for a damaged gzip stream.
  size_t read(void* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size - done, 1u << 30));
      const int n = gzread(gz_, static_cast<char*>(bytes) + done, chunk);
      if (n < 0) throw damaged();
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // Reads exactly `size` bytes, else throws ExportError saying that the
  // file ends in `where`.
  void readAll(void* bytes, size_t size, const std::string& where) {
    if (read(bytes, size) != size) throw ExportError(path_ + ": the file ends in " + where + ": it is truncated");
  }

  // Throws ExportError when the gzip stream does not end cleanly after
  // the voxels (a truncated or damaged trailer).
  void checkEnd() {
    char extra = 0;
    read(&extra, 1);
    int code = Z_OK;
    gzerror(gz_, &code);
    if (code == Z_BUF_ERROR) throw ExportError(path_ + ": the gzip stream is truncated");
    if (code != Z_OK) throw damaged();
  }

private:
  ExportError damaged() {
    int code = Z_OK;
    const char* message = gzerror(gz_, &code);
    return ExportError(path_ + ": cannot be read (" + (code == Z_ERRNO ? std::strerror(errno) : message) + ")");
  }

  std::string path_;
  gzFile gz_ = nullptr;
};

// The header fields the import checks, in host order.
struct NiftiHeader {
  bool swapped = false;
  std::array<int, 8> dim{};
  int datatype = 0, bitpix = 0;
  std::array<double, 8> pixdim{};
  double voxOffset = 0, sclSlope = 0, sclInter = 0;
  int qformCode = 0, sformCode = 0;
  std::array<double, 3> quatern{};
  std::array<std::array<double, 4>, 3> srow{};
};

class HeaderReader {
public:
  HeaderReader(const unsigned char* bytes, bool swapped) : bytes_(bytes), swapped_(swapped) {}
  uint32_t raw(int offset, int size) const {
    uint32_t value = 0;
    for (int b = 0; b < size; ++b) {
      const int from = swapped_ ? size - 1 - b : b;
      value |= static_cast<uint32_t>(bytes_[offset + from]) << (8 * b);
    }
    return value;
  }
  int int16(int offset) const { return static_cast<int16_t>(raw(offset, 2)); }
  int int32(int offset) const { return static_cast<int32_t>(raw(offset, 4)); }
  double float32(int offset) const {
    const uint32_t bits = raw(offset, 4);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
  }

private:
  const unsigned char* bytes_;
  bool swapped_;
};

// Which byte order `bytes` holds, from its header size; throws ExportError
// for anything but a single-file NIfTI-1.
bool headerIsSwapped(const unsigned char* bytes, const std::string& path) {
  const uint32_t size = HeaderReader(bytes, false).raw(0, 4);
  const uint32_t swappedSize = HeaderReader(bytes, true).raw(0, 4);
  if (size == kNifti2HeaderSize || swappedSize == kNifti2HeaderSize)
    throw ExportError(path + ": a NIfTI-2 file; save the labels as NIfTI-1 (.nii or .nii.gz)");
  if (size != kHeaderSize && swappedSize != kHeaderSize) throw ExportError(path + ": not a NIfTI-1 file");
  if (std::memcmp(bytes + 344, "ni1", 4) == 0)
    throw ExportError(path + ": a NIfTI header without its voxels (.hdr/.img); save the labels as one .nii or .nii.gz");
  if (std::memcmp(bytes + 344, "n+1", 4) != 0) throw ExportError(path + ": not a NIfTI-1 file (no n+1 magic)");
  return size != kHeaderSize;
}

NiftiHeader readHeader(LabelSource& source, const std::string& path) {
  std::array<unsigned char, kHeaderSize> bytes{};
  if (source.read(bytes.data(), bytes.size()) != bytes.size())
    throw ExportError(path + ": not a NIfTI-1 file (shorter than its header)");
  NiftiHeader header;
  header.swapped = headerIsSwapped(bytes.data(), path);
  const HeaderReader in(bytes.data(), header.swapped);
  for (int d = 0; d < 8; ++d) header.dim[d] = in.int16(40 + 2 * d);
  header.datatype = in.int16(70);
  header.bitpix = in.int16(72);
  for (int d = 0; d < 8; ++d) header.pixdim[d] = in.float32(76 + 4 * d);
  header.voxOffset = in.float32(108);
  header.sclSlope = in.float32(112);
  header.sclInter = in.float32(116);
  header.qformCode = in.int16(252);
  header.sformCode = in.int16(254);
  for (int q = 0; q < 3; ++q) header.quatern[q] = in.float32(256 + 4 * q);
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 4; ++c) header.srow[row][c] = in.float32(280 + 16 * row + 4 * c);
  }
  return header;
}

// Bytes per voxel of an integer datatype; throws ExportError for others.
int bytesPerLabel(const NiftiHeader& header, const std::string& path) {
  int bytes = 0;
  switch (header.datatype) {
    case kDatatypeInt8:
    case kDatatypeUint8:
      bytes = 1;
      break;
    case kDatatypeInt16:
    case kDatatypeUint16:
      bytes = 2;
      break;
    case kDatatypeInt32:
    case kDatatypeUint32:
      bytes = 4;
      break;
    default:
      throw ExportError(path + ": its voxels (NIfTI datatype " + std::to_string(header.datatype) +
                        ") are not integer labels");
  }
  if (header.bitpix != 8 * bytes)
    throw ExportError(path + ": its bitpix (" + std::to_string(header.bitpix) + ") does not match its datatype");
  const bool scaled = header.sclSlope != 0 && (header.sclSlope != 1 || header.sclInter != 0);
  if (scaled) throw ExportError(path + ": its voxels are scaled (scl_slope, scl_inter): they are not labels");
  return bytes;
}

// When only the depth differs, the likely cause: an export and an import
// that did not both name the volume.
std::string depthHint(const NiftiHeader& header, const std::array<int, 3>& expected) {
  if (header.dim[1] != expected[0] || header.dim[3] != expected[2] || header.dim[2] == expected[1]) return "";
  return "; the depth is the --volume's, else the document's, else 1024: import with the export's --volume";
}

void checkGrid(const NiftiHeader& header, const ExportInput& like, const std::string& path) {
  const std::array<int, 3> expected = {like.document.width, like.depth, like.document.height};
  bool same = header.dim[0] >= 3 && header.dim[0] <= 7;
  for (int d = 1; d <= 3; ++d) same = same && header.dim[d] == expected[d - 1];
  for (int d = 4; same && d <= header.dim[0]; ++d) same = header.dim[d] == 1;
  if (same) return;
  std::string shape;
  for (int d = 1; d <= std::clamp(header.dim[0], 1, 7); ++d)
    shape += (d > 1 ? " x " : "") + std::to_string(header.dim[d]);
  throw ExportError(path + ": the label volume is " + shape + " voxels, not " + std::to_string(expected[0]) + " x " +
                    std::to_string(expected[1]) + " x " + std::to_string(expected[2]) +
                    " (A-scans x depth x B-scans) as the --like document's" + depthHint(header, expected));
}

using Matrix3 = std::array<std::array<double, 3>, 3>;  // [row][axis]

// The rotation of the qform's quaternion, its last axis times qfac.
Matrix3 qformRotation(const NiftiHeader& header) {
  const double b = header.quatern[0], c = header.quatern[1], d = header.quatern[2];
  const double a = std::sqrt(std::max(0.0, 1 - b * b - c * c - d * d));
  const double qfac = header.pixdim[0] < 0 ? -1 : 1;
  return {{{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), qfac * 2 * (b * d + a * c)},
           {2 * (b * c + a * d), a * a + c * c - b * b - d * d, qfac * 2 * (c * d - a * b)},
           {2 * (b * d - a * c), 2 * (c * d + a * b), qfac * (a * a + d * d - c * c - b * b)}}};
}

// The 3 x 3 part of the voxel-to-world affine: the sform, else the qform.
Matrix3 orientation(const NiftiHeader& header, const std::string& path) {
  Matrix3 affine{};
  if (header.sformCode > 0) {
    for (int row = 0; row < 3; ++row) {
      for (int axis = 0; axis < 3; ++axis) affine[row][axis] = header.srow[row][axis];
    }
    return affine;
  }
  if (header.qformCode <= 0)
    throw ExportError(path + ": the label volume gives no orientation (sform_code and qform_code are 0)");
  const Matrix3 rotation = qformRotation(header);
  for (int row = 0; row < 3; ++row) {
    for (int axis = 0; axis < 3; ++axis) affine[row][axis] = rotation[row][axis] * header.pixdim[axis + 1];
  }
  return affine;
}

std::string vectorText(double x, double y, double z) {
  auto one = [](double v) {
    const double rounded = std::round(v * 1000) / 1000;
    std::string text = std::to_string(rounded == 0 ? 0.0 : rounded);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
  };
  return "(" + one(x) + ", " + one(y) + ", " + one(z) + ")";
}

// Each axis must point where writeNiftiLabels points it and have its voxel
// size.
void checkOrientation(const NiftiHeader& header, const ExportInput& like, const std::string& path) {
  const Matrix3 affine = orientation(header, path);
  const std::array<double, 3> spacing = axisSpacing(like.voxel);
  for (int axis = 0; axis < 3; ++axis) {
    const double x = affine[0][axis], y = affine[1][axis], z = affine[2][axis];
    const double length = std::sqrt(x * x + y * y + z * z);
    const std::array<double, 3>& want = kAxisDirections[axis];
    const double cosine = length > 0 ? (x * want[0] + y * want[1] + z * want[2]) / length : 0;
    if (!(cosine > 1 - kAxisCosineTolerance)) {
      throw ExportError(path + ": axis " + kAxisNames[axis] + " of the label volume points " +
                        vectorText(x / length, y / length, z / length) + " in RAS, not " +
                        vectorText(want[0], want[1], want[2]) + ": it is reoriented or transposed");
    }
    if (!(std::abs(length - spacing[axis]) <= kVoxelSizeTolerance * spacing[axis])) {
      throw ExportError(path + ": the voxel size along axis " + kAxisNames[axis] + " is " + std::to_string(length) +
                        " mm, not the --like document's " + std::to_string(spacing[axis]) +
                        " mm: import with the export's --voxel-size");
    }
  }
}

// Skips the extensions up to the voxels.
void skipToVoxels(LabelSource& source, const NiftiHeader& header, const std::string& path) {
  const double offset = header.voxOffset;
  if (!(offset >= kVoxelOffset) || offset != std::floor(offset) || offset > 1e9)
    throw ExportError(path + ": its vox_offset (" + std::to_string(offset) + ") is not that of a single .nii file");
  std::vector<char> skipped(static_cast<size_t>(offset) - kHeaderSize);
  source.readAll(skipped.data(), skipped.size(), "its header extensions");
}

// Label `voxel` of `bytes` in host order; values too large for an int are
// given as -1 (no label).
long long labelAt(const unsigned char* bytes, size_t voxel, int size, bool isSigned, bool swapped) {
  const unsigned char* at = bytes + voxel * size;
  uint32_t value = 0;
  for (int b = 0; b < size; ++b) value |= static_cast<uint32_t>(at[swapped ? size - 1 - b : b]) << (8 * b);
  if (!isSigned) return value;
  if (size == 1) return static_cast<int8_t>(value);
  if (size == 2) return static_cast<int16_t>(value);
  return static_cast<int32_t>(value);
}

// Reads the columns of one B-scan, row after row of depth, into surfaces
// (see the header): one small state per column.
class ColumnReader {
public:
  ColumnReader(int width, int surfaceCount)
      : width_(width), surfaceCount_(surfaceCount), state_(width), last_(width), depths_(width * surfaceCount) {}

  void start() {
    std::fill(state_.begin(), state_.end(), State::Above);
    std::fill(last_.begin(), last_.end(), 0);
  }

  void add(int x, int z, long long label) {
    State& state = state_[x];
    if (state == State::Unreadable) return;
    if (label < 0 || label >= surfaceCount_) return void(state = State::Unreadable);
    if (state == State::Below) {
      if (label != 0) state = State::Unreadable;
    } else if (label == 0) {
      if (state == State::Within) {
        setSurfaces(x, last_[x] + 1, surfaceCount_, z);
        state = State::Below;
      }
    } else if (label < last_[x]) {
      state = State::Unreadable;
    } else {
      setSurfaces(x, last_[x] + 1, static_cast<int>(label), z);
      last_[x] = static_cast<int>(label);
      state = State::Within;
    }
  }

  // After the last row: whether column x read, and its surface s (from 0).
  bool readable(int x) const { return state_[x] == State::Below; }
  int surface(int x, int s) const { return depths_[static_cast<size_t>(x) * surfaceCount_ + s]; }

private:
  enum class State : unsigned char { Above, Within, Below, Unreadable };

  // Surfaces `from` to `to` (from 1) of column x lie at z.
  void setSurfaces(int x, int from, int to, int z) {
    for (int s = from; s <= to; ++s) depths_[static_cast<size_t>(x) * surfaceCount_ + s - 1] = z;
  }

  int width_, surfaceCount_;
  std::vector<State> state_;
  std::vector<int> last_;
  std::vector<int> depths_;
};

// What the import made of the label volume.
struct ImportedColumns {
  LayerDocument document;
  long long unreadable = 0;
};

// B-scan y of the label file into `result`: columns drawn as `like` draws
// them keep their depths, the others are read.
class BScanImporter {
public:
  BScanImporter(const ExportInput& like, const NiftiHeader& header, int bytesPerVoxel)
      : like_(like),
        header_(header),
        bytesPerVoxel_(bytesPerVoxel),
        width_(like.document.width),
        bytes_(static_cast<size_t>(width_) * like.depth * bytesPerVoxel),
        edited_(width_),
        reader_(width_, static_cast<int>(like.document.surfaces.size())) {}

  void import(LabelSource& source, int y, ImportedColumns& result) {
    source.readAll(bytes_.data(), bytes_.size(), "B-scan " + std::to_string(y) + " of the labels");
    drawBScan(like_.document, y, like_.depth, drawn_);
    readColumns();
    for (int x = 0; x < width_; ++x) {
      if (edited_[x]) storeColumn(x, y, result);
    }
  }

private:
  void readColumns() {
    const bool isSigned =
        header_.datatype == kDatatypeInt8 || header_.datatype == kDatatypeInt16 || header_.datatype == kDatatypeInt32;
    std::fill(edited_.begin(), edited_.end(), 0);
    reader_.start();
    for (int z = 0; z < like_.depth; ++z) {
      for (int x = 0; x < width_; ++x) {
        const size_t voxel = static_cast<size_t>(z) * width_ + x;
        const long long label = labelAt(bytes_.data(), voxel, bytesPerVoxel_, isSigned, header_.swapped);
        if (label != drawn_[voxel]) edited_[x] = 1;
        reader_.add(x, z, label);
      }
    }
  }

  void storeColumn(int x, int y, ImportedColumns& result) {
    const bool readable = reader_.readable(x);
    if (!readable) ++result.unreadable;
    const size_t column = static_cast<size_t>(y) * width_ + x;
    for (size_t s = 0; s < result.document.surfaces.size(); ++s) {
      result.document.surfaces[s].depths[column] = readable ? reader_.surface(x, static_cast<int>(s)) : kMissingDepth;
    }
  }

  const ExportInput& like_;
  const NiftiHeader& header_;
  int bytesPerVoxel_, width_;
  std::vector<unsigned char> bytes_;
  std::vector<uint16_t> drawn_;
  std::vector<unsigned char> edited_;
  ColumnReader reader_;
};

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

void importNiftiLabels(const ExportInput& like, const std::string& labelsPath, const std::string& outPath,
                       std::ostream& progress) {
  LabelSource source(labelsPath);
  const NiftiHeader header = readHeader(source, labelsPath);
  const int bytesPerVoxel = bytesPerLabel(header, labelsPath);
  checkGrid(header, like, labelsPath);
  checkOrientation(header, like, labelsPath);
  skipToVoxels(source, header, labelsPath);
  ImportedColumns result{like.document, 0};
  BScanImporter importer(like, header, bytesPerVoxel);
  for (int y = 0; y < like.document.height; ++y) importer.import(source, y, result);
  source.checkEnd();
  if (result.unreadable > 0)
    progress << result.unreadable << " columns could not be read: their surfaces are -1" << std::endl;
  std::string patched;
  try {
    patched = patchDepths(like.documentBytes, like.document, result.document);
  } catch (const std::runtime_error& e) {
    throw ExportError(outPath + ": not written: in the --like document, " + e.what());
  }
  OutputFile out(outPath);
  out.write(patched);
  out.commit();
}
