#pragma once
// The StrativoUp program: converts one version-3 document into the
// corresponding version-4.0.0 document, choosing the converter by the
// document's root element.

#include <string>

namespace upgrade {

// Exit statuses of runUpgrade.
constexpr int kExitSuccess = 0;
constexpr int kExitUsageOrLoad = 1;  // wrong argument count, input not loadable
// A converter found the document invalid or could not write the output.
// The progress messages are unchanged; the reason is on standard error.
constexpr int kExitConversionFailed = 2;

// Converts `input` to `output` with one kind's converter: reads the
// version-3 record, copies it into a second record with version "4.0.0"
// and writes that. Returns false, leaving `output` untouched, when the
// reader rejects the document, and false when the writer fails.
bool convertSurfaces(const std::string& input, const std::string& output);
bool convertReferenceSurface(const std::string& input, const std::string& output);
bool convertGridCenter(const std::string& input, const std::string& output);
bool convertMarkers(const std::string& input, const std::string& output);
bool convertSplines(const std::string& input, const std::string& output);

// The whole program: with exactly two arguments (input and output paths)
// prints "Opening (<input>)... ", loads the input, prints "Done!" and
// "Converting (<output>)... ", runs the converter of every known root
// element present (surfaces, reference_surface, grid_center, markers,
// splines, in that order; the last one written wins), and prints "Done!"
// and an empty line. Standard output is flushed after each message.
// Otherwise prints the usage lines with argv[0]. Returns the exit status:
// kExitUsageOrLoad for a wrong argument count or an input that cannot be
// loaded ("Failed!"), kExitConversionFailed when any converter failed,
// else kExitSuccess (also when no known root element is present).
int runUpgrade(int argc, char** argv);

}  // namespace upgrade
