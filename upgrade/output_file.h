#pragma once
// The check that keeps a version-4 document from replacing the document
// being converted.

#include <string>

namespace upgrade {

// Whether `first` and `second` name the same file: the same device and
// inode, whatever the spelling, links followed. False when either cannot be
// reached.
bool isSameFile(const std::string& first, const std::string& second);

}  // namespace upgrade
