#include "review/review_session.h"

#include <malloc.h>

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
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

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

// The page shows where files went; a path from the program's own folder
// would mean nothing there.
std::string absolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path a save may write: absent, or a regular file (not a link to one).
void checkWritable(const std::string& path) {
  try {
    refuseIfNotRegularFile(path);
  } catch (const OutputFileError&) {
    throw ReviewSaveError(path + ": exists and is not a regular file, which a save must not replace");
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

// The volume's name in the review table: the document's name without
// ".xml" and without the ".reviewed" a save adds.
std::string volumeNameOf(const std::string& documentPath) {
  std::string name = documentStem(documentPath);
  const std::string reviewed = ".reviewed";
  while (name.size() > reviewed.size() && name.compare(name.size() - reviewed.size(), reviewed.size(), reviewed) == 0)
    name.resize(name.size() - reviewed.size());
  return name;
}

// The digest of the regular file at `path`; false when there is none (or
// it cannot be read).
bool digestIfPresent(const std::string& path, FileDigest* digest) {
  std::string error;
  return sha256OfFile(path, digest, &error);
}

size_t linesIn(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The step that takes `step` back, as the log records it.
EditStep undoingOf(const EditStep& step) {
  EditStep undoing{"undo", step.surface, step.changes, {}};
  for (ColumnChange& change : undoing.changes) std::swap(change.before, change.after);
  return undoing;
}

std::string numberArgument(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

ReviewSession::ReviewSession(ReviewData data, const ReviewOptions& options, std::string reportProgram)
    : data_(std::move(data)),
      options_(options),
      reportProgram_(std::move(reportProgram)),
      files_(reviewFilesOf(
          absolutePath(options.outPath.empty() ? reviewedDocumentPath(options.surfacesPath) : options.outPath))),
      grid_{data_.ascans, data_.bscans, data_.document.surfaces.size()},
      field_(data_.document, data_.voxelSize, data_.discRadius),
      layers_(reportLayers(data_.document)),
      editor_(data_.document) {
  input_ = {data_.documentBytes.size(), sha256Hex(data_.documentBytes)};
  source_ = input_;
  bandFacts_ = bandFactsOf(options_.surfacesPath);
  sourceName_ = nameOf(options_.surfacesPath);
  volumeName_ = volumeNameOf(options_.surfacesPath);
  start();
}

// Decides where the review starts (review_session.h) and takes up what
// was saved.
void ReviewSession::start() {
  // Refused now rather than after hours of corrections; every save checks
  // again.
  checkOutputPaths();
  std::string error;
  const bool outputIsInput = sameFile(files_.document, options_.surfacesPath);
  if (options_.restart) {
    outputExpected_ = digestIfPresent(files_.document, &expectedOutput_);
    if (outputExpected_) {
      startKind_ = "restarted";
      startNote_ = "starting over: the first save replaces the review saved in " + files_.document;
    }
    return;
  }
  FoundReview atInput;
  if (!findSavedReview(reviewFilesOf(options_.surfacesPath), grid_, &atInput, &error)) throw ReviewSaveError(error);
  if (atInput.stateFound && !atInput.state.source.sha256.empty()) {
    source_ = atInput.state.source;
    sourceName_ = atInput.state.sourceName;
  }
  if (outputIsInput) {
    outputExpected_ = true;
    expectedOutput_ = input_;
    if (atInput.stateFound) {
      diskStateKnown_ = true;
      diskState_ = atInput.state;
      takeUp(atInput, files_.document);
    }
    return;
  }
  FoundReview atOutput;
  if (!findSavedReview(files_, grid_, &atOutput, &error)) throw ReviewSaveError(error);
  if (atOutput.documentExists) return continueOutput(atOutput);
  if (atInput.stateFound) takeUp(atInput, absolutePath(options_.surfacesPath));
}

// The state and log of a review saved before in `savedIn`, whose depths
// are already the editor's.
void ReviewSession::takeUp(const FoundReview& found, const std::string& savedIn) {
  const ReviewState& state = found.state;
  grade_ = state.grade;
  note_ = state.note;
  bscanNotes_ = state.bscanNotes;
  confirmed_ = state.confirmed;
  earlierEdits_.insert(state.corrected.begin(), state.corrected.end());
  earlierPins_.insert(state.pinned.begin(), state.pinned.end());
  if (!state.volume.empty()) volumeName_ = state.volume;
  savedLog_ = found.editLog;
  startKind_ = "continued";
  startNote_ = "continuing the review saved in " + savedIn;
  recoveryNote_ = found.notice;
}

std::string ReviewSession::refusalToReplace(const std::string& why) const {
  return files_.document + " " + why + "; continue that review with: StrativoReview --out " + files_.document + " " +
         options_.volumePath + " " + files_.document + " ; or start this one over with --restart, whose " +
         "first save replaces it";
}

// The output holds a saved review: continued when it began from the same
// document as this one, refused otherwise.
void ReviewSession::continueOutput(const FoundReview& found) {
  if (!found.stateFound)
    throw ReviewSaveError(refusalToReplace("exists and is not a saved review (no state beside it)"));
  const FileDigest& began = found.state.source;
  if (began.sha256.empty())
    throw ReviewSaveError(refusalToReplace("holds a saved review that does not say which document it began from"));
  if (began.sha256 != source_.sha256)
    throw ReviewSaveError(refusalToReplace("holds a saved review of another document (it began from " +
                                           (found.state.sourceName.empty() ? "another file" : found.state.sourceName) +
                                           ", not from this " + sourceName_ + ")"));
  LayerDocument saved;
  std::string error;
  if (!readLayerDocument(files_.document, &saved, &error)) throw ReviewSaveError(error);
  const LayerDocument& input = data_.document;
  bool fits = saved.formVersion == input.formVersion && saved.width == input.width && saved.height == input.height &&
              saved.surfaces.size() == input.surfaces.size() && firstImpossibleDepth(saved, data_.depth).surface < 0;
  for (size_t s = 0; fits && s < saved.surfaces.size(); ++s) fits = saved.surfaces[s].name == input.surfaces[s].name;
  if (!fits)
    throw ReviewSaveError(refusalToReplace("holds surfaces of another form, grid or volume than " + sourceName_));
  editor_ = SurfaceEditor(data_.document, std::move(saved));
  outputExpected_ = true;
  expectedOutput_ = found.document;
  diskStateKnown_ = true;
  diskState_ = found.state;
  takeUp(found, files_.document);
}

std::string ReviewSession::info() const {
  Json surfaces = Json::array(), colours = Json::array(), layers = Json::array(), colourMap = Json::array();
  for (size_t s = 0; s < data_.document.surfaces.size(); ++s) {
    surfaces.push_back(data_.document.surfaces[s].name);
    colours.push_back(surfaceColourHex(static_cast<int>(s)));
  }
  const std::vector<std::vector<float>> maps = mapsOf(editor_.document());
  for (size_t l = 0; l < layers_.size(); ++l) {
    const MapRange range = mapRange(layers_[l].name, maps[l]);
    layers.push_back({{"name", layers_[l].name},
                      {"upper", layers_[l].upperSurface},
                      {"lower", layers_[l].lowerSurface},
                      {"bounds", layers_[l].bounds},
                      {"rangeUm", {range.shown.low, range.shown.high}},
                      {"rangeFitted", range.fitted},
                      {"fixedRangeUm", range.hasFixed ? Json{range.fixed.low, range.fixed.high} : Json(nullptr)}});
  }
  for (int i = 0; i < 256; ++i) colourMap.push_back(hexColour(colourMapAt(i / 255.0)));
  const VoxelSize& v = data_.voxelSize;
  return dumped({{"ascans", data_.ascans},
                 {"bscans", data_.bscans},
                 {"depth", data_.depth},
                 {"voxelSizeUm", {{"x", v.x}, {"y", v.y}, {"z", v.z}}},
                 {"discRadiusUm", data_.discRadius},
                 {"version", data_.document.formVersion},
                 {"volume", volumeName_},
                 {"volumeFile", nameOf(options_.volumePath)},
                 {"documentFile", nameOf(options_.surfacesPath)},
                 {"start", {{"kind", startKind_}, {"note", startNote_}, {"recovery", recoveryNote_}}},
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
std::vector<ReviewFlag> ReviewSession::flagsOf(const LayerDocument& document, const ReviewVolume& volume) const {
  const std::vector<std::vector<float>> maps = mapsOf(document);
  ReviewInput input;
  input.document = &document;
  input.field = &field_;
  input.layers = &layers_;
  input.maps = &maps;
  input.volume = &volume.samples;
  input.madeAdaptive = bandFacts_.madeAdaptive;
  return reviewSegmentation(input);
}

// Float32 in the machine's byte order, which is little-endian on every
// machine Strativo builds for.
std::string ReviewSession::thicknessMapBytes(int layer) {
  const std::vector<float> map = thicknessMap(editor_.document(), field_, layers_.at(static_cast<size_t>(layer)));
  return std::string(reinterpret_cast<const char*>(map.data()), map.size() * sizeof(float));
}

void ReviewSession::attachVolume(ReviewVolume volume) {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  data_.volume = std::move(volume);
}

// A copy keeps the samples alive while it is read, should a
// re-segmentation take them meanwhile.
ReviewVolume ReviewSession::heldVolume() const {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  return data_.volume;
}

std::string ReviewSession::bscanGrey(int bscan) const {
  const ReviewVolume volume = heldVolume();
  if (volume.image) return bscanGreyBytes(volume, data_.window, bscan);
  return bscanGreyBytesFromFile(options_.volumePath, data_.window, bscan);
}

// The checks read the samples for a few hundred milliseconds on a full-size
// grid; meanwhile the lock is let go, so that the page's other requests are
// answered, and the result is kept only if no change came in between.
std::vector<ReviewFlag> ReviewSession::currentFlags(std::unique_lock<std::mutex>& held) {
  if (flagsGeneration_ == generation_) return flags_;
  const ReviewVolume volume = heldVolume();
  // Away with a re-segmentation (which brought the checks up to date before
  // it took the samples).
  if (!volume.image) return flags_;
  const long generation = generation_;
  const LayerDocument snapshot = editor_.document();
  held.unlock();
  std::vector<ReviewFlag> flags = flagsOf(snapshot, volume);
  held.lock();
  if (generation_ == generation) {
    flags_ = flags;
    flagsGeneration_ = generation;
  }
  return flags;
}

std::string ReviewSession::flags(std::unique_lock<std::mutex>& held) {
  const std::vector<ReviewFlag> current = currentFlags(held);
  // The report's first line, for the pane to open with: "adaptive" to
  // segment again with the adaptive band, "reviewed-adaptive" when it made
  // the document and the review is what is left.
  const BandAdvice advice = adviseOnBand(current, bandFacts_);
  Json adviceJson = nullptr;
  if (advice != BandAdvice::none) {
    const bool again = advice == BandAdvice::segmentAgain;
    adviceJson = {{"kind", again ? "adaptive" : "reviewed-adaptive"}, {"text", bandAdviceText(advice)}};
    if (again)
      adviceJson["command"] =
          adaptiveBandCommand(absolutePathText(options_.volumePath), absolutePathText(options_.surfacesPath));
  }
  Json flags = Json::array();
  for (const ReviewFlag& flag : current) {
    Json places = Json::array();
    for (const FlaggedRange& r : flag.places) places.push_back({r.bscan, r.first, r.last});
    flags.push_back({{"check", flag.check},
                     {"value", flag.value},
                     {"threshold", flag.threshold},
                     {"flagged", flag.flagged},
                     {"reason", flag.reason},
                     {"places", std::move(places)}});
  }
  return dumped({{"flags", std::move(flags)}, {"advice", std::move(adviceJson)}});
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
  // Per surface, the B-scans its draws in force changed: the ends that
  // "interpolate every drawn B-scan" takes.
  Json drawn = Json::array();
  for (size_t s = 0; s < data_.document.surfaces.size(); ++s) {
    Json bscans = Json::array();
    for (const ColumnRun& run : editor_.drawnRuns(static_cast<int>(s))) bscans.push_back(run.bscan);
    drawn.push_back(std::move(bscans));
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
              {"drawnBscans", drawn},
              {"lastSave", save},
              {"report", report},
              {"resegment", resegmentJson()}};
}

std::string ReviewSession::state() const { return dumped(stateJson()); }

std::vector<int> ReviewSession::bscansOf(const EditStep& step) const {
  std::set<int> bscans;
  for (const ColumnChange& c : step.changes) bscans.insert(c.bscan);
  return {bscans.begin(), bscans.end()};
}

// The (surface, B-scan) pairs a step changed: its lines in the edit log,
// the corrected surface's first, then by B-scan.
std::vector<std::pair<int, int>> ReviewSession::placesOf(const EditStep& step) const {
  std::set<std::tuple<bool, int, int>> places;
  for (const ColumnChange& c : step.changes) places.insert({c.surface != step.surface, c.bscan, c.surface});
  std::vector<std::pair<int, int>> ordered;
  for (const auto& [other, bscan, surface] : places) ordered.push_back({surface, bscan});
  return ordered;
}

std::string ReviewSession::afterChange(const std::vector<int>& changedBscans) {
  Json answer = stateJson();
  answer["changedBscans"] = changedBscans;
  return dumped(answer);
}

// The answer to a correction: the state, the B-scans it changed, and where
// it stopped on a neighbour (even when it changed nothing).
std::string ReviewSession::edited(const EditStep& step) {
  Json clamped = Json::array();
  for (const ColumnRun& run : step.clamped) {
    clamped.push_back({{"surface", run.surface},
                       {"name", data_.document.surfaces[run.surface].name},
                       {"bscan", run.bscan},
                       {"first", run.first},
                       {"last", run.last}});
  }
  if (!step.changes.empty()) {
    log_.push_back({step, std::chrono::system_clock::now()});
    undone_.clear();
    ++generation_;
    unsaved_ = true;
    ++revision_;
  }
  Json answer = stateJson();
  answer["changedBscans"] = bscansOf(step);
  answer["clamped"] = std::move(clamped);
  return dumped(answer);
}

std::string ReviewSession::draw(const std::string& body) {
  refuseWhileResegmenting();
  const Json request = parseBody(body);
  const int surface = wholeField(request, "surface"), bscan = wholeField(request, "bscan");
  const int first = wholeField(request, "first");
  const std::vector<int> depths = depthsField(request);
  const auto follow = request.find("follow");
  if (follow != request.end() && !follow->is_boolean()) throw ReviewRequestError("\"follow\" must be true or false");
  const Below below = follow != request.end() && follow->get<bool>() ? Below::Follow : Below::Bound;
  for (size_t i = 0; i < depths.size(); ++i) {
    if (depths[i] < 0 || depths[i] >= data_.depth)
      throw ReviewRequestError("the depth " + std::to_string(depths[i]) + " of A-scan " +
                               std::to_string(static_cast<long long>(first) + static_cast<long long>(i)) +
                               " lies outside the scan (0 to " + std::to_string(data_.depth - 1) + ")");
  }
  try {
    return edited(editor_.draw(surface, bscan, first, depths, below));
  } catch (const std::out_of_range& e) {
    throw ReviewRequestError(e.what());
  }
}

std::string ReviewSession::interpolate(const std::string& body) {
  refuseWhileResegmenting();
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

std::string ReviewSession::interpolateDrawn(const std::string& body) {
  refuseWhileResegmenting();
  const int surface = wholeField(parseBody(body), "surface");
  try {
    return edited(editor_.interpolateDrawn(surface));
  } catch (const std::out_of_range& e) {
    throw ReviewRequestError(e.what());
  }
}

// The editor keeps the last kUndoSteps steps; the log keeps every step in
// force, so its last entry is always the step the editor undoes next. A
// step that a save has logged stays in the log when it is undone: the next
// save adds its undoing.
std::string ReviewSession::undo() {
  refuseWhileResegmenting();
  if (!editor_.undo()) return afterChange({});
  LoggedStep undone = std::move(log_.back());
  log_.pop_back();
  if (log_.size() < savedSteps_) {
    savedSteps_ = log_.size();
    undone.wasSaved = true;
    pendingUndos_.push_back({undoingOf(undone.step), std::chrono::system_clock::now()});
  }
  undone_.push_back(std::move(undone));
  ++generation_;
  unsaved_ = true;
  ++revision_;
  return afterChange(bscansOf(undone_.back().step));
}

std::string ReviewSession::redo() {
  refuseWhileResegmenting();
  if (!editor_.redo()) return afterChange({});
  LoggedStep redone = std::move(undone_.back());
  undone_.pop_back();
  if (redone.wasSaved) {
    // Undone and redone since the save: the log has nothing to add.
    pendingUndos_.pop_back();
    redone.wasSaved = false;
    log_.push_back(std::move(redone));
    savedSteps_ = log_.size();
  } else {
    // A step whose undoing a save logged is made anew now.
    if (redone.undoLogged) redone.when = std::chrono::system_clock::now();
    log_.push_back(std::move(redone));
  }
  ++generation_;
  unsaved_ = true;
  ++revision_;
  return afterChange(bscansOf(log_.back().step));
}

std::string ReviewSession::confirm(const std::string& body) {
  refuseWhileResegmenting();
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

// The log as saved, then one line per B-scan of each step to add: the
// saved steps undone since, and the steps in force that it lacks.
std::string ReviewSession::editLogText(const std::string& documentDigest) const {
  std::string text = savedLog_;
  std::vector<const LoggedStep*> adding;
  for (const LoggedStep& undoing : pendingUndos_) adding.push_back(&undoing);
  for (size_t i = savedSteps_; i < log_.size(); ++i) adding.push_back(&log_[i]);
  for (const LoggedStep* logged : adding) {
    const EditStep& step = logged->step;
    if (step.kind == "resegment") {
      text += resegmentLogLine(*logged, documentDigest);
      continue;
    }
    for (const auto& [surface, bscan] : placesOf(step)) {
      Json ascans = Json::array(), before = Json::array(), after = Json::array();
      for (const ColumnChange& c : step.changes) {
        if (c.bscan != bscan || c.surface != surface) continue;
        ascans.push_back(c.ascan);
        before.push_back(c.before);
        after.push_back(c.after);
      }
      // The surfaces below that moved with a drawn one.
      const bool followed = surface != step.surface && step.kind == "draw";
      text += dumped({{"time", utcTime(logged->when)},
                      {"kind", followed ? "follow" : step.kind},
                      {"surface", data_.document.surfaces[surface].name},
                      {"surfaceIndex", surface},
                      {"bscan", bscan},
                      {"first", ascans.front()},
                      {"last", ascans.back()},
                      {"ascans", ascans},
                      {"before", before},
                      {"after", after},
                      {"document", documentDigest}}) +
              "\n";
    }
  }
  return text;
}

std::string ReviewSession::reviewTableText(const std::string& documentDigest) const {
  const Json counts = stateJson()["editedColumns"];
  std::string table = csvRow({"volume", "grade", "note", "surface", "edited_columns", "document_sha256"});
  for (size_t s = 0; s < data_.document.surfaces.size(); ++s) {
    table += csvRow({textCell(volumeName_), grade_.empty() ? "NA" : grade_, textCell(note_),
                     textCell(data_.document.surfaces[s].name), std::to_string(counts[s].get<int>()), documentDigest});
  }
  return table;
}

ReviewState ReviewSession::currentState(const FileDigest& document, size_t logLines) const {
  const LayerDocument& now = editor_.document();
  const LayerDocument& then = editor_.original();
  const size_t columns = grid_.columns();
  ReviewState state;
  state.grade = grade_;
  state.note = note_;
  state.bscanNotes = bscanNotes_;
  state.confirmed = confirmed_;
  state.corrected = earlierEdits_;
  for (size_t s = 0; s < now.surfaces.size(); ++s) {
    for (size_t c = 0; c < columns; ++c)
      if (now.surfaces[s].depths[c] != then.surfaces[s].depths[c])
        state.corrected.insert(static_cast<long>(c + columns * s));
  }
  state.pinned = pinnedColumns();
  state.logLines = logLines;
  state.logLinesKnown = true;
  state.document = document;
  state.source = source_;
  state.sourceName = sourceName_;
  state.volume = volumeName_;
  return state;
}

// Every file a save writes, at the start and before a save writes any: not the volume, not the input
// document (but for the document itself when --out names it), and absent or
// a regular file.
void ReviewSession::checkOutputPaths() const {
  const bool outNamesInput = !options_.outPath.empty() && sameFile(files_.document, options_.surfacesPath);
  for (const std::string& path : {files_.document, files_.editLog, files_.reviewTable, files_.state}) {
    if (sameFile(path, options_.volumePath))
      throw ReviewSaveError(path + " is the volume, which a save must not replace");
    if (sameFile(path, options_.surfacesPath) && !(path == files_.document && outNamesInput))
      throw ReviewSaveError(
          path + " is the document under review" +
          (path == files_.document ? "; name it with --out to replace it" : ", which a save must not replace"));
    checkWritable(path);
  }
}

// The document at the output is the one this review read or last saved
// there (or none, where there was none): another review or program that
// wrote it since would otherwise lose its work.
void ReviewSession::checkOutputUnchanged() const {
  FileDigest now;
  if (!digestIfPresent(files_.document, &now)) return;
  if (outputExpected_ && now.bytes == expectedOutput_.bytes && now.sha256 == expectedOutput_.sha256) return;
  throw ReviewSaveError(files_.document + (outputExpected_ ? " has changed" : " has appeared") +
                        " since this review read or saved it (another review or program wrote it); nothing was "
                        "saved, so that it is not lost: move it aside and save again");
}

std::string ReviewSession::save() {
  refuseWhileResegmenting();
  const auto start = std::chrono::steady_clock::now();
  checkOutputPaths();
  checkOutputUnchanged();
  std::string document;
  try {
    document = patchDepths(data_.documentBytes, editor_.original(), editor_.document());
  } catch (const std::runtime_error& e) {
    throw ReviewSaveError(std::string("the corrected document cannot be made: ") + e.what());
  }
  const FileDigest digest{document.size(), sha256Hex(document)};
  const std::string log = editLogText(digest.sha256);
  const ReviewState state = currentState(digest, linesIn(log));
  const std::string texts[] = {log, reviewTableText(digest.sha256),
                               stateFileText(state, diskStateKnown_ ? &diskState_ : nullptr, grid_), document};
  const std::string* paths[] = {&files_.editLog, &files_.reviewTable, &files_.state, &files_.document};
  for (const std::string* path : paths) removeLeftTemporaries(*path);
  try {
    // All four complete on disk before the first rename, the document
    // renamed last: a save cut short leaves the earlier document, and its
    // state and log can be told from the new ones (saved_review.h).
    std::vector<std::unique_ptr<OutputFile>> files;
    for (size_t i = 0; i < 4; ++i) {
      files.push_back(std::make_unique<OutputFile>(*paths[i]));
      files.back()->write(texts[i]);
    }
    for (auto& file : files) file->sync();
    for (auto& file : files) file->commit();
  } catch (const OutputFileError& e) {
    throw ReviewSaveError(std::string(e.what()) + "; the review saved before is kept");
  }
  savedLog_ = log;
  pendingUndos_.clear();
  for (LoggedStep& undone : undone_) {
    undone.undoLogged = undone.undoLogged || undone.wasSaved;
    undone.wasSaved = false;
  }
  savedSteps_ = log_.size();
  diskState_ = state;
  diskStateKnown_ = true;
  outputExpected_ = true;
  expectedOutput_ = digest;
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
  refuseWhileResegmenting();
  if (!saved_) throw ReviewSaveError("save the corrections first: the report is made of the saved document");
  const auto start = std::chrono::steady_clock::now();
  const std::string folder = withoutXmlExtension(files_.document) + ".report";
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
  const ReviewVolume volume = heldVolume();
  reporting_ = true;
  held.unlock();
  std::string output;
  const int status = runProgram(command, &output);
  ReportRecord record{folder, folder + "/report.html", {}, 0};
  if (status == 0) {
    for (const ReviewFlag& flag : flagsOf(reported, volume))
      if (flag.flagged) record.raised.push_back(flag.check);
  }
  held.lock();
  reporting_ = false;
  if (status != 0) throw ReviewSaveError("the report failed: " + lastLine(output));
  record.ms = millisecondsSince(start);
  lastReport_ = std::move(record);
  reported_ = true;
  ++revision_;
  return afterChange({});
}

void ReviewSession::refuseWhileResegmenting() const {
  if (resegmenting_)
    throw ReviewBusyError("a re-segmentation is running: corrections, saves and reports wait until it is done");
}

// The columns the user set by the steps in force, and by a review saved
// before.
std::set<long> ReviewSession::pinnedColumns() const {
  std::set<long> pinned = earlierPins_;
  const long columns = static_cast<long>(grid_.columns());
  for (const LoggedStep& logged : log_) {
    if (logged.step.kind == "resegment") continue;
    for (const ColumnRun& run : logged.step.covered)
      for (int x = run.first; x <= run.last; ++x)
        pinned.insert(run.surface * columns + static_cast<long>(run.bscan) * data_.ascans + x);
  }
  return pinned;
}

std::vector<std::vector<int>> ReviewSession::pins() const {
  const LayerDocument& now = editor_.document();
  const size_t columns = grid_.columns();
  std::vector<std::vector<int>> pins(now.surfaces.size(), std::vector<int>(columns, kMissingDepth));
  auto pin = [&](size_t surface, size_t column) {
    if (now.undefined[column]) return;
    pins[surface][column] = now.surfaces[surface].depths[column];
  };
  for (const long column : pinnedColumns())
    pin(static_cast<size_t>(column) / columns, static_cast<size_t>(column) % columns);
  for (const int bscan : confirmed_)
    for (size_t s = 0; s < now.surfaces.size(); ++s)
      for (int x = 0; x < data_.ascans; ++x) pin(s, static_cast<size_t>(bscan) * data_.ascans + x);
  return pins;
}

namespace {

// Per surface, y * width + x, as rows of B-scans (the search's form), and back.
SurfaceList asSurfaceList(const std::vector<std::vector<int>>& flat, int width, int height) {
  SurfaceList list;
  for (const std::vector<int>& surface : flat) list.push_back(depthRows(surface, width, height));
  return list;
}

// The search's surfaces laid flat; false when their grid is not the review's.
bool flattened(const SurfaceList& list, int width, int height, std::vector<std::vector<int>>* flat) {
  flat->clear();
  for (const Surface& rows : list) {
    if (rows.size() != static_cast<size_t>(height)) return false;
    std::vector<int> surface;
    surface.reserve(static_cast<size_t>(width) * height);
    for (const std::vector<int>& row : rows) {
      if (row.size() != static_cast<size_t>(width)) return false;
      surface.insert(surface.end(), row.begin(), row.end());
    }
    flat->push_back(std::move(surface));
  }
  return true;
}

// Pinned columns as runs of neighbouring A-scans, by surface and B-scan.
std::vector<ColumnRun> pinnedRuns(const std::vector<std::vector<int>>& pins, int width) {
  std::vector<ColumnRun> runs;
  for (size_t s = 0; s < pins.size(); ++s) {
    for (size_t k = 0; k < pins[s].size(); ++k) {
      if (pins[s][k] == kMissingDepth) continue;
      const int y = static_cast<int>(k / width), x = static_cast<int>(k % width);
      ColumnRun* last = runs.empty() ? nullptr : &runs.back();
      if (last && last->surface == static_cast<int>(s) && last->bscan == y && last->last + 1 == x)
        last->last = x;
      else
        runs.push_back(ColumnRun{static_cast<int>(s), y, x, x});
    }
  }
  return runs;
}

// The only reference to the job's volume leaves with the input, so that
// the search can let it go (ITK 4's smart pointer copies where it would move).
ResegmentInput handedOver(ResegmentJob& job) {
  ResegmentInput input;
  input.volume = job.input.volume;
  job.input.volume = nullptr;
  input.band = job.input.band;
  input.current = std::move(job.input.current);
  input.pins = std::move(job.input.pins);
  return input;
}

}  // namespace

ResegmentJob ReviewSession::beginResegment(std::unique_lock<std::mutex>& held) {
  if (resegmenting_) throw ReviewBusyError("a re-segmentation is running already: wait for it to finish");
  if (reporting_) throw ReviewBusyError("a report is being made: re-segment when it is done");
  if (data_.document.surfaces.size() != static_cast<size_t>(kDocumentSurfaces))
    throw ReviewRequestError("re-segmentation needs the " + std::to_string(kDocumentSurfaces) +
                             " surfaces of a Strativo document; this one has " +
                             std::to_string(data_.document.surfaces.size()));
  std::vector<std::vector<int>> pinned = pins();
  const bool anyPin = std::any_of(pinned.begin(), pinned.end(), [](const std::vector<int>& surface) {
    return std::any_of(surface.begin(), surface.end(), [](int depth) { return depth != kMissingDepth; });
  });
  if (!anyPin)
    throw ReviewRequestError(
        "nothing to steer the search with: draw or interpolate a surface, or confirm a B-scan, first");
  if (!heldVolume().image) throw ReviewBusyError("the volume is still being read: re-segment in a moment");
  resegmenting_ = true;
  resegmentState_ = "running";
  resegmentMessage_.clear();
  resegmentConflict_ = false;
  resegmentChanged_ = 0;
  resegmentSteps_.clear();
  resegmentNotes_.clear();
  resegmentStart_ = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    *progress_ = {"the checks on the surfaces now", 0, 0};
  }
  // The checks read the samples, which are about to go.
  try {
    currentFlags(held);
  } catch (...) {
    resegmenting_ = false;
    resegmentState_ = "idle";
    throw;
  }
  ResegmentJob job;
  job.input.band = bandFacts_.madeAdaptive ? OuterBandMode::Adaptive : OuterBandMode::Default;
  for (size_t s = 0; s < editor_.document().surfaces.size(); ++s)
    job.input.current.push_back(surfaceRows(editor_.document(), static_cast<int>(s)));
  job.input.pins = asSurfaceList(pinned, data_.ascans, data_.bscans);
  std::lock_guard<std::mutex> lock(volumeMutex_);
  job.input.volume = data_.volume.image;
  data_.volume = {};
  return job;
}

ResegmentResult ReviewSession::runResegment(ResegmentJob& job) const {
  ResegmentResult result;
  const std::shared_ptr<ResegmentProgress> progress = progress_;
  const ResegmentObserver observer = [this, progress](const ResegmentProgress& now) {
    std::lock_guard<std::mutex> lock(progressMutex_);
    *progress = now;
  };
  try {
    result.outcome = resegmenter_(handedOver(job), observer);
    result.found = true;
  } catch (const PinConflict& e) {
    result.error = e.what();
    result.conflict = true;
    result.surface = e.surface();
    result.bscan = e.bscan();
    result.ascan = e.ascan();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    *progress = {"reading the volume again", progress->total, progress->total};
  }
  // The searches' volumes and graphs are freed by now; what the allocator
  // kept of them goes back before the volume comes in again, so that the
  // review idles as small as before.
  malloc_trim(0);
  if (!loadReviewVolume(options_, &result.volume, &result.volumeError)) result.volume = {};
  return result;
}

void ReviewSession::finishResegment(ResegmentResult result) {
  if (result.volume.image) attachVolume(std::move(result.volume));
  resegmenting_ = false;
  resegmentSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - resegmentStart_).count();
  std::vector<std::vector<int>> found;
  if (result.found && !flattened(result.outcome.surfaces, data_.ascans, data_.bscans, &found)) {
    result.found = false;
    result.error = "the search gave surfaces of another grid than the review's";
  }
  if (result.found && found.size() != data_.document.surfaces.size()) {
    result.found = false;
    result.error = "the search gave " + std::to_string(found.size()) + " surfaces, not " +
                   std::to_string(data_.document.surfaces.size());
  }
  if (!result.found) {
    resegmentState_ = "failed";
    resegmentMessage_ = "Re-segmentation failed: " + result.error;
    resegmentConflict_ = result.conflict;
    conflictSurface_ = result.surface;
    conflictBscan_ = result.bscan;
    conflictAscan_ = result.ascan;
    if (result.conflict && result.surface >= 0 && result.surface < static_cast<int>(data_.document.surfaces.size()))
      resegmentMessage_ += " (" + data_.document.surfaces[result.surface].name + ", B-scan " +
                           std::to_string(result.bscan) + ", A-scan " + std::to_string(result.ascan) + ")";
    ++revision_;
    return;
  }
  // The pins as they were at the start: nothing could change them since.
  const std::vector<std::vector<int>> pinned = pins();
  for (size_t s = 0; s < found.size(); ++s)
    for (size_t k = 0; k < found[s].size(); ++k)
      if (pinned[s][k] != kMissingDepth) found[s][k] = pinned[s][k];
  const EditStep* step = nullptr;
  try {
    step = &editor_.replaceDepths("resegment", found, pinnedRuns(pinned, data_.ascans));
  } catch (const std::logic_error& e) {
    resegmentState_ = "failed";
    resegmentMessage_ = std::string("Re-segmentation failed: the search gave ") + e.what();
    ++revision_;
    return;
  }
  resegmentState_ = "done";
  resegmentSteps_ = result.outcome.stepsRun;
  resegmentNotes_ = result.outcome.notes;
  resegmentChanged_ = static_cast<long>(step->changes.size());
  resegmentMessage_ = step->changes.empty() ? "Re-segmented: no column changed"
                                            : "Re-segmented: " + std::to_string(resegmentChanged_) +
                                                  " columns changed; Undo takes it back";
  if (!result.volumeError.empty())
    resegmentMessage_ += "; the volume could not be read again (" + result.volumeError + "): the checks wait for it";
  if (step->changes.empty()) {
    ++revision_;
    return;
  }
  log_.push_back({*step, std::chrono::system_clock::now(), {}, {}});
  log_.back().band = bandFacts_.madeAdaptive ? "adaptive" : "default";
  log_.back().stepsRun = result.outcome.stepsRun;
  log_.back().notes = result.outcome.notes;
  undone_.clear();
  ++generation_;
  unsaved_ = true;
  ++revision_;
}

Json ReviewSession::resegmentJson() const {
  Json json = {{"state", resegmentState_},
               {"message", resegmentMessage_},
               {"changed", resegmentChanged_},
               {"steps", resegmentSteps_},
               {"notes", resegmentNotes_}};
  if (resegmentState_ == "running") {
    std::lock_guard<std::mutex> lock(progressMutex_);
    json["step"] = progress_->step;
    json["done"] = progress_->done;
    json["total"] = progress_->total;
    json["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - resegmentStart_).count();
  } else if (resegmentState_ != "idle") {
    json["seconds"] = resegmentSeconds_;
  }
  json["conflict"] = nullptr;
  if (resegmentState_ == "failed" && resegmentConflict_) {
    const bool named = conflictSurface_ >= 0 && conflictSurface_ < static_cast<int>(data_.document.surfaces.size());
    json["conflict"] = {{"surface", conflictSurface_},
                        {"name", named ? data_.document.surfaces[conflictSurface_].name : std::string()},
                        {"bscan", conflictBscan_},
                        {"ascan", conflictAscan_}};
  }
  return json;
}

// One line for the whole step: the pins it held, as runs [B-scan, first
// A-scan, last A-scan] per surface; the columns it changed per surface; and
// the changes themselves, per surface and B-scan as the other lines give
// them, for a replay.
std::string ReviewSession::resegmentLogLine(const LoggedStep& logged, const std::string& documentDigest) const {
  const EditStep& step = logged.step;
  const size_t surfaces = data_.document.surfaces.size();
  Json pins = Json::array();
  for (size_t s = 0; s < surfaces; ++s) {
    Json runs = Json::array();
    for (const ColumnRun& run : step.covered)
      if (run.surface == static_cast<int>(s)) runs.push_back({run.bscan, run.first, run.last});
    if (!runs.empty())
      pins.push_back({{"surface", data_.document.surfaces[s].name}, {"surfaceIndex", s}, {"runs", std::move(runs)}});
  }
  std::vector<int> counts(surfaces, 0);
  Json changes = Json::array();
  // ColumnChange order is surface, B-scan, A-scan (replaceDepths' pass).
  for (size_t i = 0; i < step.changes.size();) {
    const ColumnChange& head = step.changes[i];
    Json ascans = Json::array(), before = Json::array(), after = Json::array();
    for (; i < step.changes.size() && step.changes[i].surface == head.surface && step.changes[i].bscan == head.bscan;
         ++i) {
      ascans.push_back(step.changes[i].ascan);
      before.push_back(step.changes[i].before);
      after.push_back(step.changes[i].after);
      ++counts[head.surface];
    }
    changes.push_back({{"surfaceIndex", head.surface},
                       {"bscan", head.bscan},
                       {"ascans", std::move(ascans)},
                       {"before", std::move(before)},
                       {"after", std::move(after)}});
  }
  return dumped({{"time", utcTime(logged.when)},
                 {"kind", "resegment"},
                 {"band", logged.band},
                 {"steps", logged.stepsRun},
                 {"notes", logged.notes},
                 {"pins", std::move(pins)},
                 {"changedColumns", counts},
                 {"changes", std::move(changes)},
                 {"document", documentDigest}}) +
         "\n";
}
