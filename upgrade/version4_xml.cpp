#include "upgrade/version4_xml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace upgrade {

using tinyxml2::XMLPrinter;

void printTextElement(XMLPrinter& printer, const char* name, const char* text) {
  printer.OpenElement(name);
  if (text != nullptr) printer.PushText(text);
  printer.CloseElement();
}

void printIntElement(XMLPrinter& printer, const char* name, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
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
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900);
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

void printDocument(XMLPrinter& printer, const char* rootName, const DocumentHeader& header,
                   const char* unit, const Version4Body& body) {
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

// Permissions a newly created file would get: mkstemp creates 0600 files,
// the converted document should be as readable as any other.
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

int saveVersion4Document(const std::string& path, const char* rootName,
                         const DocumentHeader& header, const char* unit, const Version4Body& body) {
  std::vector<char> temporary(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temporary.insert(temporary.end(), suffix.begin(), suffix.end());
  temporary.push_back('\0');

  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    std::perror(path.c_str());
    return -1;
  }
  fchmod(descriptor, newFileMode());
  std::FILE* file = fdopen(descriptor, "w");
  if (file == nullptr) {
    const int error = errno;
    close(descriptor);
    unlink(temporary.data());
    errno = error;
    std::perror(path.c_str());
    return -1;
  }
  // The printer writes many short pieces; a larger buffer saves system calls.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 20);

  XMLPrinter printer(file, false);
  printDocument(printer, rootName, header, unit, body);
  bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
  int error = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && std::rename(temporary.data(), path.c_str()) == 0) return 0;
  if (written) error = errno;
  unlink(temporary.data());
  errno = error;
  std::perror(path.c_str());
  return -1;
}

}  // namespace upgrade
