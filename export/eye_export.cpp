#include "export/eye_export.h"

void writeEye(const ExportInput&, const std::string& outPath) {
  throw ExportError(outPath + ": this format is not written yet");
}
