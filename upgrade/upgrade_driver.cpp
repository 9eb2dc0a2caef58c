/*
 * Runs a conversion in two stages: reading yields a function that owns the upgraded record, and
 * calling that function with a path writes it. runUpgrade loads the source once, lets
 * upgradeEveryKind try the converters in table order, frees the source and only then writes. The
 * convert functions take the same path for one fixed kind through convertFile. An empty function
 * stands for a refused document or, in runUpgrade, for one without a known root, so it has to be
 * tested before it is called.
 */
#include "upgrade/upgrade_driver.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "upgrade/grid_center_document.h"
#include "upgrade/markers_document.h"
#include "upgrade/output_file.h"
#include "upgrade/reference_surface_document.h"
#include "upgrade/splines_document.h"
#include "upgrade/surfaces_document.h"
#include "upgrade/version3_xml.h"

namespace upgrade {
namespace {

const char* const kVersion4 = "4.0.0";

// `format` must hold exactly one %s. The flush makes a progress message visible before the long
// step that follows it.
void printFlushed(const char* format, const char* argument) {
  std::printf(format, argument);
  std::fflush(stdout);
}

// The text goes out as it stands, so a percent sign in it has no special meaning.
void printFlushed(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void printUsage(const char* program) {
  printFlushed("Usage: %s [Input_XML_File] [Output_XML_File]\n", program);
  printFlushed(
      "  [Input_XML_File] : XML Version 3.0   (.xml) - Surfaces (including Lenora's), RefSurf, "
      "GridCenter, Markers, or Splines\n");
  printFlushed(
      "  [Output_XML_File]: XML Version 4.0.0 (.xml) - Surfaces, RefSurf, GridCenter, Markers, "
      "or Splines\n");
  printFlushed("Example: %s E108_Surfaces_Vorn_3.xml E108_Surfaces_Vorn_4.xml\n\n", program);
}

// The record is copied into the upgraded one by moving its body: a
// surfaces document may hold tens of millions of depths.
template <typename Document, typename MoveBody>
Version4Write upgrade(const Version3Source& source, MoveBody moveBody) {
  Document read;
  if (read.readVersion3(source) != kReadOk) return Version4Write();
  // std::function needs a callable that can be copied. Sharing the record lets copies of the
  // writer refer to one body, and keeps it alive after `read` and the source are gone.
  auto upgraded = std::make_shared<Document>();
  // May empty `read`, which is not used again.
  moveBody(read, *upgraded);
  return [upgraded](const std::string& path) { return upgraded->writeVersion4(path); };
}

bool convertFile(const std::string& input, const std::string& output,
                 Version4Write (*upgradeKind)(const Version3Source&)) {
  Version4Write write;
  {
    // The inner block frees the parsed file before the writer runs, so both are not held in memory
    // during the write.
    Version3Source source;
    if (!loadVersion3Source(input, source)) return false;
    write = upgradeKind(source);
  }
  // Calling an empty std::function throws, hence the test before the call.
  return write && write(output) == 0;
}

struct Converter {
  const char* rootName;
  Version4Write (*upgrade)(const Version3Source&);
};

// The order matters when a document has several known roots: with `surfaces` and `markers` both
// are read, but only the markers are written.
const Converter kConverters[] = {
    {"surfaces", upgradeSurfaces},      {"reference_surface", upgradeReferenceSurface},
    {"grid_center", upgradeGridCenter}, {"markers", upgradeMarkers},
    {"splines", upgradeSplines},
};

// Reads the document with the converter of every root element present.
// Returns false when a reader refused it; otherwise `write` is the writer
// of the last kind present, or empty when none is.
bool upgradeEveryKind(const Version3Source& source, Version4Write& write) {
  bool refused = false;
  for (const Converter& converter : kConverters) {
    if (source.document().FirstChildElement(converter.rootName) == nullptr) continue;
    Version4Write upgraded = converter.upgrade(source);
    // A refusal does not end the loop, so later kinds are still read and report their own errors.
    // `write` may then hold a usable writer although the result is false; the caller must check
    // the result first.
    if (!upgraded) refused = true;
    write = std::move(upgraded);
  }
  return !refused;
}

// Ends a conversion before the writer is called: the reason goes to standard error, "Failed!"
// completes the pending "Converting" message, and the returned value is the exit status.
int refuse(const std::string& output, const std::string& reason) {
  std::fprintf(stderr, "%s: %s; nothing is written\n", output.c_str(), reason.c_str());
  std::fflush(stderr);
  printFlushed("Failed!\n\n");
  return kExitConversionFailed;
}

}  // namespace

Version4Write upgradeSurfaces(const Version3Source& source) {
  return upgrade<SurfacesDocument>(source, [](SurfacesDocument& from, SurfacesDocument& to) {
    // The arguments may be evaluated in any order: releasing the surfaces and the mask leaves the
    // header and the grid size as they were.
    to.set(kVersion4, from.header(), from.surfaceWidth(), from.surfaceHeight(), from.releaseSurfaces(),
           from.releaseUndefinedMask());
  });
}

Version4Write upgradeReferenceSurface(const Version3Source& source) {
  return upgrade<ReferenceSurfaceDocument>(source, [](ReferenceSurfaceDocument& from, ReferenceSurfaceDocument& to) {
    to.set(kVersion4, from.header(), from.surfaceWidth(), from.surfaceHeight(), from.releaseSurface());
  });
}

Version4Write upgradeGridCenter(const Version3Source& source) {
  return upgrade<GridCenterDocument>(source, [](GridCenterDocument& from, GridCenterDocument& to) {
    to.set(kVersion4, from.header(), from.center());
  });
}

Version4Write upgradeMarkers(const Version3Source& source) {
  return upgrade<MarkersDocument>(
      source, [](MarkersDocument& from, MarkersDocument& to) { to.set(kVersion4, from.header(), from.markers()); });
}

Version4Write upgradeSplines(const Version3Source& source) {
  return upgrade<SplinesDocument>(
      source, [](SplinesDocument& from, SplinesDocument& to) { to.set(kVersion4, from.header(), from.splines()); });
}

// The root element is not looked up beforehand: for a file without a `surfaces` root the reader
// returns kReadNoRoot, the writer stays empty and the result is false.
bool convertSurfaces(const std::string& input, const std::string& output) {
  return convertFile(input, output, upgradeSurfaces);
}
bool convertReferenceSurface(const std::string& input, const std::string& output) {
  return convertFile(input, output, upgradeReferenceSurface);
}
bool convertGridCenter(const std::string& input, const std::string& output) {
  return convertFile(input, output, upgradeGridCenter);
}
bool convertMarkers(const std::string& input, const std::string& output) {
  return convertFile(input, output, upgradeMarkers);
}
bool convertSplines(const std::string& input, const std::string& output) {
  return convertFile(input, output, upgradeSplines);
}

int runUpgrade(int argc, char** argv) {
  if (argc != 3) {
    // argv[0] exists only when argc is above 0, so a fixed program name stands in otherwise.
    printUsage(argc > 0 ? argv[0] : "StrativoUp");
    return kExitUsageOrLoad;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];

  printFlushed("Opening (%s)... ", input.c_str());
  Version4Write write;
  bool readable = true;
  {
    // Released before the document is written: it holds the whole file.
    Version3Source source;
    if (!source.load(input)) {
      // Completes the "Opening" line on standard output before the reason goes to standard error.
      printFlushed("Failed!\n\n");
      std::fprintf(stderr, "%s\n", source.error().c_str());
      std::fflush(stderr);
      return kExitUsageOrLoad;
    }
    printFlushed("Done!\n");
    printFlushed("Converting (%s)... ", output.c_str());
    readable = upgradeEveryKind(source, write);
  }
  // Tested before `write`, which may be set even though one of the readers refused its part.
  if (!readable) {
    printFlushed("Failed!\n\n");
    return kExitConversionFailed;
  }
  // Empty here means that no known root was present; the run then skips the write and still ends
  // in "Done!" and kExitSuccess.
  if (write) {
    // The input itself, whatever the spelling or the links that lead to it.
    // (That the output is no directory, FIFO or device the writer checks,
    // just before it replaces anything.)
    if (isSameFile(input, output)) return refuse(output, "is the input file itself");
    if (write(output) != 0) {
      printFlushed("Failed!\n\n");
      return kExitConversionFailed;
    }
  }
  printFlushed("Done!\n\n");
  return kExitSuccess;
}

}  // namespace upgrade
