#include "export/depth_table.h"

#include <cstdio>
#include <string>

#include "report/output_file.h"
#include "report/report_page.h"

namespace {

// Rows are gathered into pieces of about this many bytes before they are
// written: a full-size document gives some 40 MB of table.
constexpr size_t kPieceBytes = 1 << 20;

// The surface's name as the first field of its rows: valid UTF-8, guarded
// against spreadsheet formulas, quoted where needed.
std::string nameField(const std::string& name) {
  std::string row = csvRow({textCell(name)});
  row.pop_back();  // the line end
  return row;
}

// "depth_voxels,depth_um" of one column; NA for both where there is no
// usable depth.
void appendDepth(std::string* table, int depth, bool usable, double axialMicrons) {
  if (!usable) {
    table->append("NA,NA");
    return;
  }
  char microns[32];
  std::snprintf(microns, sizeof microns, "%.3f", depth * axialMicrons);
  table->append(std::to_string(depth)).append(",").append(microns);
}

void appendBscanRows(std::string* table, const ExportInput& input, int surface, int bscan) {
  const LayerDocument& document = input.document;
  const std::string name = nameField(document.surfaces[surface].name);
  const std::string start = name + "," + std::to_string(bscan) + ",";
  for (int ascan = 0; ascan < document.width; ++ascan) {
    const int depth = document.depth(surface, ascan, bscan);
    const bool usable = depth != kMissingDepth && !document.isUndefined(ascan, bscan);
    table->append(start).append(std::to_string(ascan)).append(",");
    appendDepth(table, depth, usable, input.voxel.z);
    table->push_back('\n');
  }
}

}  // namespace

void writeDepthTable(const ExportInput& input, const std::string& outPath) {
  const LayerDocument& document = input.document;
  OutputFile file(outPath);
  std::string table = csvRow({"surface", "bscan", "ascan", "depth_voxels", "depth_um"});
  for (int surface = 0; surface < static_cast<int>(document.surfaces.size()); ++surface) {
    for (int bscan = 0; bscan < document.height; ++bscan) {
      appendBscanRows(&table, input, surface, bscan);
      if (table.size() >= kPieceBytes) {
        file.write(table);
        table.clear();
      }
    }
  }
  file.write(table);
  file.commit();
}
