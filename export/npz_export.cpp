#include "export/npz_export.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "export/npy.h"
#include "export/zip_writer.h"
#include "octvolume/bioptigen_reader.h"
#include "report/field_sectors.h"
#include "report/layer_thickness.h"

// The arrays go out as they lie in memory, which is the little-endian order
// their headers declare.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .npy entries are written in host byte order");

namespace {

size_t columnCount(const LayerDocument& document) { return static_cast<size_t>(document.width) * document.height; }

template <typename T>
std::string npyOf(const std::string& descr, const std::vector<size_t>& shape, const std::vector<T>& values) {
  return npyArray(descr, shape, values.data(), values.size() * sizeof(T));
}

// NaN wherever the depth cannot be used: none given, or an undefined column.
std::string heightsNpy(const LayerDocument& document) {
  const size_t columns = columnCount(document);
  std::vector<float> heights(document.surfaces.size() * columns, std::numeric_limits<float>::quiet_NaN());
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    const std::vector<int>& depths = document.surfaces[s].depths;
    for (size_t c = 0; c < columns; ++c) {
      if (depths[c] != kMissingDepth && document.undefined[c] == 0)
        heights[s * columns + c] = static_cast<float>(depths[c]);
    }
  }
  const std::vector<size_t> shape = {document.surfaces.size(), static_cast<size_t>(document.height),
                                     static_cast<size_t>(document.width)};
  return npyOf("<f4", shape, heights);
}

std::string namesNpy(const LayerDocument& document) {
  std::vector<std::string> names;
  for (const DocumentSurface& surface : document.surfaces) names.push_back(surface.name);
  return npyTexts(names);
}

std::string undefinedNpy(const LayerDocument& document) {
  std::vector<unsigned char> mask(columnCount(document));
  for (size_t c = 0; c < mask.size(); ++c) mask[c] = document.undefined[c] != 0 ? 1 : 0;
  return npyOf("|b1", {static_cast<size_t>(document.height), static_cast<size_t>(document.width)}, mask);
}

// The entry names of the layers' maps follow the report's map files
// ("map_ONL.png" beside "thickness_ONL.npy"), so they are as safe and as
// distinct as those.
std::string thicknessEntryName(const std::string& mapFile) {
  const size_t prefix = std::strlen("map_"), suffix = std::strlen(".png");
  return "thickness_" + mapFile.substr(prefix, mapFile.size() - prefix - suffix) + ".npy";
}

void addThicknessMaps(const ExportInput& input, ZipWriter& zip) {
  const LayerDocument& document = input.document;
  const FieldSectors field(document, input.voxel, input.discRadius);
  const std::vector<Layer> layers = reportLayers(document);
  const std::vector<std::string> files = mapFileNames(layers);
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::vector<float> map = thicknessMap(document, field, layers[i]);
    zip.add(thicknessEntryName(files[i]),
            npyOf("<f4", {static_cast<size_t>(document.height), static_cast<size_t>(document.width)}, map));
  }
}

// The volume's B-scans one at a time, after the .npy header: each frame is
// A-scans of depth samples, which is C order for [B-scans, A-scans, depth].
class VolumePieces {
public:
  explicit VolumePieces(const std::string& path) : frames_(path.c_str()) {
    const BioptigenHeader& header = frames_.header();
    shape_ = {static_cast<size_t>(header.frameCount), static_cast<size_t>(header.linesPerFrame),
              static_cast<size_t>(header.samplesPerLine)};
    header_ = npyHeader("<u2", shape_);
  }

  uint64_t entrySize() const { return header_.size() + uint64_t{2} * shape_[0] * shape_[1] * shape_[2]; }

  // The next piece: the header first, then frame after frame. Throws
  // VolumeReadError (ZipWriter reports it as the archive's failure).
  void next(std::string* piece) {
    if (nextFrame_ < 0) {
      *piece = header_;
    } else if (static_cast<size_t>(nextFrame_) < shape_[0]) {
      readFrame(piece);
    } else {
      piece->clear();
    }
    ++nextFrame_;
  }

private:
  void readFrame(std::string* piece) {
    samples_.resize(shape_[1] * shape_[2]);
    frames_.read(nextFrame_, samples_.data());
    piece->assign(reinterpret_cast<const char*>(samples_.data()), samples_.size() * sizeof(uint16_t));
  }

  BioptigenFrames frames_;
  std::vector<size_t> shape_;
  std::string header_;
  std::vector<uint16_t> samples_;
  int nextFrame_ = -1;  // -1: the header comes next
};

void addVolume(const std::string& volumePath, ZipWriter& zip) {
  std::shared_ptr<VolumePieces> pieces;
  try {
    pieces = std::make_shared<VolumePieces>(volumePath);
  } catch (const VolumeReadError& e) {
    throw ExportError(e.what());
  }
  zip.addStreamed("volume.npy", pieces->entrySize(), [pieces](std::string* piece) { pieces->next(piece); });
}

}  // namespace

void writeNpz(const ExportInput& input, const std::string& outPath) {
  const LayerDocument& document = input.document;
  OutputFile file(outPath);
  ZipWriter zip(file);
  zip.add("heights.npy", heightsNpy(document));
  zip.add("names.npy", namesNpy(document));
  const std::vector<double> voxel = {input.voxel.x, input.voxel.y, input.voxel.z};
  zip.add("voxel_size_um.npy", npyOf("<f8", {3}, voxel));
  zip.add("undefined.npy", undefinedNpy(document));
  addThicknessMaps(input, zip);
  if (!input.volumePath.empty()) addVolume(input.volumePath, zip);
  zip.close();
  file.commit();
}
