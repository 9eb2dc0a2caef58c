#pragma once
// Which file writing a version-4 document replaces, and the checks that
// keep it from replacing what it must not: a directory, FIFO, socket or
// device, or the document being converted.

#include <string>

namespace upgrade {

// The file that writing to `path` replaces:
// - `path` itself when it names a regular file or nothing yet (a missing
//   folder on the way is left for the writer to report);
// - when `path` is a symbolic link, the regular file it leads to: the
//   document is written through the link, which stays as it is.
// Returns false with `reason` (e.g. "is a FIFO, not a regular file") when
// `path` is anything else, or a link to anything else or to nothing. Cost:
// a few system calls.
bool resolveOutputFile(const std::string& path, std::string& target, std::string& reason);

// Whether `first` and `second` name the same file: the same device and
// inode, whatever the spelling, links followed. False when either cannot be
// reached.
bool isSameFile(const std::string& first, const std::string& second);

}  // namespace upgrade
