#include "export/nifti_labels.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include <string>
#include <vector>

#include "export/nifti_format.h"
#include "report/document_patch.h"
#include "report/output_file.h"

using namespace nifti_detail;

namespace {

// The label file through zlib, which reads a plain file as it is.
class LabelSource {
public:
  explicit LabelSource(const std::string& path) : path_(path) {
    refuseIfNotRegularFileToRead(path);
    // The size is taken from the descriptor that is read, so that it is the
    // size of the very file whose header it bounds.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      throw ExportError(path + ": cannot be read (" + std::strerror(error) + ")");
    }
    fileSize_ = static_cast<uint64_t>(info.st_size);
    gz_ = gzdopen(fd, "rb");
    if (gz_ == nullptr) {
      ::close(fd);
      throw ExportError(path + ": cannot be read");
    }
    gzbuffer(gz_, kGzipBuffer);
  }
  ~LabelSource() { gzclose_r(gz_); }
  LabelSource(const LabelSource&) = delete;
  LabelSource& operator=(const LabelSource&) = delete;

  // The file's size in bytes, compressed or not.
  uint64_t fileSize() const { return fileSize_; }

  // Whether the file is a gzip stream; known once something has been read.
  bool compressed() const { return gzdirect(gz_) == 0; }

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

  // Reads past `size` bytes in pieces of a fixed size, so that what a
  // header claims costs time to read through, never memory; throws
  // ExportError saying that the file ends in `where`.
  void skip(uint64_t size, const std::string& where) {
    std::vector<char> piece(std::min<uint64_t>(size, kGzipBuffer));
    while (size > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, piece.size()));
      readAll(piece.data(), chunk, where);
      size -= chunk;
    }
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
  uint64_t fileSize_ = 0;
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

// A gzip stream never holds more than this many bytes per byte of its own:
// deflate spends at least two bits (a length code and a distance code of
// one bit each) on a match, and a match is at most 258 bytes.
constexpr double kMaxGzipExpansion = 258 * 4;

// An integral byte count of a header field, which can be as large as a
// float.
std::string byteCount(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", bytes);
  return text;
}

