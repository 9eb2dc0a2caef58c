#include "upgrade/upgrade_driver.h"

#include <cstdio>

#include <tinyxml2.h>

#include "upgrade/grid_center_document.h"
#include "upgrade/markers_document.h"
#include "upgrade/reference_surface_document.h"
#include "upgrade/splines_document.h"
#include "upgrade/surfaces_document.h"
#include "upgrade/version3_xml.h"

namespace upgrade {
namespace {

const char* const kVersion4 = "4.0.0";

void printFlushed(const char* format, const char* argument) {
  std::printf(format, argument);
  std::fflush(stdout);
}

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

// A reader may fail although the driver loaded the same file (it changed in
// between, or its counts are impossible); nothing is written then, so an
// earlier output is never replaced by an empty record.
template <typename Document, typename CopyBody>
bool convert(const std::string& input, const std::string& output, CopyBody copyBody) {
  Document read;
  if (read.readVersion3(input) != kReadOk) return false;
  Document upgraded;
  copyBody(read, upgraded);
  return upgraded.writeVersion4(output) == 0;
}

struct Converter {
  const char* rootName;
  bool (*run)(const std::string&, const std::string&);
};

const Converter kConverters[] = {
    {"surfaces", convertSurfaces},
    {"reference_surface", convertReferenceSurface},
    {"grid_center", convertGridCenter},
    {"markers", convertMarkers},
    {"splines", convertSplines},
};

}  // namespace

bool convertSurfaces(const std::string& input, const std::string& output) {
  return convert<SurfacesDocument>(input, output, [](const SurfacesDocument& from, SurfacesDocument& to) {
    to.set(kVersion4, from.header(), from.surfaceWidth(), from.surfaceHeight(), from.surfaces(),
           from.undefinedMask());
  });
}

bool convertReferenceSurface(const std::string& input, const std::string& output) {
  return convert<ReferenceSurfaceDocument>(
      input, output, [](const ReferenceSurfaceDocument& from, ReferenceSurfaceDocument& to) {
        to.set(kVersion4, from.header(), from.surfaceWidth(), from.surfaceHeight(),
               from.surface());
      });
}

bool convertGridCenter(const std::string& input, const std::string& output) {
  return convert<GridCenterDocument>(
      input, output, [](const GridCenterDocument& from, GridCenterDocument& to) {
        to.set(kVersion4, from.header(), from.center());
      });
}

bool convertMarkers(const std::string& input, const std::string& output) {
  return convert<MarkersDocument>(input, output, [](const MarkersDocument& from, MarkersDocument& to) {
    to.set(kVersion4, from.header(), from.markers());
  });
}

bool convertSplines(const std::string& input, const std::string& output) {
  return convert<SplinesDocument>(input, output, [](const SplinesDocument& from, SplinesDocument& to) {
    to.set(kVersion4, from.header(), from.splines());
  });
}

int runUpgrade(int argc, char** argv) {
  if (argc != 3) {
    printUsage(argc > 0 ? argv[0] : "StrativoUp");
    return kExitUsageOrLoad;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];

  printFlushed("Opening (%s)... ", input.c_str());
  bool present[sizeof kConverters / sizeof kConverters[0]] = {};
  {
    // This document only tells which converters to run; each reader loads
    // the file again, so it is released before the conversions start.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.LoadFile(input.c_str()) != tinyxml2::XML_SUCCESS) {
      printFlushed("Failed!\n\n");
      return kExitUsageOrLoad;
    }
    for (std::size_t i = 0; i < sizeof kConverters / sizeof kConverters[0]; ++i) {
      present[i] = document.FirstChildElement(kConverters[i].rootName) != nullptr;
    }
  }
  printFlushed("Done!\n");
  printFlushed("Converting (%s)... ", output.c_str());

  bool allConverted = true;
  for (std::size_t i = 0; i < sizeof kConverters / sizeof kConverters[0]; ++i) {
    if (present[i] && !kConverters[i].run(input, output)) allConverted = false;
  }
  printFlushed("Done!\n\n");
  return allConverted ? kExitSuccess : kExitConversionFailed;
}

}  // namespace upgrade
