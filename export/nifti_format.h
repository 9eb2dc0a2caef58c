#pragma once
// What the NIfTI label export and its import share: the NIfTI-1 layout and
// codes used, where the axes point, and how a column of a document is drawn
// as labels (nifti_labels.h states the rule). Internal to the export.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "report/layer_document.h"

namespace nifti_detail {

// NIfTI-1 layout: header size, where the voxels start, codes used here.
inline constexpr int kHeaderSize = 348;
inline constexpr int kVoxelOffset = 352;
inline constexpr int kDatatypeInt8 = 256, kDatatypeUint8 = 2, kDatatypeInt16 = 4, kDatatypeUint16 = 512,
                     kDatatypeInt32 = 8, kDatatypeUint32 = 768;
inline constexpr int kUnitsMillimetre = 2;
inline constexpr int kXformScanner = 1;
inline constexpr int kIntentNone = 0, kIntentLabel = 1002;
inline constexpr int kNifti2HeaderSize = 540;

inline constexpr unsigned kGzipBuffer = 1u << 18;

// Where the axes point in RAS (right, anterior, superior) coordinates: i
// across the A-scans to the left, j in depth to posterior, k across the
// B-scans to inferior.
inline constexpr std::array<std::array<double, 3>, 3> kAxisDirections = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
inline constexpr const char* kAxisNames[3] = {"i (across the A-scans)", "j (in depth)", "k (across the B-scans)"};
// The axes' rotation as the qform's quaternion (b, c, d), its last axis
// reflected (qfac -1): a half turn about the superior axis.
inline constexpr std::array<float, 3> kQuaternion = {0, 0, 1};
inline constexpr float kQfac = -1;

inline constexpr double kVoxelSizeTolerance = 1e-3;   // relative
inline constexpr double kAxisCosineTolerance = 1e-3;  // about 2.5 degrees
inline constexpr int kMaxLabel = 65535;

// The voxel size in mm along i, j, k.
std::array<double, 3> axisSpacing(const VoxelSize& um);

// True when `text` ends with `end`.
bool endsWith(const std::string& text, const std::string& end);

// The depths the column (x, y) is drawn at, in `drawn`: never decreasing.
// False when nothing is drawn: no depth, or all at one.
bool drawnDepths(const LayerDocument& document, int x, int y, std::vector<int>& drawn);

// The labels of B-scan `y` of `document`, row after row of depth: labels[z *
// width + x].
void drawBScan(const LayerDocument& document, int y, int depth, std::vector<uint16_t>& labels);

}  // namespace nifti_detail
