#pragma once
// The least volume the segmentation can work on, so that a run can refuse a
// smaller one right after reading it instead of failing in the middle of a
// step.
//
// Sizes are those of the volume convention: A-scans per B-scan (x),
// B-scans (y) and samples per A-scan (z). Both en-face sizes are expected
// to be multiples of 4 (checked before these rules). A volume that meets
// them can still fail on its content (for example when no retina shows in
// the top part of the scan); the steps report those cases themselves.

#include <string>

// Depth: the search at one eighth of the depth places three surfaces at
// least 14 and 3 samples apart, so its window needs 18 of those samples.
// Below that its separations cannot all hold, and the runs tried went on
// for more than ten minutes (a 128 x 64 x 136 scan) or failed later.
constexpr int kLeastSamplesPerAScan = 144;

// B-scans: the coarsest level has one row per 8 B-scans.
constexpr int kLeastBScans = 8;

// A-scans: found rows are smoothed over centred windows, and a row shorter
// than half its window cannot be; the tightest are the outer band's rows at
// a quarter of the width (window 15, so at least 7 entries).
constexpr int kLeastAScansPerBScan = 28;

// The fewest A-scans per B-scan that a scan of `bscans` B-scans (at least
// kLeastBScans) needs: kLeastAScansPerBScan, or more where the top
// surface's depth windows (ScanGeometry::topWindowAtLevel4 and
// topWindowAtLevel2) would find no column of the grid they search from. A
// multiple of 4; 0 for fewer B-scans, which no width makes enough.
int leastAScansPerBScan(int bscans);

// Why a volume of this size cannot be segmented, as one line without the
// file's name ("too few B-scans to segment (4); at least 8 are needed" and
// the like), or an empty string when it can. The B-scans are checked first,
// then the A-scans, then the depth.
std::string whyTooSmallToSegment(int ascansPerBScan, int bscans, int samplesPerAScan);
