#include "strativo/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "digest/sha256.h"
#include "imageops/image_ops.h"
#include "octvolume/bioptigen_reader.h"
#include "parallel/worker_threads.h"
#include "segmentation/common/search_failure.h"
#include "segmentation/common/size_requirements.h"
#include "segmentation/layer_segmenter.h"
#include "strativo/memory_guard.h"
#include "strativo/process_stats.h"
#include "strativo/run_memory.h"
#include "strativo/run_record.h"
#include "strativo/working_volume.h"
#include "surfacefile/replace_file.h"
#include "surfacefile/surfaces_writer.h"

namespace {

void printUsage() { std::cout << "Strativo.exe [filename.OCT] [surfaces.xml]" << std::endl; }

struct RunArguments {
  std::string volume;
  std::string output;
  OuterStepOptions outer;
  bool runRecord = false;            // --run-record; an adaptive band always has one
  std::size_t memoryLimitBytes = 0;  // --memory-limit GB; 0 for none
};

// A run refused for its memory under a limit ends with this status, so that
// a batch can tell it from every other failure and try again with more.
constexpr int kMemoryRefusalStatus = 3;

enum class ArgumentsVerdict { Run, WrongCount, BadOption };

bool parseOuterBand(const std::string& value, OuterStepOptions* outer) {
  if (value == "default") {
    outer->band = OuterBandMode::Default;
  } else if (value == "adaptive") {
    outer->band = OuterBandMode::Adaptive;
  } else {
    std::cerr << "Strativo: --outer-band takes default or adaptive, not '" << value << "'" << std::endl;
    return false;
  }
  return true;
}

// --memory-limit's value: gigabytes (10^9 bytes), a positive decimal number.
bool parseMemoryLimit(const std::string& value, std::size_t* bytes) {
  char* end = nullptr;
  errno = 0;
  const double gigabytes = std::strtod(value.c_str(), &end);
  if (errno != 0 || end == value.c_str() || *end != '\0' || !(gigabytes > 0 && gigabytes <= 1e9)) {
    std::cerr << "Strativo: --memory-limit takes gigabytes (10^9 bytes), a number above 0, not '" << value << "'"
              << std::endl;
    return false;
  }
  *bytes = static_cast<std::size_t>(std::floor(gigabytes * 1e9));
  return true;
}

// Options come before the two file names and do not count among them; "--"
// ends them, for a file name that starts with "--".
ArgumentsVerdict parseArguments(int argc, char** argv, RunArguments* arguments) {
  int next = 1;
  for (; next < argc; ++next) {
    const std::string argument = argv[next];
    if (argument == "--") {
      ++next;
      break;
    }
    if (argument.rfind("--", 0) != 0) break;
    if (argument == "--outer-band") {
      if (next + 1 >= argc) {
        std::cerr << "Strativo: --outer-band needs a value, default or adaptive" << std::endl;
        return ArgumentsVerdict::BadOption;
      }
      if (!parseOuterBand(argv[++next], &arguments->outer)) return ArgumentsVerdict::BadOption;
    } else if (argument.rfind("--outer-band=", 0) == 0) {
      if (!parseOuterBand(argument.substr(13), &arguments->outer)) return ArgumentsVerdict::BadOption;
    } else if (argument == "--run-record") {
      arguments->runRecord = true;
    } else if (argument == "--memory-limit") {
      if (next + 1 >= argc) {
        std::cerr << "Strativo: --memory-limit needs a value, gigabytes" << std::endl;
        return ArgumentsVerdict::BadOption;
      }
      if (!parseMemoryLimit(argv[++next], &arguments->memoryLimitBytes)) return ArgumentsVerdict::BadOption;
    } else if (argument.rfind("--memory-limit=", 0) == 0) {
      if (!parseMemoryLimit(argument.substr(15), &arguments->memoryLimitBytes)) return ArgumentsVerdict::BadOption;
    } else {
      std::cerr << "Strativo: unknown option " << argument
                << " (the options are --outer-band default|adaptive, --run-record and --memory-limit GB)" << std::endl;
      return ArgumentsVerdict::BadOption;
    }
  }
  if (argc - next != 2) return ArgumentsVerdict::WrongCount;
  arguments->volume = argv[next];
  arguments->output = argv[next + 1];
  if (arguments->outer.band == OuterBandMode::Adaptive) arguments->runRecord = true;
  return ArgumentsVerdict::Run;
}

void reportRefusal(const std::string& path, const std::string& problem) {
  std::cerr << "Strativo: " << path << ": " << problem << std::endl;
}

// The surfaces file replaces the regular file that has its name, once the
// run is complete; a symbolic link to a regular file is written through
// (the file it leads to gets the document, the link stays). Anything else
// is refused before any work: the volume itself under any of its names
// (the same path, another spelling, a link), which the document would
// overwrite, and a folder, device or pipe, or a link to one or to nothing,
// which a rename would replace by a regular file. On success *writePath is
// where the document goes.
bool findOutputPath(const std::string& volumePath, const std::string& outputPath, std::string* writePath) {
  *writePath = outputPath;
  struct stat output {};
  if (lstat(outputPath.c_str(), &output) != 0) return true;  // a new file (or a path the writer reports)
  struct stat target {};
  const bool leadsSomewhere = stat(outputPath.c_str(), &target) == 0;
  struct stat volume {};
  if (leadsSomewhere && stat(volumePath.c_str(), &volume) == 0 && target.st_dev == volume.st_dev &&
      target.st_ino == volume.st_ino) {
    reportRefusal(outputPath, "is the volume being read; give the surfaces file another name");
    return false;
  }
  const char* what = S_ISLNK(output.st_mode) ? "is a symbolic link to " : "is ";
  if (!leadsSomewhere) {
    reportRefusal(outputPath, "is a symbolic link to nothing");
    return false;
  }
  if (!S_ISREG(target.st_mode)) {
    reportRefusal(outputPath,
                  std::string(what) + (S_ISDIR(target.st_mode) ? "a directory" : "a file that is not a regular one"));
    return false;
  }
  if (S_ISLNK(output.st_mode)) {
    char* resolved = realpath(outputPath.c_str(), nullptr);
    if (resolved == nullptr) {
      reportRefusal(outputPath, "is a symbolic link that cannot be followed");
      return false;
    }
    *writePath = resolved;
    std::free(resolved);
  }
  return true;
}

// Every rule the header alone decides, before a sample is read. The
// segmentation's levels halve the en-face grid twice and look up coarse
// columns at (x/2, y/2): both en-face sizes must be multiples of 4. A
// volume smaller than the least the steps can work on would fail in the
// middle of a step (or search without end). And a volume whose smoothing
// alone needs more memory than this process may have would fail after
// reading it for many seconds (or be killed); under the run's own
// --memory-limit that is a memory refusal (*memoryRefused set).
bool hasSegmentableSize(const BioptigenHeader& header, const std::string& path, const std::vector<MemoryLimit>& limits,
                        bool* memoryRefused) {
  const int ascans = header.linesPerFrame;
  const int bscans = header.frameCount;
  const int samples = header.samplesPerLine;
  if (ascans % 4 != 0 || bscans % 4 != 0) {
    reportRefusal(path, std::to_string(ascans) + " A-scans per B-scan and " + std::to_string(bscans) +
                            " B-scans; both must be multiples of 4");
    return false;
  }
  const std::string tooSmall = whyTooSmallToSegment(ascans, bscans, samples);
  if (!tooSmall.empty()) {
    reportRefusal(path, tooSmall);
    return false;
  }
  const VolumeGrid grid{static_cast<uint64_t>(ascans), static_cast<uint64_t>(bscans), static_cast<uint64_t>(samples)};
  const uint64_t least = leastRunBytes(grid);
  const MemoryLimit tightest = tightestMemoryLimit(limits);
  const uint64_t limit = tightest.bytes;
  if (least > limit) {
    char figures[200];
    std::snprintf(figures, sizeof figures, "a run needs at least %.2f GB of memory, and this process may use %.2f GB%s",
                  least / 1e9, limit / 1e9, tightest.name == "--memory-limit" ? " (--memory-limit)" : "");
    *memoryRefused = tightest.name == "--memory-limit";
    reportRefusal(path, std::to_string(ascans) + " x " + std::to_string(bscans) + " x " + std::to_string(samples) +
                            " samples: " + figures);
    return false;
  }
  return true;
}

void printSeconds(const char* step, double seconds) {
  std::cout << "Time for " << step << " Segmentation = " << seconds << " seconds" << std::endl;
}

void printMemoryLine() {
  std::printf("Memory: %.3f GB\n\n", static_cast<double>(bytesToGigabytes(peakResidentBytes())));
  std::fflush(stdout);
}

// The run record replaces only a regular file other than the volume; false
// after one line on standard error.
bool runRecordPlaceAllowed(const std::string& recordPath, const char* volumePath) {
  const std::string refusal = whyRunRecordRefused(recordPath, volumePath);
  if (!refusal.empty()) reportRefusal(recordPath, refusal + "; the run record goes there");
  return refusal.empty();
}

// Reads the volume once its header passes every rule the header alone
// decides, and notes its grid in `facts`; false after one line on
// standard error.
bool readSegmentableVolume(const char* path, const std::vector<MemoryLimit>& limits, RunFacts* facts,
                           UIntImage::Pointer* volume, bool* memoryRefused) {
  try {
    const BioptigenHeader header = readCheckedBioptigenHeader(path);
    if (!hasSegmentableSize(header, path, limits, memoryRefused)) return false;
    facts->ascans = header.linesPerFrame;
    facts->bscans = header.frameCount;
    facts->samples = header.samplesPerLine;
    *volume = readBioptigenVolume(path);
  } catch (const VolumeReadError& error) {
    std::cerr << "Strativo: " << error.what() << std::endl;
    return false;
  }
  return true;
}

// The two segmentation steps, each timed on standard output and in `facts`.
void segmentSurfaces(LayerSegmenter& segmenter, const OuterStepOptions& outer, RunFacts* facts) {
  WallClock clock;
  segmenter.segmentOuterSurfaces(outer);
  facts->outerSeconds = clock.elapsedSeconds();
  printSeconds("OS", facts->outerSeconds);

  clock.restart();
  segmenter.segmentInnerSurfaces();
  facts->innerSeconds = clock.elapsedSeconds();
  printSeconds("IS", facts->innerSeconds);
}

bool writeSurfacesDocument(const LayerSegmenter& segmenter, const std::string& outputPath,
                           const BeforeRename& beforeRename) {
  const ScanGeometry& geometry = segmenter.geometry();
  return geometry.writesUndefinedRegion()
             ? writeSurfacesInDisc(segmenter, outputPath, geometry.undefinedRegionRadius(), beforeRename)
             : writeSurfaces(segmenter, outputPath, beforeRename);
}

// The size and digest of the document's complete temporary, which the
// rename will put in place unchanged; false after one line on standard
// error, as for any record that cannot be written.
bool digestDocument(const std::string& temporaryPath, const std::string& recordPath, FileDigest* digest) {
  std::string error;
  if (sha256OfFile(temporaryPath, digest, &error)) return true;
  std::cerr << "Strativo: cannot write the run record " << recordPath << ": " << error << std::endl;
  return false;
}

// The one line of a search refused for its memory, rounded so that the need
// is never shown below itself nor the limit above itself.
void reportMemoryRefusal(const SearchMemoryRefusal& refusal) {
  char figures[240];
  std::snprintf(
      figures, sizeof figures, "needs at least %.2f GB of memory with its graph, and %s allows this process %.2f GB",
      std::ceil(refusal.need() / 1e7) / 100, refusal.limitName().c_str(), std::floor(refusal.limit() / 1e7) / 100);
  std::cerr << "Strativo: the search for " << refusal.step() << " " << figures << "; no surfaces file is written"
            << std::endl;
}

}  // namespace

