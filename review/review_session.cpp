#include "review/review_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report/colour_map.h"
#include "report/document_patch.h"
#include "report/figures.h"
#include "report/output_file.h"
#include "report/report_page.h"

using Json = nlohmann::json;

namespace {

// Every text leaves as valid UTF-8, whatever the document held.
std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json parseBody(const std::string& body) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw ReviewRequestError("the request's body must be a JSON object");
  return json;
}

int wholeField(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer())
    throw ReviewRequestError(std::string("\"") + name + "\" must be a whole number");
  const long long value = it->get<long long>();
  if (value < INT_MIN || value > INT_MAX) throw ReviewRequestError(std::string("\"") + name + "\" is out of range");
  return static_cast<int>(value);
}

std::string textField(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) throw ReviewRequestError(std::string("\"") + name + "\" must be a text");
  return it->get<std::string>();
}

std::vector<int> depthsField(const Json& body) {
  const auto it = body.find("depths");
  if (it == body.end() || !it->is_array()) throw ReviewRequestError("\"depths\" must be a list of whole numbers");
  std::vector<int> depths;
  for (const Json& depth : *it) {
    if (!depth.is_number_integer() || depth.get<long long>() < INT_MIN || depth.get<long long>() > INT_MAX)
      throw ReviewRequestError("\"depths\" must be a list of whole numbers");
    depths.push_back(static_cast<int>(depth.get<long long>()));
  }
  return depths;
}

