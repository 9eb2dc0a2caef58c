#pragma once
// An output file written whole or not at all, for the programs that write
// single files from the report's library (StrativoExport's formats,
// StrativoReview's saves): the bytes go to a fresh
// temporary beside the output, ".NAME.PID.XXXXXX" (mkstemp, O_EXCL, so never
// through a link planted under a predictable name), which is synced and
// renamed over the output by commit(). A file that is never committed is removed, leaving
// the output as it was. An output that exists and is not a regular file
// (a folder, a link, a device) is refused before anything is written.
//
// Failure: OutputFileError naming the output.

#include <cstddef>
#include <string>

#include <stdexcept>

// An output that cannot be written; what() is the one line to print.
class OutputFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
public:
  // Creates the temporary. Throws OutputFileError.
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The temporary's descriptor and name, for writers that need them (a
  // gzip stream, an archive library).
  int descriptor() const { return fd_; }
  const std::string& temporaryPath() const { return temporary_; }
  const std::string& path() const { return path_; }

  // Appends `size` bytes. Throws OutputFileError.
  void write(const void* bytes, size_t size);
  void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }

  // Closes and syncs the temporary, so that a set of files can all be
  // complete on disk before the first of them is renamed. Throws
  // OutputFileError (the temporary is then removed).
  void sync();

  // Syncs the temporary (unless sync() did) and renames it over the
  // output. Throws OutputFileError (the temporary is then removed).
  void commit();

private:
  std::string path_, temporary_;
  int fd_ = -1;
  bool synced_ = false;
  bool committed_ = false;
};

// Removes the temporaries of `path` that a writer killed before its rename
// left behind: those of processes that have ended, and this process's own
// (which no OutputFile of it holds while it calls this). Best effort: one
// that cannot be removed stays.
void removeLeftTemporaries(const std::string& path);

// Throws OutputFileError when `path` exists and is not a regular file.
void refuseIfNotRegularFile(const std::string& path);

// Throws OutputFileError when `path` cannot be opened for reading or is not a
// regular file (a folder, a pipe that would wait for a writer).
void refuseIfNotRegularFileToRead(const std::string& path);

// True when `path` exists and is a regular file (links followed).
bool isRegularFile(const std::string& path);

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);
