#pragma once
// Figures the run reports about itself: elapsed wall-clock time and the
// peak memory of the process; and the memory it may use at most.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Measures elapsed wall-clock time on a monotonic clock, so that changes of
// the system time during a run do not show up in the figures.
class WallClock {
public:
  WallClock() : m_Start(std::chrono::steady_clock::now()) {}

  // Seconds since construction or the last restart().
  double elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
  }

  void restart() { m_Start = std::chrono::steady_clock::now(); }

private:
  std::chrono::steady_clock::time_point m_Start;
};

// The largest resident set size this process has had so far, in bytes
// (the operating system keeps it in kilobytes). 0 if it cannot be queried.
std::size_t peakResidentBytes();

// The memory line's figure: `bytes` as a single-precision float, multiplied
// three times by the single-precision 1/1024.
float bytesToGigabytes(std::size_t bytes);

// What a memory limit counts of this process: its resident memory (a control
// group's limit, the machine's memory, a limit given on the command line),
// its address space (RLIMIT_AS, `ulimit -v`) or its data segments
// (RLIMIT_DATA: the heap and private writable mappings).
enum class MemoryMeasure { Resident, AddressSpace, Data };

struct MemoryLimit {
  std::size_t bytes = 0;
  MemoryMeasure measure = MemoryMeasure::Resident;
  std::string name;  // for messages: "--memory-limit", "the control group's memory.max", ...
};

// Every memory limit this process runs under: `requestedBytes` as
// "--memory-limit" when not 0, the memory limit of its control group (a
// batch scheduler's allotment: cgroup v2 memory.max, or v1's
// memory.limit_in_bytes), its address space and data limits (setrlimit),
// and the machine's memory and swap together, which always counts. Reads
// /proc and /sys once; a limit that cannot be read counts as none.
std::vector<MemoryLimit> processMemoryLimits(std::size_t requestedBytes);

// The least of `limits` (which holds at least the machine's memory).
MemoryLimit tightestMemoryLimit(const std::vector<MemoryLimit>& limits);

// The most memory this process may use, in bytes: the tightest of
// processMemoryLimits(0).
std::size_t processMemoryLimitBytes();

// What the process holds now in each measure of a limit, less the free
// memory its allocator keeps for its next blocks (which a new block takes
// before the process grows; it is counted whole, resident or not, so these
// figures never exceed what stays in use). 0 for a figure /proc does not
// give.
std::size_t memoryInUse(MemoryMeasure measure);
