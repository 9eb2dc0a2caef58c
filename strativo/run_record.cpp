#include "strativo/run_record.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "segmentation/outer/outer_anatomy.h"
#include "surfacefile/replace_file.h"

#ifndef STRATIVO_VERSION
#define STRATIVO_VERSION "unknown"
#endif

namespace {

// Seconds and other measured figures rounded to `places` decimals, so that
// the record does not print binary noise.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

nlohmann::ordered_json rangeJson(const SeparationRange& range) { return {range.minimum, range.maximum}; }

nlohmann::ordered_json separationsJson(const OuterSeparations& s) {
  nlohmann::ordered_json stages;
  stages["level8"] = {{"top_middle", rangeJson(s.level8TopToMiddle)},
                      {"middle_bottom", rangeJson(s.level8MiddleToBottom)}};
  stages["quarter"] = {{"bmeis_ib_rpe", rangeJson(s.quarter[0])},
                       {"ib_rpe_choroid", rangeJson(s.quarter[1])},
                       {"bmeis_guide_reach", s.quarterGuideReach}};
  const SeparationRange* fourSurfaceStages[2] = {s.half, s.full};
  const char* names[2] = {"half", "full"};
  for (int k = 0; k < 2; ++k)
    stages[names[k]] = {{"bmeis_is_osj", rangeJson(fourSurfaceStages[k][0])},
                        {"is_osj_ib_rpe", rangeJson(fourSurfaceStages[k][1])},
                        {"ib_rpe_choroid", rangeJson(fourSurfaceStages[k][2])}};
  stages["pinned"] = {{"ib_rpe_ob_rpe", rangeJson(s.pinned[0])}, {"ob_rpe_choroid", rangeJson(s.pinned[1])}};
  return stages;
}

nlohmann::ordered_json anatomyJson(const OuterAnatomy& anatomy) {
  nlohmann::ordered_json measured;
  measured["tiles"] = {anatomy.tilesX, anatomy.tilesY};
  // How many tiles found the RPE's lower edge and the choroid's below it:
  // where few found the choroid's, no quantity is taken.
  measured["tiles_with_rpe_edge"] = anatomy.tilesWithRpe;
  measured["tiles_with_choroid_edge"] = anatomy.tilesWithChoroidEdge;
  for (int q = 0; q < kAnatomyQuantities; ++q) {
    const AnatomyValue& value = anatomy.volume[q];
    measured[anatomyQuantityKey(static_cast<AnatomyQuantity>(q))] = {
        {"voxels", rounded(value.voxels, 2)},
        {"um", rounded(value.microns, 2)},
        {"measured", value.decided},
        {"why_default",
         value.decided ? nlohmann::ordered_json() : nlohmann::ordered_json(anatomyFallbackName(value.reason))}};
  }
  return measured;
}

nlohmann::ordered_json outerBandJson(const OuterBandChoice& band) {
  nlohmann::ordered_json json;
  const bool adaptive = band.mode == OuterBandMode::Adaptive;
  json["mode"] = adaptive ? "adaptive" : "default";
  if (adaptive) json["anatomy"] = anatomyJson(band.anatomy);
  json["separations"] = separationsJson(band.separations);
  json["separation_units"] = "voxels of each stage (level 8: 1/8, quarter, half, full resolution)";
  return json;
}

}  // namespace

std::string runRecordPath(const std::string& surfacesPath) { return surfacesPath + ".run.json"; }

std::string whyRunRecordRefused(const std::string& recordPath, const std::string& volumePath) {
  struct stat record {};
  if (lstat(recordPath.c_str(), &record) != 0) return "";
  if (S_ISLNK(record.st_mode)) return "is a symbolic link";
  if (!S_ISREG(record.st_mode)) return S_ISDIR(record.st_mode) ? "is a directory" : "is not a regular file";
  struct stat volume {};
  if (stat(volumePath.c_str(), &volume) == 0 && volume.st_dev == record.st_dev && volume.st_ino == record.st_ino)
    return "is the volume being read";
  return "";
}

nlohmann::ordered_json runRecord(const RunFacts& facts) {
  nlohmann::ordered_json record;
  record["program"] = "Strativo";
  record["version"] = STRATIVO_VERSION;
  record["arguments"] = facts.arguments;
  record["options"] = {{"outer_band", facts.outerBand.mode == OuterBandMode::Adaptive ? "adaptive" : "default"}};
  record["volume"] = {
      {"path", facts.volumePath}, {"ascans", facts.ascans}, {"bscans", facts.bscans}, {"samples", facts.samples}};
  record["surfaces"] = facts.surfacesPath;
  record["document"] = {{"name", std::filesystem::path(facts.surfacesPath).filename().string()},
                        {"bytes", facts.document.bytes},
                        {"sha256", facts.document.sha256}};
  record["started_utc"] = facts.startedUtc;
  record["threads"] = facts.threads;
  record["seconds"] = {{"outer_surfaces", rounded(facts.outerSeconds, 2)},
                       {"inner_surfaces", rounded(facts.innerSeconds, 2)},
                       {"total", rounded(facts.totalSeconds, 2)}};
  record["peak_memory_bytes"] = facts.peakMemoryBytes;
  record["outer_band"] = outerBandJson(facts.outerBand);
  if (!facts.memoryRefusal.search.empty()) {
    record["document"] = nullptr;
    record["memory_refusal"] = {{"search", facts.memoryRefusal.search},
                                {"need_bytes", facts.memoryRefusal.needBytes},
                                {"limit_bytes", facts.memoryRefusal.limitBytes},
                                {"limit", facts.memoryRefusal.limit}};
  }
  return record;
}

bool writeRunRecord(const std::string& recordPath, const nlohmann::ordered_json& record) {
  const std::string text = record.dump(2) + "\n";
  const std::string problem = replaceFileThroughTemporary(
      recordPath, [&text](std::FILE* file) { return std::fwrite(text.data(), 1, text.size(), file) == text.size(); });
  if (!problem.empty())
    std::cerr << "Strativo: cannot write the run record " << recordPath << ": " << problem << std::endl;
  return problem.empty();
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}