std::string hexColour(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

std::string utcTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  return text;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string stemOf(const std::string& path) {
  const std::string xml = ".xml";
  if (path.size() > xml.size() && path.compare(path.size() - xml.size(), xml.size(), xml) == 0)
    return path.substr(0, path.size() - xml.size());
  return path;
}

// The page shows where files went; a path from the program's own folder
// would mean nothing there.
std::string absolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

bool readFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *bytes = content.str();
  return !in.bad();
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path a save may write: absent, or a regular file (not a link to one).
void checkWritable(const std::string& path) {
  try {
    refuseIfNotRegularFile(path);
  } catch (const OutputFileError& e) {
    throw ReviewSaveError(std::string(e.what()) + "; nothing was saved");
  }
}

// `bytes` into `path`, whole or not at all (output_file.h).
void writeFileAtomically(const std::string& path, const std::string& bytes) {
  try {
    OutputFile file(path);
    file.write(bytes);
    file.commit();
  } catch (const OutputFileError& e) {
    throw ReviewSaveError(e.what());
  }
}

// Runs `argv` without a shell; its standard output and error go to `output`.
// Returns its exit status (-1 when it could not start or did not exit).
int runProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (spawned != 0) {
    *output = argv[0] + ": cannot be started (" + std::strerror(spawned) + ")";
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last non-empty line of a program's output.
std::string lastLine(const std::string& output) {
  std::istringstream lines(output);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

std::string numberArgument(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string reviewedDocumentPath(const std::string& surfacesPath) { return stemOf(surfacesPath) + ".reviewed.xml"; }

ReviewFiles reviewFilesOf(const std::string& documentPath) {
  const std::string stem = stemOf(documentPath);
  return {documentPath, stem + ".edits.jsonl", stem + ".review.csv", stem + ".review.json"};
}

ReviewSession::ReviewSession(ReviewData data, const ReviewOptions& options, std::string reportProgram)
    : data_(std::move(data)),
      options_(options),
      reportProgram_(std::move(reportProgram)),
      files_(reviewFilesOf(
          absolutePath(options.outPath.empty() ? reviewedDocumentPath(options.surfacesPath) : options.outPath))),
      field_(data_.document, data_.voxelSize, data_.discRadius),
      layers_(reportLayers(data_.document)),
      editor_(data_.document) {
  const ReviewFiles earlier = reviewFilesOf(options.surfacesPath);
  resume(earlier.state, earlier.editLog);
}

void ReviewSession::resume(const std::string& stateFile, const std::string& editLog) {
  std::string text;
  if (!readFile(stateFile, &text)) return;
  const Json state = Json::parse(text, nullptr, false);
  const size_t columns = static_cast<size_t>(data_.ascans) * data_.bscans;
  try {
    if (state.is_discarded() || !state.is_object()) throw std::runtime_error("not a JSON object");
    grade_ = state.value("grade", "");
    note_ = state.value("note", "");
    const Json notes = state.value("bscanNotes", Json::object());
    for (const auto& [bscan, note] : notes.items()) bscanNotes_[std::stoi(bscan)] = note.get<std::string>();
    for (const int bscan : state.value("confirmed", std::vector<int>{}))
      if (bscan >= 0 && bscan < data_.bscans) confirmed_.insert(bscan);
    const auto corrected = state.value("correctedColumns", std::vector<std::vector<long>>{});
    for (size_t s = 0; s < corrected.size() && s < data_.document.surfaces.size(); ++s) {
      for (const long column : corrected[s])
        if (column >= 0 && static_cast<size_t>(column) < columns) earlierEdits_.insert(column + columns * s);
    }
  } catch (const std::exception& e) {
    throw ReviewSaveError(stateFile + ": not a review's state (" + e.what() + ")");
  }
  readFile(editLog, &earlierLog_);
  if (!earlierLog_.empty() && earlierLog_.back() != '\n') earlierLog_ += '\n';
}

std::string ReviewSession::info() const {
  Json surfaces = Json::array(), colours = Json::array(), layers = Json::array(), colourMap = Json::array();
  for (size_t s = 0; s < data_.document.surfaces.size(); ++s) {
    surfaces.push_back(data_.document.surfaces[s].name);
    colours.push_back(surfaceColourHex(static_cast<int>(s)));
  }
  const std::vector<std::vector<float>> maps = mapsOf(editor_.document());
  for (size_t l = 0; l < layers_.size(); ++l) {
    const DisplayRange range = displayRange(layers_[l].name, maps[l]);
    layers.push_back({{"name", layers_[l].name},
                      {"upper", layers_[l].upperSurface},
                      {"lower", layers_[l].lowerSurface},
                      {"bounds", layers_[l].bounds},
                      {"rangeUm", {range.low, range.high}}});
  }
  for (int i = 0; i < 256; ++i) colourMap.push_back(hexColour(colourMapAt(i / 255.0)));
  const VoxelSize& v = data_.voxelSize;
  return dumped({{"ascans", data_.ascans},
                 {"bscans", data_.bscans},
                 {"depth", data_.depth},
                 {"voxelSizeUm", {{"x", v.x}, {"y", v.y}, {"z", v.z}}},
                 {"discRadiusUm", data_.discRadius},
                 {"version", data_.document.formVersion},
                 {"volume", nameOf(stemOf(options_.surfacesPath))},
                 {"surfaces", surfaces},
                 {"surfaceColours", colours},
                 {"layers", layers},
                 {"colourMap", colourMap},
                 {"outPath", files_.document}});
}

std::string ReviewSession::surfaces(int bscan) const {
  const LayerDocument& document = editor_.document();
  Json surfaces = Json::array();
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    Json depths = Json::array();
    for (int x = 0; x < document.width; ++x) {
      const int z = document.depth(static_cast<int>(s), x, bscan);
      depths.push_back(z == kMissingDepth || document.isUndefined(x, bscan) ? Json(nullptr) : Json(z));
    }
    surfaces.push_back({{"name", document.surfaces[s].name}, {"depths", std::move(depths)}});
  }
  return dumped({{"bscan", bscan}, {"surfaces", std::move(surfaces)}});
}

std::vector<std::vector<float>> ReviewSession::mapsOf(const LayerDocument& document) const {
  std::vector<std::vector<float>> maps;
  for (const Layer& layer : layers_) maps.push_back(thicknessMap(document, field_, layer));
  return maps;
}

// The report's checks, by the report's own code, on the volume's samples.
std::vector<ReviewFlag> ReviewSession::flagsOf(const LayerDocument& document) const {
  const std::vector<std::vector<float>> maps = mapsOf(document);
  ReviewInput input;
  input.document = &document;
  input.field = &field_;
  input.layers = &layers_;
  input.maps = &maps;
  input.volume = &data_.volume.samples;
  input.mayBeDefaultBand = !madeWithAdaptiveBand(options_.surfacesPath);
  return reviewSegmentation(input);
}

// Float32 in the machine's byte order, which is little-endian on every
// machine Strativo builds for.
std::string ReviewSession::thicknessMapBytes(int layer) {
  const std::vector<float> map = thicknessMap(editor_.document(), field_, layers_.at(static_cast<size_t>(layer)));
  return std::string(reinterpret_cast<const char*>(map.data()), map.size() * sizeof(float));
}

void ReviewSession::attachVolume(ReviewVolume volume) { data_.volume = std::move(volume); }

// The checks read the samples for a few hundred milliseconds on a full-size
// grid; meanwhile the lock is let go, so that the page's other requests are
// answered, and the result is kept only if no change came in between.
std::vector<ReviewFlag> ReviewSession::currentFlags(std::unique_lock<std::mutex>& held) {
  if (flagsGeneration_ == generation_) return flags_;
  const long generation = generation_;
  const LayerDocument snapshot = editor_.document();
  held.unlock();
  std::vector<ReviewFlag> flags = flagsOf(snapshot);
  held.lock();
  if (generation_ == generation) {
    flags_ = flags;
    flagsGeneration_ = generation;
  }
  return flags;
}

std::string ReviewSession::flags(std::unique_lock<std::mutex>& held) {
  Json flags = Json::array();
  for (const ReviewFlag& flag : currentFlags(held)) {
    Json places = Json::array();
    for (const FlaggedRange& r : flag.places) places.push_back({r.bscan, r.first, r.last});
    flags.push_back({{"check", flag.check},
                     {"value", flag.value},
                     {"threshold", flag.threshold},
                     {"flagged", flag.flagged},
                     {"reason", flag.reason},
                     {"places", std::move(places)}});
  }
  return dumped({{"flags", std::move(flags)}});
}

Json ReviewSession::stateJson() const {
  const LayerDocument& now = editor_.document();
  const LayerDocument& then = editor_.original();
  const size_t columns = static_cast<size_t>(data_.ascans) * data_.bscans;
  std::vector<int> counts;
  std::set<int> edited;
  for (size_t s = 0; s < now.surfaces.size(); ++s) {
    int count = 0;
    for (size_t c = 0; c < columns; ++c) {
      if (now.surfaces[s].depths[c] == then.surfaces[s].depths[c] && !earlierEdits_.count(c + columns * s)) continue;
      ++count;
      edited.insert(static_cast<int>(c / data_.ascans));
    }
    counts.push_back(count);
  }
  Json notes = Json::object();
  for (const auto& [bscan, note] : bscanNotes_) notes[std::to_string(bscan)] = note;
  Json save = nullptr, report = nullptr;
  if (saved_) {
    const ReviewFiles& f = lastSave_.files;
    save = {{"document", f.document},
            {"editLog", f.editLog},
            {"reviewTable", f.reviewTable},
            {"state", f.state},
            {"ms", lastSave_.ms}};
  }
  if (reported_) {
    report = {{"folder", lastReport_.folder},
              {"page", lastReport_.page},
              {"raised", lastReport_.raised},
              {"ms", lastReport_.ms}};
  }
  return Json{{"revision", revision_.load()},
              {"grade", grade_},
              {"note", note_},
              {"bscanNotes", std::move(notes)},
              {"confirmed", confirmed_},
              {"edited", edited},
              {"canUndo", !editor_.steps().empty()},
              {"canRedo", !undone_.empty()},
              {"unsaved", unsaved_},
              {"editedColumns", counts},
              {"lastSave", save},
              {"report", report}};
}

std::string ReviewSession::state() const { return dumped(stateJson()); }

std::vector<int> ReviewSession::bscansOf(const EditStep& step) const {
  std::set<int> bscans;
  for (const ColumnChange& c : step.changes) bscans.insert(c.bscan);
  return {bscans.begin(), bscans.end()};
}

std::string ReviewSession::afterChange(const std::vector<int>& changedBscans) {
  Json answer = stateJson();
  answer["changedBscans"] = changedBscans;
  return dumped(answer);
}

std::string ReviewSession::edited(const EditStep& step) {
  if (step.changes.empty()) return afterChange({});
  log_.push_back({step, std::chrono::system_clock::now()});
  undone_.clear();
  ++generation_;
  unsaved_ = true;
  ++revision_;
  return afterChange(bscansOf(step));
}

std::string ReviewSession::draw(const std::string& body) {
  const Json request = parseBody(body);
  const int surface = wholeField(request, "surface"), bscan = wholeField(request, "bscan");
  const int first = wholeField(request, "first");
  const std::vector<int> depths = depthsField(request);
  try {
    return edited(editor_.draw(surface, bscan, first, depths));
  } catch (const std::out_of_range& e) {
    throw ReviewRequestError(e.what());
  }
}

std::string ReviewSession::interpolate(const std::string& body) {
  const Json request = parseBody(body);
  const int surface = wholeField(request, "surface");
  const int from = wholeField(request, "from"), to = wholeField(request, "to");
  const int first = wholeField(request, "first"), last = wholeField(request, "last");
  try {
    return edited(editor_.interpolate(surface, from, to, first, last));
  } catch (const std::out_of_range& e) {
    throw ReviewRequestError(e.what());
  }
}

// The editor keeps the last kUndoSteps steps; the log keeps every step in
// force, so its last entry is always the step the editor undoes next.
std::string ReviewSession::undo() {
  if (!editor_.undo()) return afterChange({});
  undone_.push_back(std::move(log_.back()));
  log_.pop_back();
  ++generation_;
  unsaved_ = true;
  ++revision_;
  return afterChange(bscansOf(undone_.back().step));
}

std::string ReviewSession::redo() {
  if (!editor_.redo()) return afterChange({});
  log_.push_back(std::move(undone_.back()));
  undone_.pop_back();
  ++generation_;
  unsaved_ = true;
  ++revision_;
  return afterChange(bscansOf(log_.back().step));
}

std::string ReviewSession::confirm(const std::string& body) {
  const Json request = parseBody(body);
  const int bscan = wholeField(request, "bscan");
  const auto confirmed = request.find("confirmed");
  if (confirmed == request.end() || !confirmed->is_boolean())
    throw ReviewRequestError("\"confirmed\" must be true or false");
  if (bscan < 0 || bscan >= data_.bscans) throw ReviewRequestError("no B-scan " + std::to_string(bscan));
  if (confirmed->get<bool>())
    confirmed_.insert(bscan);
  else
    confirmed_.erase(bscan);
  unsaved_ = true;
  ++revision_;
  return afterChange({});
}

std::string ReviewSession::grade(const std::string& body) {
  const Json request = parseBody(body);
  const std::string grade = textField(request, "grade"), note = textField(request, "note");
  if (grade != "" && grade != "pass" && grade != "borderline" && grade != "fail")
    throw ReviewRequestError("the grade is one of pass, borderline, fail, or none");
  grade_ = grade;
  note_ = note;
  unsaved_ = true;
  ++revision_;
  return afterChange({});
}

std::string ReviewSession::bscanNote(const std::string& body) {
  const Json request = parseBody(body);
  const int bscan = wholeField(request, "bscan");
  if (bscan < 0 || bscan >= data_.bscans) throw ReviewRequestError("no B-scan " + std::to_string(bscan));
  const std::string note = textField(request, "note");
  if (note.empty())
    bscanNotes_.erase(bscan);
  else
    bscanNotes_[bscan] = note;
  unsaved_ = true;
  ++revision_;
  return afterChange({});
}

// One line per B-scan of every step in force: the columns it changed there.
std::string ReviewSession::editLogText() const {
  std::string text = earlierLog_;
  for (const LoggedStep& logged : log_) {
    const EditStep& step = logged.step;
    for (const int bscan : bscansOf(step)) {
      Json ascans = Json::array(), before = Json::array(), after = Json::array();
      for (const ColumnChange& c : step.changes) {
        if (c.bscan != bscan) continue;
        ascans.push_back(c.ascan);
        before.push_back(c.before);
        after.push_back(c.after);
      }
      text += dumped({{"time", utcTime(logged.when)},
                      {"kind", step.kind},
                      {"surface", data_.document.surfaces[step.surface].name},
                      {"surfaceIndex", step.surface},
                      {"bscan", bscan},
                      {"first", ascans.front()},
                      {"last", ascans.back()},
                      {"ascans", ascans},
                      {"before", before},
                      {"after", after}}) +
              "\n";
    }
  }
  return text;
}

std::string ReviewSession::reviewTableText() const {
  const Json counts = stateJson()["editedColumns"];
  const std::string volume = nameOf(stemOf(options_.surfacesPath));
  std::string table = csvRow({"volume", "grade", "note", "surface", "edited_columns"});
  for (size_t s = 0; s < data_.document.surfaces.size(); ++s) {
    table += csvRow({textCell(volume), grade_.empty() ? "NA" : grade_, textCell(note_),
                     textCell(data_.document.surfaces[s].name), std::to_string(counts[s].get<int>())});
  }
  return table;
}

std::string ReviewSession::stateFileText() const {
  const LayerDocument& now = editor_.document();
  const LayerDocument& then = editor_.original();
  const size_t columns = static_cast<size_t>(data_.ascans) * data_.bscans;
  Json corrected = Json::array();
  for (size_t s = 0; s < now.surfaces.size(); ++s) {
    Json list = Json::array();
    for (size_t c = 0; c < columns; ++c) {
      if (now.surfaces[s].depths[c] != then.surfaces[s].depths[c] || earlierEdits_.count(c + columns * s))
        list.push_back(c);
    }
    corrected.push_back(std::move(list));
  }
  return dumped({{"grade", grade_},
                 {"note", note_},
                 {"bscanNotes", stateJson()["bscanNotes"]},
                 {"confirmed", confirmed_},
                 {"correctedColumns", std::move(corrected)}}) +
         "\n";
}

void ReviewSession::checkOutputPath() const {
  if (sameFile(files_.document, options_.volumePath))
    throw ReviewSaveError(files_.document + " is the volume; nothing was saved");
  if (options_.outPath.empty() && sameFile(files_.document, options_.surfacesPath))
    throw ReviewSaveError(files_.document + " is the document under review; name it with --out to replace it");
  for (const std::string& path : {files_.document, files_.editLog, files_.reviewTable, files_.state})
    checkWritable(path);
}

std::string ReviewSession::save() {
  const auto start = std::chrono::steady_clock::now();
  checkOutputPath();
  std::string document;
  try {
    document = patchDepths(data_.documentBytes, editor_.original(), editor_.document());
  } catch (const std::runtime_error& e) {
    throw ReviewSaveError(std::string("the corrected document cannot be made: ") + e.what());
  }
  // The document last: a saved document always has its log and state.
  writeFileAtomically(files_.editLog, editLogText());
  writeFileAtomically(files_.reviewTable, reviewTableText());
  writeFileAtomically(files_.state, stateFileText());
  writeFileAtomically(files_.document, document);
  savedDocument_ = editor_.document();
  unsaved_ = false;
  ++revision_;
  saved_ = true;
  lastSave_ = {files_, millisecondsSince(start)};
  return afterChange({});
}

// StrativoReport reads the volume again for some seconds: the lock is let
// go meanwhile, and the report is of the document as saved when it began.
std::string ReviewSession::report(std::unique_lock<std::mutex>& held) {
  if (!saved_) throw ReviewSaveError("save the corrections first: the report is made of the saved document");
  const auto start = std::chrono::steady_clock::now();
  const std::string folder = stemOf(files_.document) + ".report";
  std::vector<std::string> command = {reportProgram_, "--volume", options_.volumePath, "--disc-radius",
                                      numberArgument(data_.discRadius)};
  if (options_.voxelSizeGiven) {
    command.push_back("--voxel-size");
    for (const double size : {options_.voxelSize.x, options_.voxelSize.y, options_.voxelSize.z})
      command.push_back(numberArgument(size));
  }
  command.push_back(files_.document);
  command.push_back(folder);
  const LayerDocument reported = savedDocument_;
  held.unlock();
  std::string output;
  const int status = runProgram(command, &output);
  ReportRecord record{folder, folder + "/report.html", {}, 0};
  if (status == 0) {
    for (const ReviewFlag& flag : flagsOf(reported))
      if (flag.flagged) record.raised.push_back(flag.check);
  }
  held.lock();
  if (status != 0) throw ReviewSaveError("the report failed: " + lastLine(output));
  record.ms = millisecondsSince(start);
  lastReport_ = std::move(record);
  reported_ = true;
  ++revision_;
  return afterChange({});
}
