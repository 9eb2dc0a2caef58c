/*
 * Moves one surface between its XML element and a flat, row-by-row depth grid. Reading takes the
 * rows that the source has captured for the element, checks their shape against the grid, then
 * checks and copies the depths row by row. An empty string means success; any other is the reason
 * for refusing the document. Grid positions without a depth hold or print -1.
 */
#include "upgrade/surface_body.h"

#include <cstdio>

#include "upgrade/surface_type_table.h"
#include "upgrade/version3_xml.h"
#include "upgrade/version4_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

namespace {

// Widening before the multiplication matters: 50000 x 50000 is 2500000000, beyond a 32-bit int.
// Sizes of zero or less give 0 instead of wrapping to a huge count.
std::size_t cellCount(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

SurfaceEntry makeUnknownSurface(int width, int height) {
  SurfaceEntry surface;
  surface.depths.assign(cellCount(width, height), -1);
  return surface;
}

namespace {

std::string checkRowFit(const std::vector<DepthRow>& rows, int width, int height, RowFit fit,
                        const std::string& label) {
  const std::size_t rowLimit = static_cast<std::size_t>(height);
  const std::size_t depthLimit = static_cast<std::size_t>(width);
  const bool exact = fit == RowFit::kExact;
  // An exact fit demands equality, otherwise the grid is only an upper limit: for width 4, a row
  // of three depths is refused by the first and accepted by the second.
  if (exact ? rows.size() != rowLimit : rows.size() > rowLimit) {
    return label + " holds " + std::to_string(rows.size()) + " B-scans of depths where surface_size gives " +
           std::to_string(height);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t count = rows[r].count;
    if (exact ? count != depthLimit : count > depthLimit) {
      return label + ", B-scan " + std::to_string(r) + " holds " + std::to_string(count) +
             " depths where surface_size gives " + std::to_string(width) + " A-scans";
    }
  }
  return std::string();
}

// `flaw.index` counts through all depths of the source, so the row's start is subtracted: index
// 1007 in a row starting at 1000 is A-scan 7.
std::string describeFlaw(const DepthFlaw& flaw, const DepthRow& row, std::size_t r, const std::string& label) {
  std::string depth = "the depth";
  if (!flaw.text.empty()) depth += " \"" + flaw.text + "\"";
  return label + ", B-scan " + std::to_string(r) + ", A-scan " + std::to_string(flaw.index - row.first) + ": " + depth +
         (flaw.outOfRange ? " lies beyond the range of int" : " is not a whole number");
}

}  // namespace

std::string readVersion3Depths(const Version3Source& source, const XMLElement* surface, int width, int height,
                               RowFit fit, const std::string& label, std::vector<int>& depths) {
  // The copy below writes by grid position, so a smaller vector must not get past this point.
  if (depths.size() < cellCount(width, height)) return std::string();  // not sized by the caller
  const std::vector<DepthRow>& rows = source.rowsOf(surface);
  // Has to precede the fit check, which under `kExact` would refuse a surface without rows.
  if (rows.empty()) return std::string();  // a surface without depths
  std::string reason = checkRowFit(rows, width, height, fit, label);
  if (!reason.empty()) return reason;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const DepthRow& row = rows[r];
    // Each row is checked just before it is copied, so a refusal at row 2 leaves rows 0 and 1
    // already written; the caller should discard `depths` then.
    if (const DepthFlaw* flaw = source.firstFlaw(row.first, row.count)) {
      return describeFlaw(*flaw, row, r, label);
    }
    // Rows start at multiples of the grid width, not of their own length: with width 5, row 2
    // starts at 10, and a short row leaves -1 in its remaining columns.
    int* into = depths.data() + r * static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < row.count; ++k) into[k] = source.depth(row.first + k);
  }
  return std::string();
}

bool readSurfaceName(const XMLElement* surface, std::string& name) {
  const char* text = childText(surface, "name");
  if (text == nullptr) return false;
  name = text;
  return true;
}

void warnUnknownSurfaceName(const std::string& name) {
  std::printf("Warning: Unknown surface name = '%s'\n", name.c_str());
  std::fflush(stdout);
}

void printVersion4Surface(tinyxml2::XMLPrinter& printer, const SurfaceEntry& surface, int width, int height) {
  const SurfaceType& type = surfaceType(surface.type);
  printer.OpenElement("surface");
  printTextElement(printer, "label", type.labelCode);
  printTextElement(printer, "name", type.name);
  printTextElement(printer, "instance", surface.instance.c_str());
  const std::size_t cells = surface.depths.size();
  for (int r = 0; r < height; ++r) {
    printer.OpenElement("bscan");
    for (int k = 0; k < width; ++k) {
      const std::size_t at = static_cast<std::size_t>(r) * width + k;
      // The grid size comes from the caller, so `depths` may be shorter, for instance after the
      // surface was moved out of its record.
      printIntElement(printer, "y", at < cells ? surface.depths[at] : -1);
    }
    printer.CloseElement();
  }
  printer.CloseElement();
}

// Cuts or pads at the end only; rows are not laid out anew, so a different width shifts existing
// depths to other columns.
void fitDepths(std::vector<int>& depths, int width, int height) { depths.resize(cellCount(width, height), -1); }

}  // namespace upgrade
