#pragma once
// NumPy's .npy array files, written directly: a magic string, a version, a
// little-endian header length and a Python dictionary literal giving the
// element type, the order (always C order here) and the shape, padded with
// spaces to a multiple of 64 bytes, then the raw elements. Version 1.0; 2.0
// (a 4-byte header length) only for a header over 65535 bytes.
//
// Element types as NumPy names them: "<f4" float32, "<u2" uint16, "|b1"
// bool, "<U<n>" fixed-width text of n UTF-32 code points. Cost: the header
// is a few dozen bytes; npyArray copies the elements once.

#include <cstddef>
#include <string>
#include <vector>

// The header of an array of `shape` elements of type `descr`.
std::string npyHeader(const std::string& descr, const std::vector<size_t>& shape);

// A whole .npy file: the header, then `bytes` (the elements in C order, in
// the type's byte order).
std::string npyArray(const std::string& descr, const std::vector<size_t>& shape, const void* bytes, size_t size);

// A one-dimensional array of texts, each UTF-8 text turned into UTF-32
// (bytes that are not UTF-8 become U+FFFD), padded to the longest.
std::string npyTexts(const std::vector<std::string>& texts);
