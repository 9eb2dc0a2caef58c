#include "report/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>  // renameat2 and its flags (glibc 2.28 and later)
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using NameSet = std::set<std::string>;

// Marks the staging folders of OUTDIR in its parent: "." + OUTDIR's name +
// this + mkdtemp's six characters.
constexpr const char* kStagingMark = ".strativo-report-";
constexpr const char* kManifestHeader = "StrativoReport files 1";
constexpr const char* kPartialManifest = ".strativo-report-files.partial";
// The staging folder's name adds 24 bytes to OUTDIR's and must stay a
// valid file name.
constexpr size_t kLongestFolderName = 200;
// A manifest lists a few dozen names; anything far larger is not one.
constexpr off_t kLargestManifest = 1 << 20;

std::string systemReason() { return std::strerror(errno); }

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

private:
  int fd_;
};

int openFolderAt(int parentFd, const std::string& name) {
  return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entry `name` of a folder itself, a symbolic link not followed.
bool statAt(int folderFd, const std::string& name, struct stat* st) {
  return ::fstatat(folderFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in a folder, without "." and "..".
std::vector<std::string> entriesOf(int folderFd) {
  std::vector<std::string> names;
  const int copy = ::dup(folderFd);
  if (copy < 0) return names;
  DIR* folder = ::fdopendir(copy);
  if (folder == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

bool isManifestName(const std::string& name) { return name == OutputFolder::kManifestName || name == kPartialManifest; }

// A staging folder of the output folder `outName`: "." + outName +
// kStagingMark + six letters or digits.
bool isStagingName(const std::string& entry, const std::string& outName) {
  const std::string prefix = "." + outName + kStagingMark;
  if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

// A name a manifest may list: one entry of the folder itself.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The files a report folder's manifest lists; `present` false when the
// folder has no manifest (or something else under its name).
NameSet readManifest(int folderFd, bool* present) {
  *present = false;
  NameSet names;
  UniqueFd file(::openat(folderFd, OutputFolder::kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestManifest) {
    return names;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), &text[got], text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  size_t start = 0;
  for (size_t line = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (line == 0 && item != kManifestHeader) return NameSet();
    if (line > 0 && isPlainName(item)) names.insert(item);
    start = end + 1;
  }
  *present = !text.empty();
  return names;
}

std::string manifestText(const NameSet& names) {
  std::string text = std::string(kManifestHeader) + "\n";
  for (const std::string& name : names) text += name + "\n";
  return text;
}

// Creates `name` in the folder (never through a link, never over an
// existing entry), writes `bytes` and flushes them to the disk.
bool writeNewFile(int folderFd, const std::string& name, const std::string& bytes, std::string* reason) {
  UniqueFd file(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) {
    *reason = systemReason();
    return false;
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *reason = n < 0 ? systemReason() : "nothing written";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) {
    *reason = systemReason();
    return false;
  }
  return true;
}

// Renames an entry of one folder into another unless the name is taken
// there.
bool moveIfFree(int fromFd, const std::string& name, int toFd) {
  if (::renameat2(fromFd, name.c_str(), toFd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;  // no RENAME_NOREPLACE on this file system
  return !statAt(toFd, name, &st) && errno == ENOENT && ::renameat(fromFd, name.c_str(), toFd, name.c_str()) == 0;
}

// Empties a folder a report left beside OUTDIR (an old report swapped out,
// or the staging folder of a run that was stopped) and removes it. Its
// report files go: the regular files its own manifest lists or `outFiles`
// names (the files of the report in OUTDIR, which replaced an old
// version's). So do the entries OUTDIR holds as well (the same file under
// the same name: hard links made for the carry-over). With `moveOthers`,
// any other entry (the user's) moves into OUTDIR where its name is free;
// else it stays. Folders of other users and folders a live run holds
// locked are left alone. True when the folder is gone.
bool clearFolder(int parentFd, const std::string& folder, int outFd, const NameSet& outFiles, bool moveOthers) {
  UniqueFd dir(openFolderAt(parentFd, folder));
  struct stat self;
  if (!dir.valid() || ::fstat(dir.get(), &self) != 0 || self.st_uid != ::geteuid()) return false;
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  bool hasManifest = false;
  const NameSet own = readManifest(dir.get(), &hasManifest);
  for (const std::string& name : entriesOf(dir.get())) {
    struct stat st, there;
    if (isManifestName(name) || !statAt(dir.get(), name, &st)) continue;
    const bool linked = !S_ISDIR(st.st_mode) && outFd >= 0 && statAt(outFd, name, &there) && sameEntry(st, there);
    const bool reportFile = S_ISREG(st.st_mode) && (own.count(name) > 0 || outFiles.count(name) > 0);
    if (linked || reportFile) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    } else if (moveOthers && outFd >= 0) {
      moveIfFree(dir.get(), name, outFd);
    }
  }
  ::unlinkat(dir.get(), kPartialManifest, 0);
  ::unlinkat(dir.get(), OutputFolder::kManifestName, 0);
  return ::unlinkat(parentFd, folder.c_str(), AT_REMOVEDIR) == 0;
}

// `path` without trailing slashes ("/" stays).
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

OutputFolder::~OutputFolder() { abandon(); }

bool OutputFolder::createMissingParents(std::string* error) {
  std::error_code ec;
  std::vector<std::string> missing;
  for (fs::path p = fs::path(path_).parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (!fs::create_directory(*folder, ec) && ec) {
      *error = *folder + ": the output folder cannot be created: " + ec.message();
      return false;
    }
    created_.push_back(*folder);
  }
  return true;
}

// Sets parent_ and name_: OUTDIR's real parent folder and its name there.
bool OutputFolder::resolve(std::string* error) {
  const std::string given = withoutTrailingSlash(path_);
  struct stat st;
  std::string real;
  if (::lstat(given.c_str(), &st) == 0) {
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (resolved == nullptr) {
      *error = path_ + ": the output folder cannot be created: " + systemReason();
      return false;
    }
    real = resolved;
    std::free(resolved);
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = path_ + ": the output folder is not a folder";
      return false;
    }
    folderMode_ = st.st_mode & 07777;
    folderOwner_ = st.st_uid;
    folderGroup_ = st.st_gid;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    const fs::path p(given);
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
    char* resolved = ::realpath(parent.c_str(), nullptr);
    if (resolved == nullptr || !p.has_filename() || p.filename() == "." || p.filename() == "..") {
      *error = path_ + ": the output folder cannot be created: " + (resolved ? "not a folder name" : systemReason());
      std::free(resolved);
      return false;
    }
    real = std::string(resolved) + "/" + p.filename().string();
    std::free(resolved);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    folderMode_ = 0777 & ~mask;
  } else {
    *error = path_ + ": the output folder cannot be read: " + systemReason();
    return false;
  }
  const size_t slash = real.rfind('/');
  name_ = real.substr(slash + 1);
  parent_ = slash == 0 ? "/" : real.substr(0, slash);
  if (name_.empty()) {
    *error = path_ + ": the root folder cannot be an output folder";
    return false;
  }
  if (name_.size() > kLongestFolderName) {
    *error =
        path_ + ": the output folder's name is too long (at most " + std::to_string(kLongestFolderName) + " bytes)";
    return false;
  }
  parentFd_ = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd_ < 0) {
    *error = path_ + ": the output folder cannot be created: " + systemReason();
    return false;
  }
  return true;
}

bool OutputFolder::prepare(std::string* error) {
  if (!createMissingParents(error) || !resolve(error)) {
    abandon();
    return false;
  }
  // The old report's files are removed from OUTDIR after the swap: it must
  // be writable, as the user may have made it read-only to keep it.
  struct stat st;
  if (statAt(parentFd_, name_, &st) && ::faccessat(parentFd_, name_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    *error = path_ + ": the output folder cannot be written: " + systemReason();
    abandon();
    return false;
  }
  std::string pattern = parent_ + "/." + name_ + kStagingMark + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = parent_ + ": the output folder cannot be written (the report is staged beside it): " + systemReason();
    abandon();
    return false;
  }
  staging_ = pattern.substr(pattern.rfind('/') + 1);
  stagingFd_ = openFolderAt(parentFd_, staging_);
  if (stagingFd_ < 0) {
    *error = pattern + ": the staging folder cannot be opened: " + systemReason();
    abandon();
    return false;
  }
  // Keeps later runs' clearing away from this folder while it is in use.
  ::flock(stagingFd_, LOCK_EX | LOCK_NB);
  return true;
}

void OutputFolder::abandon() {
  if (!staging_.empty() && parentFd_ >= 0) {
    ::close(stagingFd_);  // releases the lock, so that the folder can be cleared
    stagingFd_ = -1;
    UniqueFd outdir(openFolderAt(parentFd_, name_));
    clearFolder(parentFd_, staging_, outdir.get(), NameSet(), false);
  }
  staging_.clear();
  closeFolders();
  std::error_code ec;
  for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) {
    if (fs::is_empty(*folder, ec)) fs::remove(*folder, ec);
  }
  created_.clear();
}

void OutputFolder::closeFolders() {
  if (stagingFd_ >= 0) ::close(stagingFd_);
  if (parentFd_ >= 0) ::close(parentFd_);
  stagingFd_ = parentFd_ = -1;
}

void OutputFolder::stage(const std::string& name, std::string bytes) { staged_.emplace_back(name, std::move(bytes)); }

// The manifest, then every staged file, into the staging folder.
bool OutputFolder::writeStaged(std::string* error) {
  NameSet names;
  for (const auto& file : staged_) names.insert(file.first);
  std::string reason;
  if (!writeNewFile(stagingFd_, kPartialManifest, manifestText(names), &reason)) {
    *error = pathOf(kManifestName) + ": cannot be written: " + reason;
    return false;
  }
  if (::renameat(stagingFd_, kPartialManifest, stagingFd_, kManifestName) != 0) {
    *error = pathOf(kManifestName) + ": cannot be written: " + systemReason();
    return false;
  }
  for (const auto& [name, bytes] : staged_) {
    if (!writeNewFile(stagingFd_, name, bytes, &reason)) {
      *error = pathOf(name) + ": cannot be written: " + reason;
      return false;
    }
  }
  return true;
}

bool OutputFolder::swapIntoPlace(bool outdirExists, std::string* error) {
  const char* from = staging_.c_str();
  const char* to = name_.c_str();
  const unsigned flags = outdirExists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(parentFd_, from, parentFd_, to, flags) == 0) return true;
  // Without renameat2 on this file system a rename still replaces a missing
  // or empty OUTDIR in one step.
  if ((errno == EINVAL || errno == ENOSYS) && ::renameat(parentFd_, from, parentFd_, to) == 0) return true;
  if (outdirExists && (errno == ENOTEMPTY || errno == EEXIST)) {
    // The last resort: the old folder out of the way, then the new one in.
    std::string aside = parent_ + "/." + name_ + kStagingMark + "XXXXXX";
    if (::mkdtemp(aside.data()) != nullptr) {
      aside = aside.substr(aside.rfind('/') + 1);
      if (::renameat(parentFd_, to, parentFd_, aside.c_str()) == 0) {
        if (::renameat(parentFd_, from, parentFd_, to) == 0) {
          staging_ = aside;
          return true;
        }
        const int reason = errno;
        ::renameat(parentFd_, aside.c_str(), parentFd_, to);
        errno = reason;
      } else {
        const int reason = errno;
        ::unlinkat(parentFd_, aside.c_str(), AT_REMOVEDIR);
        errno = reason;
      }
    }
  }
  *error = path_ + ": the output folder cannot be replaced: " + systemReason();
  return false;
}

bool OutputFolder::commit(std::string* error) {
  if (stagingFd_ < 0) {
    *error = path_ + ": the output folder was not prepared";
    return false;
  }
  UniqueFd old(openFolderAt(parentFd_, name_));
  if (!old.valid() && errno != ENOENT) {
    *error = path_ + ": the output folder cannot be read: " + systemReason();
    return false;
  }
  NameSet written;
  for (const auto& file : staged_) written.insert(file.first);
  bool oldHasManifest = false;
  const NameSet oldReport = old.valid() ? readManifest(old.get(), &oldHasManifest) : NameSet();

  // Only files of an earlier report are replaced.
  for (const std::string& name : written) {
    struct stat st;
    if (!old.valid() || !statAt(old.get(), name, &st)) continue;
    if (!S_ISREG(st.st_mode)) {
      *error = pathOf(name) + ": is not a regular file; the report does not replace it";
      return false;
    }
    if (oldHasManifest && oldReport.count(name) == 0) {
      *error = pathOf(name) + ": was not written by an earlier report; the report does not replace it";
      return false;
    }
  }
  if (!writeStaged(error)) return false;

  // The user's entries come along: all but folders by a hard link now,
  // folders (and entries that cannot be linked) by a rename after the swap.
  for (const std::string& name : old.valid() ? entriesOf(old.get()) : std::vector<std::string>()) {
    struct stat st;
    if (isManifestName(name) || written.count(name) > 0 || !statAt(old.get(), name, &st)) continue;
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && oldReport.count(name) > 0)) continue;
    ::linkat(old.get(), name.c_str(), stagingFd_, name.c_str(), 0);
  }
  // Run by root over someone's folder, the report leaves it theirs.
  if (old.valid() && ::geteuid() == 0) ::fchown(stagingFd_, folderOwner_, folderGroup_);
  if (::fchmod(stagingFd_, folderMode_) != 0 || ::fsync(stagingFd_) != 0) {
    *error = path_ + ": the new report cannot be finished: " + systemReason();
    return false;
  }
  if (!swapIntoPlace(old.valid(), error)) return false;
  ::fsync(parentFd_);

  // staging_ now names the old folder, and stagingFd_ is OUTDIR.
  const std::string swappedOut = staging_;
  staging_.clear();
  created_.clear();
  if (old.valid()) clearFolder(parentFd_, swappedOut, stagingFd_, written, true);
  for (const std::string& entry : entriesOf(parentFd_)) {
    if (isStagingName(entry, name_) && !clearFolder(parentFd_, entry, stagingFd_, written, true)) {
      struct stat st;
      if (statAt(parentFd_, entry, &st)) kept_.push_back(parent_ + "/" + entry);
    }
  }
  closeFolders();
  return true;
}
