#include "surfacefile/replace_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Creates a new file beside `path` (permissions as for any new file, after
// the umask). Returns -1 with errno set on failure.
int createTemporaryFile(const std::string& path, std::string& temporaryPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporaryPath = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(attempt);
    const int descriptor = open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

}  // namespace

std::string replaceFileThroughTemporary(const std::string& path, const std::function<bool(std::FILE*)>& print,
                                        const BeforeRename& beforeRename) {
  std::string temporaryPath;
  const int descriptor = createTemporaryFile(path, temporaryPath);
  if (descriptor < 0) return std::strerror(errno);
  std::FILE* file = fdopen(descriptor, "w");
  if (file == nullptr) {
    const int error = errno;
    close(descriptor);
    std::remove(temporaryPath.c_str());
    return std::strerror(error);
  }

  errno = 0;
  const bool printed = print(file);
  bool complete = printed && std::ferror(file) == 0;
  int error = errno;
  if (std::fflush(file) != 0) {
    complete = false;
    error = errno;
  }
  if (complete && fsync(fileno(file)) != 0) {
    complete = false;
    error = errno;
  }
  if (std::fclose(file) != 0 && complete) {
    complete = false;
    error = errno;
  }
  if (complete && beforeRename && !beforeRename(temporaryPath)) {
    std::remove(temporaryPath.c_str());
    return "given up before the rename";
  }
  if (complete && std::rename(temporaryPath.c_str(), path.c_str()) != 0) {
    complete = false;
    error = errno;
  }
  if (complete) return "";
  std::remove(temporaryPath.c_str());
  return error != 0 ? std::strerror(error) : "incomplete output";
}
