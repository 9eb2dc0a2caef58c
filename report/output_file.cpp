#include "report/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cctype>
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

// The process id in a temporary's name ".NAME.PID.XXXXXX" of `name`, or
// -1 when `entry` is no such name.
long temporaryOwner(const std::string& entry, const std::string& name) {
  const std::string head = "." + name + ".";
  if (entry.size() < head.size() + 8 || entry.compare(0, head.size(), head) != 0) return -1;
  const std::string rest = entry.substr(head.size());
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos || rest.size() - dot - 1 != 6) return -1;
  if (rest.find_first_not_of("0123456789") != dot) return -1;
  for (const char c : rest.substr(dot + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return -1;
  return dot > 9 ? -1 : std::stol(rest.substr(0, dot));
}

bool processHasEnded(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

void removeLeftTemporaries(const std::string& path) {
  const std::string folder = folderOf(path), name = nameOf(path);
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    const long owner = temporaryOwner(entry->d_name, name);
    if (owner <= 0 || (owner != ::getpid() && !processHasEnded(owner))) continue;
    const std::string temporary = folder + "/" + entry->d_name;
    struct stat info {};
    if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(temporary.c_str());
  }
  ::closedir(listing);
}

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
  temporary_ = folderOf(path_) + "/." + nameOf(path_) + "." + std::to_string(::getpid()) + ".XXXXXX";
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

void OutputFile::sync() {
  if (synced_) return;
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
  synced_ = true;
}

void OutputFile::commit() {
  sync();
  // Checked again at the last moment: something may have taken the name.
  refuseIfNotRegularFile(path_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw writeError(path_, errno);
  committed_ = true;
}
