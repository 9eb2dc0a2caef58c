#include "report/output_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Writes `bytes` to `path`; false with the system's reason ("No space left
// on device").
bool writeWholeFile(const std::string& path, const std::string& bytes, std::string* reason) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *reason = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int writeErrno = errno;
  if (std::fclose(file) != 0 || !written) {
    *reason = std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

// A report file that a run may write or not, depending on the layers and
// the volume: these are the ones an earlier run can leave behind.
bool isOptionalReportFile(const std::string& name) {
  auto startsEnds = [&](const char* prefix, const char* suffix) {
    const size_t p = std::strlen(prefix), s = std::strlen(suffix);
    return name.size() > p + s && name.compare(0, p, prefix) == 0 && name.compare(name.size() - s, s, suffix) == 0;
  };
  return startsEnds("map_", ".png") || startsEnds("bscan_", ".png");
}

}  // namespace

bool OutputFolder::prepare(std::string* error) {
  std::error_code ec;
  std::vector<std::string> missing;
  for (fs::path p = fs::path(path_); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (!fs::create_directory(*folder, ec) && ec) {
      *error = *folder + ": the output folder cannot be created: " + ec.message();
      abandon();
      return false;
    }
    created_.push_back(*folder);
  }
  if (!fs::is_directory(path_, ec)) {
    *error = path_ + ": the output folder is not a folder";
    return false;
  }
  const std::string probe = pathOf(".strativo_report_probe." + std::to_string(getpid()));
  std::string reason;
  if (!writeWholeFile(probe, "", &reason)) {
    *error = path_ + ": the output folder cannot be written: " + reason;
    abandon();
    return false;
  }
  std::remove(probe.c_str());
  return true;
}

void OutputFolder::abandon() {
  std::error_code ec;
  for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) {
    if (fs::is_empty(*folder, ec)) fs::remove(*folder, ec);
  }
  created_.clear();
}

void OutputFolder::stage(const std::string& name, std::string bytes) { staged_.emplace_back(name, std::move(bytes)); }

bool OutputFolder::commit(std::string* error) {
  const std::string suffix = ".tmp." + std::to_string(getpid());
  std::vector<std::string> temporaries;
  for (const auto& [name, bytes] : staged_) {
    const std::string temporary = pathOf("." + name + suffix);
    temporaries.push_back(temporary);
    std::string reason;
    if (!writeWholeFile(temporary, bytes, &reason)) {
      *error = pathOf(name) + ": cannot be written: " + reason;
      for (const std::string& t : temporaries) std::remove(t.c_str());
      return false;
    }
  }
  removeStaleReportFiles();
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (std::rename(temporaries[i].c_str(), pathOf(staged_[i].first).c_str()) != 0) {
      *error = pathOf(staged_[i].first) + ": cannot be replaced: " + std::strerror(errno);
      for (size_t j = i; j < temporaries.size(); ++j) std::remove(temporaries[j].c_str());
      return false;
    }
  }
  created_.clear();
  return true;
}

void OutputFolder::removeStaleReportFiles() const {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(path_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isOptionalReportFile(name)) continue;
    bool staged = false;
    for (const auto& file : staged_) staged = staged || file.first == name;
    if (!staged) fs::remove(entry.path(), ec);
  }
}
