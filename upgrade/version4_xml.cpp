#include "upgrade/version4_xml.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "upgrade/output_file.h"

namespace upgrade {

using tinyxml2::XMLPrinter;

void printTextElement(XMLPrinter& printer, const char* name, const char* text) {
  printer.OpenElement(name);
  if (text != nullptr) printer.PushText(text);
  printer.CloseElement();
}

void printIntElement(XMLPrinter& printer, const char* name, int value) {
  // The digits "%d" gives, without printf's cost on millions of depths.
  char text[16];
  *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
  printTextElement(printer, name, text);
}

void printFloatElement(XMLPrinter& printer, const char* name, float value) {
  // The largest float printed "%f" takes 46 characters.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  printTextElement(printer, name, text);
}

namespace {

void printExecutable(XMLPrinter& printer, const DocumentHeader& header) {
  printer.OpenElement("executable");
  printTextElement(printer, "name", header.executableName.c_str());
  printTextElement(printer, "version", header.executableVersion.c_str());
  printTextElement(printer, "date", header.executableDate.c_str());
  printTextElement(printer, "configuration", header.configuration.c_str());
  printTextElement(printer, "authors", header.authors.c_str());
  printTextElement(printer, "institute", header.institute.c_str());
  printTextElement(printer, "comment", header.comment.c_str());
  printer.CloseElement();
}

// A version-4 document carries the moment it was written, not the
// modification stamp of the document it was converted from.
void printModification(XMLPrinter& printer, const DocumentHeader& header) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[48];
  char time[48];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);

  printer.OpenElement("modification");
  printTextElement(printer, "date", date);
  printTextElement(printer, "time", time);
  printTextElement(printer, "modifier", header.modifier.c_str());
  printTextElement(printer, "approval", header.approved ? "Y" : "N");
  printer.CloseElement();
}

void printScanCharacteristics(XMLPrinter& printer, const DocumentHeader& header) {
  printer.OpenElement("scan_characteristics");
  printTextElement(printer, "manufacturer", manufacturerDisplayText(header.manufacturer));

  printer.OpenElement("size");
  printTextElement(printer, "unit", "voxel");
  printIntElement(printer, "x", header.size[0]);
  printIntElement(printer, "y", header.size[1]);
  printIntElement(printer, "z", header.size[2]);
  printer.CloseElement();

  printer.OpenElement("voxel_size");
  printTextElement(printer, "unit", "mm");
  printFloatElement(printer, "x", header.voxelSize[0]);
  printFloatElement(printer, "y", header.voxelSize[1]);
  printFloatElement(printer, "z", header.voxelSize[2]);
  printer.CloseElement();

  printTextElement(printer, "laterality", lateralityDisplayText(header.laterality));
  printTextElement(printer, "center_type", centerTypeDisplayText(header.centerType));
  printer.CloseElement();
}

}  // namespace

void printVersion4Document(XMLPrinter& printer, const char* rootName, const DocumentHeader& header, const char* unit,
                           const Version4Body& body) {
  printer.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
  printer.OpenElement(rootName);
  printTextElement(printer, "version", header.version.c_str());
  printExecutable(printer, header);
  printModification(printer, header);
  printScanCharacteristics(printer, header);
  printTextElement(printer, "unit", unit);
  body(printer);
  printer.CloseElement();
}

namespace {

// Permissions a newly created file would get: mkstemp creates 0600 files,
// the converted document should be as readable as any other.
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

void reportRefusal(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "%s: %s; nothing is written\n", path.c_str(), reason.c_str());
  std::fflush(stderr);
}

void reportError(const std::string& path, int error) {
  errno = error;
  std::perror(path.c_str());
}

// TinyXML-2's printer writes a document in pieces of a few bytes, a dozen
// for each depth, and hands each to fwrite; this one gathers the pieces in
// blocks of its own first. The bytes are the printer's: only where they go
// changes.
class BlockPrinter : public XMLPrinter {
public:
  explicit BlockPrinter(std::FILE* file) : XMLPrinter(nullptr, false), file_(file), block_(new char[kBlockBytes]) {}

  // Hands the pieces gathered so far to the file; false after any failure.
  bool flush() {
    if (used_ > 0 && std::fwrite(block_.get(), 1, used_, file_) != used_) failed_ = true;
    used_ = 0;
    return !failed_;
  }

protected:
  void Write(const char* data, std::size_t size) override {
    if (used_ + size > kBlockBytes) {
      flush();
      if (size > kBlockBytes) {
        if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
        return;
      }
    }
    std::memcpy(block_.get() + used_, data, size);
    used_ += size;
  }
  void Putc(char c) override {
    if (used_ == kBlockBytes) flush();
    block_[used_++] = c;
  }
  void Print(const char* format, ...) override {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
      std::vector<char> text(static_cast<std::size_t>(length) + 1);
      std::vsnprintf(text.data(), text.size(), format, again);
      Write(text.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
  }

private:
  static constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
  std::FILE* file_;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Writes what `print` prints into the open file `file` (which it closes).
// Returns 0, or the errno of the failure.
int writeAndClose(std::FILE* file, const Version4Body& print) {
  BlockPrinter printer(file);
  print(printer);
  const bool written = printer.flush() && std::fflush(file) == 0 && std::ferror(file) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  if (std::fclose(file) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

int saveVersion4Document(const std::string& path, const Version4Body& print) {
  std::string target;
  std::string reason;
  if (!resolveOutputFile(path, target, reason)) {
    reportRefusal(path, reason);
    return -1;
  }
  std::vector<char> temporary(target.begin(), target.end());
  const std::string suffix = ".XXXXXX";
  temporary.insert(temporary.end(), suffix.begin(), suffix.end());
  temporary.push_back('\0');

  // mkstemp creates the file with O_CREAT | O_EXCL: a link planted under
  // its name makes it fail instead of being followed.
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    reportError(path, errno);
    return -1;
  }
  fchmod(descriptor, newFileMode());
  std::FILE* file = fdopen(descriptor, "w");
  if (file == nullptr) {
    const int error = errno;
    close(descriptor);
    unlink(temporary.data());
    reportError(path, error);
    return -1;
  }
  errno = 0;
  const int error = writeAndClose(file, print);
  if (error != 0) {
    unlink(temporary.data());
    reportError(path, error);
    return -1;
  }
  // Writing takes a while: the output may have been replaced meanwhile.
  std::string targetNow;
  if (!resolveOutputFile(path, targetNow, reason) || targetNow != target) {
    unlink(temporary.data());
    reportRefusal(path, reason.empty() ? "changed while the document was written" : reason);
    return -1;
  }
  if (std::rename(temporary.data(), target.c_str()) != 0) {
    const int renameError = errno;
    unlink(temporary.data());
    reportError(path, renameError);
    return -1;
  }
  return 0;
}

}  // namespace upgrade
