#include "export/export_input.h"

#include "octvolume/bioptigen_reader.h"
#include "report/output_file.h"

namespace {

std::string documentName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) name.resize(name.size() - 4);
  return name;
}

// The volume's grid must be the document's; its depth is the scan's.
int checkVolume(const ExportOptions& options, const LayerDocument& document) {
  BioptigenHeader header;
  try {
    header = readCheckedBioptigenHeader(options.volumePath.c_str());
  } catch (const VolumeReadError& e) {
    throw ExportError(e.what());
  }
  if (header.linesPerFrame != document.width || header.frameCount != document.height) {
    throw ExportError(options.volumePath + ": the volume's grid (" + std::to_string(header.linesPerFrame) + " x " +
                      std::to_string(header.frameCount) + " A-scans x B-scans) is not the document's (" +
                      std::to_string(document.width) + " x " + std::to_string(document.height) + ", " +
                      options.surfacesPath + ")");
  }
  return header.samplesPerLine;
}

void checkDepths(const ExportOptions& options, const ExportInput& input) {
  const DepthPlace bad = firstImpossibleDepth(input.document, input.depth);
  if (bad.surface < 0) return;
  throw ExportError(options.surfacesPath + ": surface " + onOneLine(input.document.surfaces[bad.surface].name) +
                    " has depth " + std::to_string(bad.depth) + " at B-scan " + std::to_string(bad.bscan) +
                    ", A-scan " + std::to_string(bad.ascan) + ", outside the scan's " + std::to_string(input.depth) +
                    " samples");
}

void checkOutput(const ExportOptions& options) {
  refuseIfNotRegularFile(options.outPath);
  for (const std::string& in : {options.surfacesPath, options.volumePath, options.labelsPath}) {
    if (!in.empty() && sameFile(options.outPath, in))
      throw ExportError(options.outPath + ": is an input; nothing was written");
  }
}

}  // namespace

ExportInput loadExportInput(const ExportOptions& options) {
  checkOutput(options);
  ExportInput input;
  std::string error;
  refuseIfNotRegularFileToRead(options.surfacesPath);
  if (!readLayerDocumentKeepingBytes(options.surfacesPath, &input.document, &input.documentBytes, &error))
    throw ExportError(error);
  std::string source;
  if (!chooseVoxelSize(options.surfacesPath, options.voxelSizeGiven ? &options.voxelSize : nullptr, input.document,
                       &input.voxel, &source, &error))
    throw ExportError(error);
  input.surfacesPath = options.surfacesPath;
  input.name = documentName(options.surfacesPath);
  input.discRadius = options.discRadius;
  input.volumePath = options.volumePath;
  input.depth = !options.volumePath.empty()    ? checkVolume(options, input.document)
                : input.document.scanDepth > 0 ? input.document.scanDepth
                                               : kStrativoScanDepth;
  checkDepths(options, input);
  return input;
}
