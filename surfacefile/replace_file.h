#pragma once
// Writing an output file so that it is either complete or not there: the
// text goes to a new temporary file beside the target, created with
// O_EXCL (never an existing name, never through a link planted under it),
// is flushed to disk, and is renamed over the target only when complete.

#include <cstdio>
#include <functional>
#include <string>

// Called with the temporary file's path once it holds the whole output,
// flushed to disk and closed, right before the rename: a companion file
// that names the output's bytes can be put in place first, so that the
// output never lands without it. Returns false, after saying why itself,
// to give the output up.
using BeforeRename = std::function<bool(const std::string& temporaryPath)>;

// Calls `print` with the temporary file open for writing, then (after
// `beforeRename`, when given) renames it to `path`. `print` returns false
// when it could not write everything. Returns an empty string on success;
// otherwise the reason (strerror's text, "incomplete output" when `print`
// failed, "given up before the rename" when `beforeRename` returned
// false), and the temporary file is gone and `path` untouched. The caller
// decides beforehand whether `path` may be replaced: rename replaces
// whatever has that name.
std::string replaceFileThroughTemporary(const std::string& path, const std::function<bool(std::FILE*)>& print,
                                        const BeforeRename& beforeRename = nullptr);
