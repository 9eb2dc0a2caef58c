#include "export/nifti_labels.h"

void writeNiftiLabels(const ExportInput&, const std::string& outPath) {
  throw ExportError(outPath + ": this format is not written yet");
}

void importNiftiLabels(const ExportInput&, const std::string& labelsPath, const std::string&, std::ostream&) {
  throw ExportError(labelsPath + ": label volumes are not read yet");
}
