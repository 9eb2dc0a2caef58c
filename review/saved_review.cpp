/*
 * Turns a review's state into JSON text and back, and on a reopen pairs the document on disk with
 * the state and log lines saved with it. findSavedReview digests the document, parses the state
 * file, lets takeStateOfDocument pick the state on disk or the one nested in it, then cuts the log
 * to the length that state names. That order matters, since the log step needs the chosen state's
 * logLines and logLinesKnown. The parsing helpers throw StateError with the reason, which
 * parseStateFile turns into false and a message.
 */
#include "review/saved_review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "report/report_run.h"

using Json = nlohmann::json;

namespace {

// A state field that is not what it must be: its message is the reason.
class StateError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string inQuotes(const std::string& name) { return "\"" + name + "\""; }

// Null for a missing field and for a JSON null alike, so callers treat both as "not given". The
// pointer points into `object` and lives no longer than it.
const Json* field(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string textOf(const Json& object, const char* name) {
  const Json* value = field(object, name);
  if (!value) return "";
  if (!value->is_string()) throw StateError(inQuotes(name) + " is not a text");
  return value->get<std::string>();
}

long long wholeNumber(const Json& value, const std::string& what, long long low, long long high) {
  // A number written with a fraction or exponent, such as 3.0, is a float to the JSON library and
  // is refused here. Both bounds are inclusive.
  if (!value.is_number_integer()) throw StateError(what + " is not a whole number");
  const long long number = value.get<long long>();
  if (number < low || number > high)
    throw StateError(what + " is " + std::to_string(number) + ", outside " + std::to_string(low) + " to " +
                     std::to_string(high));
  return number;
}

// A B-scan note's key, which JSON keeps as a text: decimal digits only.
int bscanOfKey(const std::string& key, int bscans) {
  const std::string what = "the B-scan note key " + inQuotes(key);
  // Nine digits at most keep stoi within int (999999999 fits), so it cannot throw, and digits only
  // means no sign, so the result needs just the upper check below.
  if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos)
    throw StateError(what + " is not a B-scan number");
  const int bscan = std::stoi(key);
  if (bscan >= bscans)
    throw StateError(what + " is not a B-scan of this volume (0 to " + std::to_string(bscans - 1) + ")");
  return bscan;
}

// Lower case only: the digests are compared as plain text, so an upper-case one would never match.
bool isHexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

FileDigest digestOf(const Json& object, const char* name) {
  FileDigest digest;
  const Json* value = field(object, name);
  // No such object gives a digest with an empty sha256, which takeStateOfDocument reads as "names
  // no document".
  if (!value) return digest;
  if (!value->is_object()) throw StateError(inQuotes(name) + " is not an object");
  const Json* bytes = field(*value, "bytes");
  // A missing size goes in as a JSON null, which wholeNumber refuses: once the object is there,
  // both of its fields are required.
  digest.bytes =
      static_cast<std::uint64_t>(wholeNumber(bytes ? *bytes : Json(), inQuotes(name) + "'s \"bytes\"", 0, LLONG_MAX));
  digest.sha256 = textOf(*value, "sha256");
  if (!isHexDigest(digest.sha256)) throw StateError(inQuotes(name) + "'s \"sha256\" is not 64 hex digits");
  return digest;
}

// Columns by surface, one list of y * ascans + x per surface.
void readColumns(const Json& json, const char* name, const char* what, const ReviewGrid& grid, std::set<long>* out) {
  const Json* lists = field(json, name);
  if (!lists) return;
  // Fewer lists than surfaces are accepted; the surfaces without one simply get no columns.
  if (!lists->is_array() || lists->size() > grid.surfaces)
    throw StateError(inQuotes(name) + " is not a list of at most " + std::to_string(grid.surfaces) +
                     " lists, one per surface");
  const long columns = static_cast<long>(grid.columns());
  for (size_t s = 0; s < lists->size(); ++s) {
    if (!(*lists)[s].is_array()) throw StateError(inQuotes(name) + " is not a list of lists");
    // With 4 A-scans and 3 B-scans a surface has 12 columns, so column 5 (y 1, x 1) of surface 1
    // is stored as 1 * 12 + 5 = 17. The range check keeps a column from spilling into the next
    // surface's numbers.
    for (const Json& column : (*lists)[s])
      out->insert(static_cast<long>(s) * columns + static_cast<long>(wholeNumber(column, what, 0, columns - 1)));
  }
}

// The inverse of readColumns: with 12 columns per surface, 17 goes to list 17 / 12 = 1 as 17 % 12
// = 5. Every surface gets a list, even an empty one, because a list's position is what names its
// surface. The set must fit `grid`, or the index runs past the lists.
Json columnsJson(const std::set<long>& set, const ReviewGrid& grid) {
  const long columns = static_cast<long>(grid.columns());
  Json lists = Json::array();
  for (size_t s = 0; s < grid.surfaces; ++s) lists.push_back(Json::array());
  for (const long column : set) lists[static_cast<size_t>(column / columns)].push_back(column % columns);
  return lists;
}

// Fills `state` field by field while checking it, so a throw leaves it half filled. Absent fields
// keep their defaults, hence callers pass a fresh ReviewState.
void readState(const Json& json, const ReviewGrid& grid, ReviewState* state) {
  if (!json.is_object()) throw StateError("not a JSON object");
  state->grade = textOf(json, "grade");
  if (state->grade != "" && state->grade != "pass" && state->grade != "borderline" && state->grade != "fail")
    throw StateError("the grade " + inQuotes(state->grade) + " is none of pass, borderline, fail");
  state->note = textOf(json, "note");
  state->volume = textOf(json, "volume");
  if (const Json* notes = field(json, "bscanNotes")) {
    if (!notes->is_object()) throw StateError("\"bscanNotes\" is not an object");
    for (const auto& [key, note] : notes->items()) {
      if (!note.is_string()) throw StateError("the note of B-scan " + inQuotes(key) + " is not a text");
      state->bscanNotes[bscanOfKey(key, grid.bscans)] = note.get<std::string>();
    }
  }
  if (const Json* confirmed = field(json, "confirmed")) {
    if (!confirmed->is_array()) throw StateError("\"confirmed\" is not a list");
    for (const Json& bscan : *confirmed)
      state->confirmed.insert(static_cast<int>(wholeNumber(bscan, "a confirmed B-scan", 0, grid.bscans - 1)));
  }
  readColumns(json, "correctedColumns", "a corrected column", grid, &state->corrected);
  readColumns(json, "pinnedColumns", "a pinned column", grid, &state->pinned);
  if (const Json* lines = field(json, "logLines")) {
    // The flag tells a state that names 0 lines, whose log is cut to nothing, from one that names
    // no length, whose log is kept whole.
    state->logLines = static_cast<size_t>(wholeNumber(*lines, "\"logLines\"", 0, LLONG_MAX));
    state->logLinesKnown = true;
  }
  state->document = digestOf(json, "document");
  state->source = digestOf(json, "source");
  // The name sits inside the "source" object beside its digest; digestOf has already thrown if
  // that is not an object.
  if (const Json* source = field(json, "source")) state->sourceName = textOf(*source, "name");
}

Json digestJson(const FileDigest& digest) { return {{"bytes", digest.bytes}, {"sha256", digest.sha256}}; }

Json stateJson(const ReviewState& state, const ReviewGrid& grid) {
  Json notes = Json::object();
  // JSON object keys are texts, so the B-scan number is written in decimal, the form bscanOfKey
  // accepts.
  for (const auto& [bscan, note] : state.bscanNotes) notes[std::to_string(bscan)] = note;
  Json json = {{"grade", state.grade},
               {"note", state.note},
               {"bscanNotes", std::move(notes)},
               {"confirmed", state.confirmed},
               {"correctedColumns", columnsJson(state.corrected, grid)},
               {"pinnedColumns", columnsJson(state.pinned, grid)},
               {"volume", state.volume},
               {"logLines", state.logLines},
               {"document", digestJson(state.document)}};
  // An unknown source is left out altogether: digestOf takes a missing field as unknown but
  // refuses an object whose sha256 is not 64 hex digits.
  if (!state.source.sha256.empty()) {
    json["source"] = digestJson(state.source);
    json["source"]["name"] = state.sourceName;
  }
  return json;
}

// Lines of `text`, each with its newline (a last line without one gets it).
std::string firstLines(const std::string& text, size_t count, size_t* found) {
  size_t at = 0;
  *found = 0;
  // Each turn moves `at` past one newline, or to the end for a last line without one. For "a\nb"
  // and a count of 5 it stops with 2 found and returns "a\nb\n"; a count of 0 gives an empty text.
  while (at < text.size() && *found < count) {
    const size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
    ++*found;
  }
  std::string lines = text.substr(0, at);
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  return lines;
}

size_t lineCount(const std::string& text) {
  size_t count = 0;
  firstLines(text, SIZE_MAX, &count);
  return count;
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Chooses, of the state on disk and the one before it, the one that
// belongs to the document, and says what was out of step.
void takeStateOfDocument(const ReviewFiles& files, const ReviewState& onDisk, const ReviewState* previous,
                         FoundReview* found) {
  const std::string& digest = found->document.sha256;
  found->stateFound = true;
  // A state that names no document cannot be checked against it, so it is taken as belonging,
  // without a notice.
  if (onDisk.document.sha256.empty() || onDisk.document.sha256 == digest) {
    found->state = onDisk;
  } else if (previous && previous->document.sha256 == digest) {
    // The state file was already replaced but the document was not. Say the disk holds document A,
    // the state names B and its "previous" names A: then the previous state is the one that
    // describes A.
    found->state = *previous;
    found->notice = "the last save to " + files.document +
                    " was cut short before its document was written: the review goes on from the save before, "
                    "which the document holds (its grade, notes, confirmed B-scans and edit log)";
  } else {
    found->state = onDisk;
    // The line count was for the other document's save, so findSavedReview must not cut the log by
    // it; the whole log is kept.
    found->state.logLinesKnown = false;
    found->notice = files.state + " belongs to another document than " + files.document +
                    ": the document's depths are kept, with the state's grade, notes and confirmed B-scans";
  }
}

}  // namespace

std::string documentStem(const std::string& path) { return withoutXmlExtension(nameOf(path)); }

std::string reviewedDocumentPath(const std::string& surfacesPath) {
  return withoutXmlExtension(surfacesPath) + ".reviewed.xml";
}

ReviewFiles reviewFilesOf(const std::string& documentPath) {
  const std::string stem = withoutXmlExtension(documentPath);
  // The order must follow ReviewFiles' fields: all four are strings, so a swap would still
  // compile. "a.reviewed.xml" gives "a.reviewed.edits.jsonl" and so on.
  return {documentPath, stem + ".edits.jsonl", stem + ".review.csv", stem + ".review.json"};
}

std::string stateFileText(const ReviewState& state, const ReviewState* previous, const ReviewGrid& grid) {
  Json json = stateJson(state, grid);
  // stateJson writes no "previous" of its own, so the nesting stays one deep and the file does not
  // grow with each save.
  if (previous) json["previous"] = stateJson(*previous, grid);
  // Written on one line. Bytes that are not valid UTF-8, say in a note, are replaced by the
  // Unicode replacement character; the default handler would throw instead.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool parseStateFile(const std::string& text, const ReviewGrid& grid, ReviewState* state, ReviewState* previous,
                    bool* hasPrevious, std::string* error) {
  *hasPrevious = false;
  try {
    const Json json = Json::parse(text);
    readState(json, grid, state);
    if (json.is_object() && field(json, "previous")) {
      // The previous state must fit the same grid, and a fault in it fails the whole parse, even
      // when the current state is sound.
      readState(json["previous"], grid, previous);
      *hasPrevious = true;
    }
  } catch (const Json::parse_error& e) {
    // nlohmann's message names the byte where the text stops being JSON.
    const std::string what = e.what();
    const size_t colon = what.find(": ");
    *error = "not JSON (" + (colon == std::string::npos ? what : what.substr(colon + 2)) + ")";
    return false;
  } catch (const StateError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

int readRegularFile(const std::string& path, std::string* bytes, std::string* error) {
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging; the type is then checked on
  // the open descriptor, so it is the type of the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // `bytes` is left as it was when there is no file, so a caller that reuses its buffer must clear
  // it.
  if (fd < 0 && errno == ENOENT) return 0;
  if (fd < 0) {
    *error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *error = path + ": cannot be read (not a regular file)";
    return -1;
  }
  bytes->clear();
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A signal interrupted the read before any byte arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot be read (" + std::strerror(errno) + ")";
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    bytes->append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return 1;
}

bool findSavedReview(const ReviewFiles& files, const ReviewGrid& grid, FoundReview* found, std::string* error) {
  *found = FoundReview{};
  std::string text;
  const int document = readRegularFile(files.document, &text, error);
  if (document < 0) return false;
  if (document == 0) return true;
  found->documentExists = true;
  // Must come before the next read, which reuses `text` for the state file.
  found->document = {text.size(), sha256Hex(text)};

  const int state = readRegularFile(files.state, &text, error);
  if (state < 0) return false;
  if (state == 0) return true;
  // Parsed into locals, so a state that fails halfway never reaches `found`.
  ReviewState onDisk, previous;
  bool hasPrevious = false;
  std::string why;
  if (!parseStateFile(text, grid, &onDisk, &previous, &hasPrevious, &why)) {
    *error = files.state + ": not a review's state: " + why;
    return false;
  }
  // Kept apart from the chosen state, which may be the previous one.
  found->stateOnDisk = onDisk;
  takeStateOfDocument(files, onDisk, hasPrevious ? &previous : nullptr, found);

  const int log = readRegularFile(files.editLog, &text, error);
  if (log < 0) return false;
  // `text` still holds the state file here, and without this its JSON would pass for log lines.
  if (log == 0) text.clear();
  size_t kept = 0;
  found->editLog = firstLines(text, found->state.logLinesKnown ? found->state.logLines : SIZE_MAX, &kept);
  // With 3 lines on disk and a state naming 5, the 3 are kept and the notice, appended to any
  // earlier one, says so.
  if (found->state.logLinesKnown && kept < found->state.logLines) {
    found->notice += std::string(found->notice.empty() ? "" : "; ") + files.editLog + " holds " + std::to_string(kept) +
                     " of the " + std::to_string(found->state.logLines) +
                     " lines its state names: the lines there are kept";
  } else if (found->state.logLinesKnown && lineCount(text) > kept && found->notice.empty()) {
    // The log is longer than its state says, as when it was replaced and the state was not. An
    // earlier notice already tells of the save cut short, so this one is given only when there is
    // none.
    found->notice = "the last save to " + files.document +
                    " was cut short before its document was written: its edit log's later lines are left out";
  }
  return true;
}
