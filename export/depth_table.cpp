#include "export/depth_table.h"

void writeDepthTable(const ExportInput&, const std::string& outPath) {
  throw ExportError(outPath + ": this format is not written yet");
}
