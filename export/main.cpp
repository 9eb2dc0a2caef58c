// StrativoExport: a surfaces document (and its volume) in the formats where
// researchers analyse results, and a label volume edited elsewhere back into
// a surfaces document.
//
//   StrativoExport --to npz|eye|nifti|csv [--volume F.OCT] [--voxel-size X Y Z] [--disc-radius UM]
//                  SURFACES.xml OUT
//   StrativoExport --from nifti LABELS.nii[.gz] --like SURFACES.xml OUT.xml
//
// Every input is checked before anything is written, and OUT is written
// whole or not at all. Exit status: 0 written, 1 an input is not usable or
// OUT cannot be written (one line on standard error, nothing written), 2
// bad command line.

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "export/depth_table.h"
#include "export/export_input.h"
#include "export/eye_export.h"
#include "export/nifti_labels.h"
#include "export/npz_export.h"
#include "report/command_line.h"
#include "report/output_file.h"

namespace {

constexpr const char* kProgram = "StrativoExport";

constexpr const char* kUsage =
    "usage: StrativoExport --to npz|eye|nifti|csv [options] SURFACES.xml OUT\n"
    "       StrativoExport --from nifti LABELS.nii[.gz] --like SURFACES.xml OUT.xml\n"
    "  --volume F.OCT      the scanned volume: adds it to npz, and is needed for eye\n"
    "  --voxel-size X Y Z  voxel size in micrometres across A-scans, between B-scans and in depth\n"
    "                      (0.01 to 1000; default: the document's; 3.5 3.5 1.53 for Strativo's own documents)\n"
    "  --disc-radius UM    radius of the nerve-head disc left out of the thickness maps (default 250)\n";

using Writer = std::function<void(const ExportInput&, const std::string&)>;

const std::map<std::string, Writer>& writers() {
  static const std::map<std::string, Writer> table = {
      {"npz", writeNpz}, {"eye", writeEye}, {"nifti", writeNiftiLabels}, {"csv", writeDepthTable}};
  return table;
}

bool parseFormat(const char* option, const char* value, ExportOptions* options) {
  options->format = value;
  options->importing = std::string(option) == "--from";
  const bool known = options->importing ? options->format == "nifti" : writers().count(options->format) > 0;
  if (!known) {
    std::cerr << kProgram << ": " << option << " takes " << (options->importing ? "nifti" : "npz, eye, nifti or csv")
              << ", not '" << value << "'\n";
  }
  return known;
}

// Fills `options` from argv; false after a message on standard error.
bool parseCommandLine(int argc, char** argv, ExportOptions* options) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto needs = [&](int count) { return optionHasValues(kProgram, argc, argv, i, count); };
    const ScanOptionRead scan =
        readScanOption(kProgram, argc, argv, &i, &options->voxelSize, &options->voxelSizeGiven, &options->discRadius);
    if (scan == ScanOptionRead::kRefused) return false;
    if (scan == ScanOptionRead::kRead) continue;
    if (arg == "--to" || arg == "--from") {
      if (!needs(1) || !options->format.empty()) {
        if (!options->format.empty()) std::cerr << kProgram << ": give one of --to and --from, once\n";
        return false;
      }
      if (!parseFormat(argv[i], argv[i + 1], options)) return false;
      ++i;
    } else if (arg == "--volume" || arg == "--like") {
      if (!needs(1)) return false;
      (arg == "--volume" ? options->volumePath : options->surfacesPath) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << kProgram << ": unknown option " << arg << "\n";
      return false;
    } else {
      paths.push_back(arg);
    }
  }
  if (options->format.empty()) {
    std::cerr << kProgram << ": give --to FORMAT or --from nifti\n";
    return false;
  }
  if (options->importing) {
    if (paths.size() != 2 || options->surfacesPath.empty()) return false;
    options->labelsPath = paths[0];
  } else {
    if (paths.size() != 2) return false;
    options->surfacesPath = paths[0];
  }
  options->outPath = paths[1];
  return true;
}

void run(const ExportOptions& options) {
  if (options.format == "eye" && options.volumePath.empty())
    throw ExportError("--to eye needs the volume (--volume F.OCT)");
  const ExportInput input = loadExportInput(options);
  if (options.importing) {
    importNiftiLabels(input, options.labelsPath, options.outPath, std::cout);
  } else {
    writers().at(options.format)(input, options.outPath);
  }
  std::cout << kProgram << ": wrote " << options.outPath << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  ExportOptions options;
  if (!parseCommandLine(argc, argv, &options)) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    run(options);
  } catch (const ExportError& e) {
    std::cerr << kProgram << ": " << onOneLine(e.what()) << std::endl;
    return 1;
  } catch (const OutputFileError& e) {
    std::cerr << kProgram << ": " << onOneLine(e.what()) << std::endl;
    return 1;
  }
  return 0;
}
