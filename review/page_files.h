#pragma once
// The review page's files (review/page/), compiled into the program at
// build time by review/embed_page.cmake: the server answers from these bytes
// and never reads a file while it serves.

#include <cstddef>

struct PageFile {
  const char* name;  // the file's name in review/page/
  const unsigned char* bytes;
  size_t size;
};

extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;
