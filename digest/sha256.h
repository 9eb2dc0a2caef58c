#pragma once
// SHA-256 digests, as 64 lowercase hex digits, for naming which document a
// companion file belongs to (a run record, a review's saved state). The
// hashing itself is OpenSSL's libcrypto.
//
// Cost: about a second per GB of input (less where the processor has SHA
// instructions); a file is read in blocks of 1 MB.
// Failure: sha256OfFile returns false with one line in `error`; the rest
// cannot fail but for memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A digest built up from several pieces of input.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* bytes, std::size_t size);
  void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
  // The digest of everything added; the object takes no more input after.
  std::string hex();

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256Hex(const std::string& bytes);

// The size and digest of a file's bytes.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Reads the regular file at `path` (links followed) without ever waiting on
// it: a pipe, device or folder is refused, not opened for reading. False
// with one line naming the file in `error` when it cannot be read.
bool sha256OfFile(const std::string& path, FileDigest* digest, std::string* error);
