#pragma once
// Writing helpers shared by the five version-4 writers: the declaration,
// root and header every version-4 document starts with, elements holding
// numbers in the formats of version 4, and saving a document safely.
//
// Documents are streamed through TinyXML-2's indented printer (four spaces
// per level, an element holding only text on one line) rather than built
// as a tree first: the printed bytes are those of the printed tree, and a
// surfaces document of 1.3 million depths neither waits for nor holds a
// tree of 2.6 million nodes.

#include <functional>
#include <string>

#include <tinyxml2.h>

#include "upgrade/document_header.h"

namespace upgrade {

// Prints element `name` holding `text`; a null `text` leaves the element
// without text (codes outside their tables are written that way).
void printTextElement(tinyxml2::XMLPrinter& printer, const char* name, const char* text);

// Prints element `name` holding `value` formatted "%d".
void printIntElement(tinyxml2::XMLPrinter& printer, const char* name, int value);

// Prints element `name` holding `value` formatted "%f" (six decimals).
void printFloatElement(tinyxml2::XMLPrinter& printer, const char* name, float value);

// Prints the body of a document's root element; it opens and closes its
// own elements with printer.OpenElement and printer.CloseElement.
using Version4Body = std::function<void(tinyxml2::XMLPrinter&)>;

// Prints a version-4 document into `printer`: the declaration (version
// "1.0", encoding "UTF-8"), the root `rootName` holding `version`,
// `executable`, `modification` (stamped with the local date and time, read
// once), `scan_characteristics`, `unit` holding `unit`, then what `body`
// prints.
void printVersion4Document(tinyxml2::XMLPrinter& printer, const char* rootName, const DocumentHeader& header,
                           const char* unit, const Version4Body& body);

// Writes what `print` prints (a whole document) to `path`, or through a
// symbolic link at `path` to the regular file it leads to. The document
// goes into a new file beside that file (created exclusively, never
// through a link), renamed over it once complete, so a failed write never
// leaves a truncated document. An output that is a directory, FIFO, socket
// or device, or a link to one or to nothing, is refused before anything is
// written, and checked again just before the rename. On failure prints one
// line on standard error naming `path` (the refusal, or the system's error
// text as perror does), removes the partial file and returns -1; returns 0
// on success.
int saveVersion4Document(const std::string& path, const Version4Body& print);

}  // namespace upgrade
