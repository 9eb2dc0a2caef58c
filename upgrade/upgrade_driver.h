#pragma once
// The StrativoUp program: converts one version-3 document into the
// corresponding version-4.0.0 document, choosing the converter by the
// document's root element.

#include <functional>
#include <string>

#include "upgrade/version3_source.h"

namespace upgrade {

// Exit statuses of runUpgrade.
constexpr int kExitSuccess = 0;
constexpr int kExitUsageOrLoad = 1;  // wrong argument count, input not loadable
// The document must not be converted (a reader refused it) or the output
// must not or could not be written; the reason is on standard error.
constexpr int kExitConversionFailed = 2;

// Writes an upgraded record to the path it is given; returns 0, or -1
// after a message on standard error.
using Version4Write = std::function<int(const std::string& path)>;

// One kind's conversion: reads the version-3 record of the kind from
// `source`, copies it into a second record with version "4.0.0" and
// returns the writer of that record; returns an empty function, after the
// reader's message, when the reader refuses the document.
Version4Write upgradeSurfaces(const Version3Source& source);
Version4Write upgradeReferenceSurface(const Version3Source& source);
Version4Write upgradeGridCenter(const Version3Source& source);
Version4Write upgradeMarkers(const Version3Source& source);
Version4Write upgradeSplines(const Version3Source& source);

// Converts the file `input` to `output` with one kind's converter. Returns
// false, leaving `output` untouched, when the input cannot be loaded or
// the reader refuses it, and false when the writer fails.
bool convertSurfaces(const std::string& input, const std::string& output);
bool convertReferenceSurface(const std::string& input, const std::string& output);
bool convertGridCenter(const std::string& input, const std::string& output);
bool convertMarkers(const std::string& input, const std::string& output);
bool convertSplines(const std::string& input, const std::string& output);

// The whole program. With exactly two arguments (input and output paths):
// - prints "Opening (<input>)... ", loads and parses the input once, and
//   prints "Done!"; or "Failed!" and an empty line, with the file's or the
//   parser's error (path, line and column) as one line on standard error,
//   returning kExitUsageOrLoad;
// - prints "Converting (<output>)... " and reads the document with the
//   reader of every known root element present (surfaces,
//   reference_surface, grid_center, markers, splines, in that order);
// - writes the record of the last of them to `output` (as if each had been
//   written in turn), unless a reader refused the document, or `output` is
//   the input file itself (same device and inode, whatever the spelling)
//   or exists and is not a regular file (see saveVersion4Document);
// - prints "Done!" and an empty line when the document is converted or
//   holds none of the known root elements (nothing is written then), and
//   "Failed!" and an empty line, with the reason as one line on standard
//   error, returning kExitConversionFailed, when nothing may or could be
//   written.
// Standard output is flushed after each message. With another number of
// arguments prints the usage lines with argv[0] and returns
// kExitUsageOrLoad.
int runUpgrade(int argc, char** argv);

}  // namespace upgrade
