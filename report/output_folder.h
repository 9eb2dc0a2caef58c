#pragma once
// The report's output folder, replaced whole or not at all.
//
// Files are staged in memory and written only by commit(), into a fresh
// staging folder beside OUTDIR (same parent, hence the same file system),
// named ".<OUTDIR's name>.strativo-report-XXXXXX" (mkdtemp). The staging
// folder first receives a manifest (kManifestName) listing the files the
// report writes, then the files, then every entry of the old OUTDIR that
// the old report did not write, each by a hard link, so that it stays in
// OUTDIR at every moment. The staging folder then takes OUTDIR's place in
// one step (renameat2 RENAME_EXCHANGE; a first report is a plain rename).
// The old folder, now under the staging name, loses the old report's files
// (those its manifest lists; a folder without a manifest, written by an
// earlier version, those the new report writes), its subfolders move into
// the new OUTDIR, and it is removed once empty. A file system without the
// exchange gets a rename that replaces an empty OUTDIR in one step, else
// two renames.
//
// Only files an earlier report wrote are ever removed or replaced. commit()
// fails, leaving OUTDIR as it was, when a name the report writes is taken
// in OUTDIR by an entry that is not a regular file, or (when OUTDIR has a
// manifest) by a file the manifest does not list.
//
// A run killed at any step leaves OUTDIR holding the old report or the new
// one, with the user's entries (a subfolder may wait in the staging folder
// for the next run); a later successful commit() clears what such runs
// left beside OUTDIR (staging folders no live run holds a lock on): their
// report files and their links to entries of OUTDIR go, other entries move
// into OUTDIR where their name is free, and the folder goes once empty.
//
// An OUTDIR that is a symbolic link is resolved: the folder it leads to is
// replaced and the link stays. Cost: the staged bytes in memory, one write
// and one fsync of each, and a pass over OUTDIR's entries.

#include <string>
#include <utility>
#include <vector>

class OutputFolder {
public:
  // The manifest's name in a report folder.
  static constexpr const char* kManifestName = ".strativo-report-files";

  explicit OutputFolder(std::string path) : path_(std::move(path)) {}
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Creates OUTDIR's missing parents, resolves OUTDIR and creates the
  // staging folder beside it (which shows that the report can be written).
  // False with a one-line reason; then nothing is left behind.
  bool prepare(std::string* error);

  // Removes the staging folder and the parents prepare() created: a run
  // that fails leaves OUTDIR as it was.
  void abandon();

  void stage(const std::string& name, std::string bytes);

  // Writes every staged file and replaces OUTDIR (see above). False with a
  // one-line reason and OUTDIR as it was.
  bool commit(std::string* error);

  // Folders that earlier runs left beside OUTDIR and commit() could not
  // clear: a run still at work, or entries whose names OUTDIR has taken.
  const std::vector<std::string>& kept() const { return kept_; }

  const std::string& path() const { return path_; }
  std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;           // as given
  std::string parent_, name_;  // OUTDIR resolved: its parent folder and its name there
  std::string staging_;        // the staging folder's name in parent_
  int parentFd_ = -1, stagingFd_ = -1;
  unsigned folderMode_ = 0755;                  // OUTDIR's mode, or the one a new folder gets
  unsigned folderOwner_ = 0, folderGroup_ = 0;  // OUTDIR's owner and group
  std::vector<std::string> created_;            // folders prepare() made, deepest last
  std::vector<std::pair<std::string, std::string>> staged_;
  std::vector<std::string> kept_;

  bool createMissingParents(std::string* error);
  bool resolve(std::string* error);
  bool writeStaged(std::string* error);
  bool swapIntoPlace(bool outdirExists, std::string* error);
  void closeFolders();
};
