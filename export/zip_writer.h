#pragma once
// A zip archive (NumPy's .npz, eyepy's .eye) written with libzip into an
// OutputFile's temporary. Entries are stored, not compressed: NumPy's own
// savez stores them too, and a volume of some 300 MB would take many
// seconds to deflate for little gain on noisy samples.
//
// Every entry bears one fixed time, so that an archive's bytes depend only on
// its entries. Entries are written in the order they are added, when close()
// is called;
// a streamed entry's bytes are asked for then, piece by piece, so that a
// volume passes through one B-scan at a time. Archives past 4 GB get zip64
// records from libzip. Failure: ExportError naming the output.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "export/export_error.h"
#include "report/output_file.h"

struct zip;

class ZipWriter {
public:
  // Fills the next piece of a streamed entry into `piece` (replacing what
  // it held); the pieces together must come to the entry's size.
  using PieceSource = std::function<void(std::string* piece)>;

  // Opens the archive over `file`'s temporary. Throws ExportError.
  explicit ZipWriter(OutputFile& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // An entry of `bytes`, kept until close().
  void add(const std::string& name, std::string bytes);
  // An entry of `size` bytes produced by `source` during close().
  void addStreamed(const std::string& name, uint64_t size, PieceSource source);

  // Writes the archive into the temporary (libzip writes its own temporary
  // beside it and renames it over). The OutputFile is then committed by
  // the caller. Throws ExportError.
  void close();

  struct Entry;

private:
  void addEntry(const std::string& name, std::unique_ptr<Entry> entry);

  OutputFile& file_;
  struct zip* archive_ = nullptr;
  std::vector<std::unique_ptr<Entry>> entries_;
};
