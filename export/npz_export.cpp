#include "export/npz_export.h"

void writeNpz(const ExportInput&, const std::string& outPath) {
  throw ExportError(outPath + ": this format is not written yet");
}
