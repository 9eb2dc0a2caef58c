#include "report/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

OutputFileError writeError(const std::string& path, int error) {
  return OutputFileError(path + ": cannot be written (" + std::strerror(error) + ")");
}

}  // namespace

void refuseIfNotRegularFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    throw OutputFileError(path + ": exists and is not a regular file; nothing was written");
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void refuseIfNotRegularFileToRead(const std::string& path) {
  if (!isRegularFile(path)) throw OutputFileError(path + ": cannot be read (not an existing regular file)");
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  refuseIfNotRegularFile(path_);
  temporary_ = folderOf(path_) + "/." + nameOf(path_) + ".XXXXXX";
  fd_ = ::mkstemp(temporary_.data());
  if (fd_ < 0) throw writeError(path_, errno);
  // mkstemp makes the file private; an output is as readable as any other.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void OutputFile::write(const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw writeError(path_, n < 0 ? errno : ENOSPC);
    at += n;
    size -= static_cast<size_t>(n);
  }
}

void OutputFile::commit() {
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw writeError(path_, errno);
  // Synced through its name: a writer such as libzip may have renamed a
  // file of its own over the temporary.
  const int synced = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (synced < 0 || ::fsync(synced) != 0) {
    const int error = errno;
    if (synced >= 0) ::close(synced);
    throw writeError(path_, error);
  }
  ::close(synced);
  // Checked again at the last moment: something may have taken the name.
  refuseIfNotRegularFile(path_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw writeError(path_, errno);
  committed_ = true;
}