// Where the voxels start, checked against the file's size before anything
// the header claims is read: a plain file must hold every voxel from
// vox_offset on, and a gzip stream can hold at most kMaxGzipExpansion times
// its own size. Throws ExportError otherwise, and for a vox_offset that is
// no byte of a single .nii file. A stream within the bound may still end
// early; reading finds that out in bounded memory (the extensions in
// pieces, the voxels a B-scan at a time).
uint64_t voxelStart(const LabelSource& source, const NiftiHeader& header, int bytesPerVoxel, const std::string& path) {
  const double offset = header.voxOffset;
  if (!(offset >= kVoxelOffset) || offset != std::floor(offset))
    throw ExportError(path + ": its vox_offset (" + std::to_string(offset) + ") is not that of a single .nii file");
  const double voxelBytes = static_cast<double>(header.dim[1]) * header.dim[2] * header.dim[3] * bytesPerVoxel;
  const double size = static_cast<double>(source.fileSize());
  const std::string claim = ": the file is truncated: its header puts " + byteCount(voxelBytes) +
                            " bytes of voxels from byte " + byteCount(offset) + " (vox_offset) on, ";
  if (!source.compressed() && offset + voxelBytes > size)
    throw ExportError(path + claim + "but it has " + byteCount(size) + " bytes");
  if (source.compressed() && offset + voxelBytes > kMaxGzipExpansion * size) {
    throw ExportError(path + claim + "more than its " + byteCount(size) + " bytes of gzip can hold (at most " +
                      byteCount(kMaxGzipExpansion) + " times as many)");
  }
  return static_cast<uint64_t>(offset);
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

// How many unreadable columns the import names, so that the line stays
// short while the user still learns where to look.
constexpr size_t kNamedColumns = 5;

// What the import made of the label volume.
struct ImportedColumns {
  LayerDocument document;
  long long unreadable = 0;                         // edited columns read as -1
  long long readable = 0;                           // columns that read, edited or not
  bool anyLabel = false;                            // a voxel other than 0 anywhere
  std::vector<std::array<int, 2>> firstUnreadable;  // (B-scan, A-scan) of the first kNamedColumns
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
    readColumns(result);
    for (int x = 0; x < width_; ++x) {
      if (reader_.readable(x)) ++result.readable;
      if (edited_[x]) storeColumn(x, y, result);
    }
  }

private:
  void readColumns(ImportedColumns& result) {
    const bool isSigned =
        header_.datatype == kDatatypeInt8 || header_.datatype == kDatatypeInt16 || header_.datatype == kDatatypeInt32;
    std::fill(edited_.begin(), edited_.end(), 0);
    reader_.start();
    for (int z = 0; z < like_.depth; ++z) {
      for (int x = 0; x < width_; ++x) {
        const size_t voxel = static_cast<size_t>(z) * width_ + x;
        const long long label = labelAt(bytes_.data(), voxel, bytesPerVoxel_, isSigned, header_.swapped);
        if (label != drawn_[voxel]) edited_[x] = 1;
        if (label != 0) result.anyLabel = true;
        reader_.add(x, z, label);
      }
    }
  }

  void storeColumn(int x, int y, ImportedColumns& result) {
    const bool readable = reader_.readable(x);
    if (!readable) {
      ++result.unreadable;
      if (result.firstUnreadable.size() < kNamedColumns) result.firstUnreadable.push_back({y, x});
    }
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

// The line that counts the columns read as -1 and names the first of them,
// B-scans and A-scans from 0 as in the long table.
std::string unreadableLine(const ImportedColumns& result) {
  const bool one = result.unreadable == 1;
  std::string line = std::to_string(result.unreadable) + (one ? " column" : " columns") + " could not be read: ";
  for (size_t i = 0; i < result.firstUnreadable.size(); ++i) {
    line += (i > 0 ? ", " : "") + std::string("B-scan ") + std::to_string(result.firstUnreadable[i][0]) + " A-scan " +
            std::to_string(result.firstUnreadable[i][1]);
  }
  const long long more = result.unreadable - static_cast<long long>(result.firstUnreadable.size());
  if (more > 0) line += " and " + std::to_string(more) + " more";
  return line + (one ? "; its surfaces are -1" : "; their surfaces are -1");
}

// A label volume of which not one column reads would give a document with
// no depths at all (every edited column -1): an empty segmentation saved by
// mistake, most likely, which is refused rather than written. An unedited
// volume of a document without depths reads no column either, but edits
// none, and gives its document back.
void refuseIfNothingReads(const ImportedColumns& result, const std::string& path) {
  if (result.unreadable == 0 || result.readable > 0) return;
  const long long columns = static_cast<long long>(result.document.width) * result.document.height;
  throw ExportError(path + ": not one of its " + std::to_string(columns) + " columns can be read (" +
                    (result.anyLabel ? "as 0s, labels that never decrease, then 0s" : "every voxel is 0") +
                    "): no surfaces to import");
}

}  // namespace

void importNiftiLabels(const ExportInput& like, const std::string& labelsPath, const std::string& outPath,
                       std::ostream& progress) {
  LabelSource source(labelsPath);
  const NiftiHeader header = readHeader(source, labelsPath);
  const int bytesPerVoxel = bytesPerLabel(header, labelsPath);
  checkGrid(header, like, labelsPath);
  checkOrientation(header, like, labelsPath);
  source.skip(voxelStart(source, header, bytesPerVoxel, labelsPath) - kHeaderSize, "its header extensions");
  ImportedColumns result;
  result.document = like.document;
  BScanImporter importer(like, header, bytesPerVoxel);
  for (int y = 0; y < like.document.height; ++y) importer.import(source, y, result);
  source.checkEnd();
  refuseIfNothingReads(result, labelsPath);
  if (result.unreadable > 0) progress << unreadableLine(result) << std::endl;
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
