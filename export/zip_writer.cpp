#include "export/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <exception>

// One entry's bytes: held whole, or asked for piece by piece. libzip reads
// them through the callback below, only while the archive is closed.
struct ZipWriter::Entry {
  std::string bytes;  // held bytes; for a streamed entry the current piece
  size_t at = 0;      // bytes of `bytes` handed out
  uint64_t size = 0;
  uint64_t given = 0;  // bytes handed out in all
  PieceSource source;  // empty for held bytes
  std::string failure;
  zip_error_t error{};  // what libzip is told when a read fails
};

namespace {

constexpr zip_uint16_t kEntryDosTime = 0;
constexpr zip_uint16_t kEntryDosDate = (0 << 9) | (1 << 5) | 1;  // years since 1980, month, day

void markReadFailure(ZipWriter::Entry& entry, const std::string& why) {
  entry.failure = why;
  zip_error_set(&entry.error, ZIP_ER_READ, 0);
}

// The next piece of a streamed entry into entry.bytes. The source's
// exceptions stop here: they cannot pass through libzip's C code.
bool nextPiece(ZipWriter::Entry& entry) {
  try {
    entry.source(&entry.bytes);
  } catch (const std::exception& e) {
    markReadFailure(entry, e.what());
    return false;
  }
  entry.at = 0;
  if (entry.bytes.empty()) {
    markReadFailure(entry, "an entry ended early");
    return false;
  }
  if (entry.bytes.size() > entry.size - entry.given) {
    markReadFailure(entry, "an entry is longer than declared");
    return false;
  }
  return true;
}

zip_int64_t readPiece(ZipWriter::Entry& entry, char* buffer, zip_uint64_t capacity) {
  if (entry.at == entry.bytes.size() && entry.given < entry.size && entry.source) {
    if (!nextPiece(entry)) return -1;
  }
  const size_t n = static_cast<size_t>(std::min<zip_uint64_t>(capacity, entry.bytes.size() - entry.at));
  std::memcpy(buffer, entry.bytes.data() + entry.at, n);
  entry.at += n;
  entry.given += n;
  return static_cast<zip_int64_t>(n);
}

zip_int64_t entryCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  ZipWriter::Entry& entry = *static_cast<ZipWriter::Entry*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      entry.at = 0;
      entry.given = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return readPiece(entry, static_cast<char*>(data), length);
    case ZIP_SOURCE_CLOSE:
      if (entry.source) entry.bytes.clear();
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = entry.size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&entry.error, data, length);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      return -1;
  }
}

}  // namespace

ZipWriter::ZipWriter(OutputFile& file) : file_(file) {
  int error = 0;
  archive_ = zip_open(file.temporaryPath().c_str(), ZIP_TRUNCATE, &error);
  if (!archive_) {
    zip_error_t detail;
    zip_error_init_with_code(&detail, error);
    const std::string text = zip_error_strerror(&detail);
    zip_error_fini(&detail);
    throw ExportError(file.path() + ": cannot be written (" + text + ")");
  }
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
}

void ZipWriter::addEntry(const std::string& name, std::unique_ptr<Entry> entry) {
  zip_source_t* source = zip_source_function(archive_, entryCallback, entry.get());
  const zip_int64_t index = source ? zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (source) zip_source_free(source);
    throw ExportError(file_.path() + ": cannot add " + name + " (" + zip_strerror(archive_) + ")");
  }
  zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  // One fixed time on every entry (the zip format's earliest, 1980-01-01
  // 00:00), so that the same input gives the same bytes, whenever it is
  // exported.
  zip_file_set_dostime(archive_, static_cast<zip_uint64_t>(index), kEntryDosTime, kEntryDosDate, 0);
  entries_.push_back(std::move(entry));
}

void ZipWriter::add(const std::string& name, std::string bytes) {
  auto entry = std::make_unique<Entry>();
  entry->size = bytes.size();
  entry->bytes = std::move(bytes);
  addEntry(name, std::move(entry));
}

void ZipWriter::addStreamed(const std::string& name, uint64_t size, PieceSource source) {
  auto entry = std::make_unique<Entry>();
  entry->size = size;
  entry->source = std::move(source);
  addEntry(name, std::move(entry));
}

void ZipWriter::close() {
  if (zip_close(archive_) != 0) {
    std::string reason = zip_strerror(archive_);
    for (const auto& entry : entries_)
      if (!entry->failure.empty()) reason = entry->failure;
    throw ExportError(file_.path() + ": cannot be written (" + reason + ")");
  }
  archive_ = nullptr;
}
