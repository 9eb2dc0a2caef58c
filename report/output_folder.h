#pragma once
// The report's output folder, written all at once.
//
// Files are staged in memory and written only by commit(): each goes to a
// hidden temporary file in the folder first; when every one of them has been
// written and closed, they are renamed over their final names one after the
// other, and report files of an earlier run that this one does not write
// (maps of other layers, B-scan pictures of a run with a volume) are
// removed. A failure before the renames removes the temporary files and
// leaves the folder as it was, so a re-run never leaves a mix of old and new
// files. Cost: the staged bytes in memory, and one write of each.

#include <string>
#include <utility>
#include <vector>

class OutputFolder {
 public:
  explicit OutputFolder(std::string path) : path_(std::move(path)) {}

  // Creates the folder (and its missing parents) unless it exists, and
  // checks that files can be created in it. False with a one-line reason.
  bool prepare(std::string* error);

  // Removes the folder again if prepare() created it and it is still empty:
  // a run that fails leaves nothing behind.
  void abandon();

  void stage(const std::string& name, std::string bytes);

  // Writes every staged file (see above). False with a one-line reason.
  bool commit(std::string* error);

  const std::string& path() const { return path_; }
  std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::vector<std::string> created_;  // folders prepare() made, deepest last
  std::vector<std::pair<std::string, std::string>> staged_;

  void removeStaleReportFiles() const;
};