int runStrativo(int argc, char** argv) {
  RunArguments arguments;
  switch (parseArguments(argc, argv, &arguments)) {
    case ArgumentsVerdict::WrongCount:
      printUsage();
      return 0;
    case ArgumentsVerdict::BadOption:
      return 2;
    case ArgumentsVerdict::Run:
      break;
  }
  const char* volumePath = arguments.volume.c_str();
  std::string outputPath;
  if (!findOutputPath(volumePath, arguments.output, &outputPath)) return 1;
  const std::string recordPath = runRecordPath(arguments.output);
  if (arguments.runRecord && !runRecordPlaceAllowed(recordPath, volumePath)) return 1;
  RunFacts facts;
  facts.arguments.assign(argv + 1, argv + argc);
  facts.volumePath = arguments.volume;
  facts.surfacesPath = arguments.output;
  facts.startedUtc = utcNow();
  const WallClock runClock;

  const std::vector<MemoryLimit> limits = processMemoryLimits(arguments.memoryLimitBytes);
  UIntImage::Pointer volume;
  bool memoryRefused = false;
  if (!readSegmentableVolume(volumePath, limits, &facts, &volume, &memoryRefused))
    return memoryRefused ? kMemoryRefusalStatus : 1;
  std::cout << "Reading File Complete... " << std::endl;

  LayerSegmenter segmenter;
  // STRATIVO_MEMORY_CHECK=off runs without the check of each graph, to
  // measure where a limit really stops a run (bench/memory/).
  const char* memoryCheck = std::getenv("STRATIVO_MEMORY_CHECK");
  if (memoryCheck == nullptr || std::string(memoryCheck) != "off") guardGraphMemory(limits);
  // Each volume is handed on and released as soon as the next one exists.
  segmenter.setImage(workingVolume(handOver(volume)));
  try {
    segmentSurfaces(segmenter, arguments.outer, &facts);
  } catch (const SearchMemoryRefusal& refusal) {
    reportMemoryRefusal(refusal);
    if (arguments.runRecord) {
      facts.threads = parallel::workerCount();
      facts.totalSeconds = runClock.elapsedSeconds();
      facts.peakMemoryBytes = peakResidentBytes();
      facts.outerBand = segmenter.outerBand();
      facts.memoryRefusal = {refusal.step(), refusal.need(), refusal.limit(), refusal.limitName()};
      writeRunRecord(recordPath, runRecord(facts));
    }
    return kMemoryRefusalStatus;
  }

  // The record is put in place between the document's complete temporary
  // and its rename, naming the bytes written: a record that cannot be
  // written gives the document up, so status 1 leaves no new document
  // (and the earlier one as it was), and a document that lands always has
  // its record beside it. A run without a record writes the document
  // alone, as it always has.
  BeforeRename recordFirst;
  if (arguments.runRecord)
    recordFirst = [&](const std::string& temporaryPath) {
      facts.threads = parallel::workerCount();
      facts.totalSeconds = runClock.elapsedSeconds();
      facts.peakMemoryBytes = peakResidentBytes();
      facts.outerBand = segmenter.outerBand();
      return digestDocument(temporaryPath, recordPath, &facts.document) && writeRunRecord(recordPath, runRecord(facts));
    };
  const bool written = writeSurfacesDocument(segmenter, outputPath, recordFirst);
  printMemoryLine();
  return written ? 0 : 1;
}
