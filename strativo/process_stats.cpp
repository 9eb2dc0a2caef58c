/*
 * Gathers memory figures from getrusage, getrlimit, /proc, /sys and the allocator, and brings them
 * to bytes. Sources without a limit return one shared sentinel, the largest size_t, which loses
 * every minimum and is dropped when the list of limits is built. Nothing is cached, so two calls
 * may give different figures.
 */
#include "strativo/process_stats.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::size_t resourceLimit(int resource) {
  struct rlimit limit {};
  // The soft limit, rlim_cur, is the one the kernel enforces; a failed query counts as no limit.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A limit file of the control groups holds a number of bytes, or "max"
// (v2) or a huge number (v1) for none.
std::size_t limitInFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // Extraction also fails when the file could not be opened, so a missing file counts as no limit.
  if (!(in >> text) || text == "max") return kNoLimit;
  try {
    return static_cast<std::size_t>(std::stoull(text));
  } catch (const std::exception&) {
    return kNoLimit;
  }
}

// The memory limit of the control group this process runs in, from
// /proc/self/cgroup: "0::/path" for the unified hierarchy (memory.max), or
// "N:memory:/path" (memory.limit_in_bytes) for the first one.
std::size_t controlGroupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::size_t limit = kNoLimit;
  while (std::getline(groups, line)) {
    const std::size_t first = line.find(':');
    // Without any colon, first + 1 wraps to 0 and this search finds nothing either, so both
    // results can be checked together afterwards.
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // For 0::/job, first is 1 and second is 2, so the length is 0 and the path is /job.
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      limit = std::min(limit, limitInFile("/sys/fs/cgroup" + path + "/memory.max"));
    } else if (controllers == "memory") {
      limit = std::min(limit, limitInFile("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
    }
  }
  return limit;
}

// MemTotal + SwapTotal of /proc/meminfo, which gives kilobytes.
std::size_t machineMemory() {
  std::ifstream info("/proc/meminfo");
  std::string line;
  std::uint64_t kilobytes = 0;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t value = 0;
    if ((fields >> name >> value) && (name == "MemTotal:" || name == "SwapTotal:")) kilobytes += value;
  }
  return kilobytes == 0 ? kNoLimit : static_cast<std::size_t>(kilobytes) * 1024;
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmSize", "VmData";
// the file gives kilobytes); 0 when it cannot be read.
std::size_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon in the comparison makes the whole name match. The conversion skips leading blanks
    // and stops before the unit, so 2048 kB gives 2097152.
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1))) * 1024;
  }
  return 0;
}

}  // namespace

std::size_t peakResidentBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

float bytesToGigabytes(std::size_t bytes) {
  // 1/1024 is a power of two, so the products are exact and only the cast to float can round:
  // 1610612736 bytes give 1.5.
  const float perKilo = 1.0f / 1024.0f;
  float value = static_cast<float>(bytes);
  value *= perKilo;
  value *= perKilo;
  value *= perKilo;
  return value;
}

std::vector<MemoryLimit> processMemoryLimits(std::size_t requestedBytes) {
  std::vector<MemoryLimit> limits;
  auto add = [&limits](std::size_t bytes, MemoryMeasure measure, const char* name) {
    if (bytes != kNoLimit) limits.push_back({bytes, measure, name});
  };
  // The order shows in messages: guardGraphMemory names the first limit exceeded, so the requested
  // one comes before the others.
  if (requestedBytes != 0) add(requestedBytes, MemoryMeasure::Resident, "--memory-limit");
  add(controlGroupLimit(), MemoryMeasure::Resident, "the control group's memory limit");
  add(resourceLimit(RLIMIT_AS), MemoryMeasure::AddressSpace, "the address-space limit (ulimit -v)");
  add(resourceLimit(RLIMIT_DATA), MemoryMeasure::Data, "the data-segment limit (ulimit -d)");
  add(machineMemory(), MemoryMeasure::Resident, "the machine's memory");
  // Keeps the list from being empty, since tightestMemoryLimit dereferences its least element.
  if (limits.empty()) limits.push_back({kNoLimit, MemoryMeasure::Resident, "no limit"});
  return limits;
}

MemoryLimit tightestMemoryLimit(const std::vector<MemoryLimit>& limits) {
  return *std::min_element(limits.begin(), limits.end(),
                           [](const MemoryLimit& a, const MemoryLimit& b) { return a.bytes < b.bytes; });
}

std::size_t processMemoryLimitBytes() { return tightestMemoryLimit(processMemoryLimits(0)).bytes; }

std::size_t memoryInUse(MemoryMeasure measure) {
  const char* field = measure == MemoryMeasure::Resident       ? "VmRSS"
                      : measure == MemoryMeasure::AddressSpace ? "VmSize"
                                                               : "VmData";
  const std::size_t held = statusBytes(field);
  const std::size_t kept = mallinfo2().fordblks;
  // The free bytes may exceed the pages held, as with 150 MB free and 100 MB resident; the test
  // then gives 0 where the unsigned difference would wrap.
  return held > kept ? held - kept : 0;
}
