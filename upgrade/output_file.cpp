/*
 * Settles which file an output path really stands for, and whether two paths meet in one file. The
 * path is first examined without following links, so that a symbolic link can be told from its
 * target and resolved separately. Refusals come back as a phrase in `reason`, worded to follow the
 * name of the path.
 */
#include "upgrade/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace upgrade {
namespace {

// Regular files are ruled out by the callers before this is asked, so the last line covers only
// types not listed.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

bool resolveLink(const std::string& path, std::string& target, std::string& reason) {
  // Given a null buffer, realpath allocates the result with malloc, hence `std::free` as the
  // deleter.
  std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), std::free);
  if (resolved == nullptr) {
    // ENOENT means a dangling link; other failures, such as a loop of links, carry the system's
    // own text.
    reason = errno == ENOENT ? std::string("is a symbolic link that leads to no file")
                             : std::string("is a symbolic link that cannot be followed (") + std::strerror(errno) + ")";
    return false;
  }
  struct stat info;
  if (stat(resolved.get(), &info) != 0) {
    reason = std::string("is a symbolic link whose file cannot be reached (") + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = std::string("is a symbolic link to ") + kindOf(info.st_mode) + ", not to a regular file";
    return false;
  }
  target = resolved.get();
  return true;
}

}  // namespace

bool resolveOutputFile(const std::string& path, std::string& target, std::string& reason) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    target = path;
    return true;  // nothing there yet; creating it reports what is in the way
  }
  if (S_ISREG(info.st_mode)) {
    target = path;
    return true;
  }
  if (S_ISLNK(info.st_mode)) return resolveLink(path, target, reason);
  reason = std::string("is ") + kindOf(info.st_mode) + ", not a regular file";
  return false;
}

bool isSameFile(const std::string& first, const std::string& second) {
  struct stat a;
  struct stat b;
  // stat follows links, so a link and its target compare equal. Inode numbers are unique only
  // within one device, which is why both fields are compared.
  if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace upgrade
