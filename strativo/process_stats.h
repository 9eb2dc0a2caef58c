#pragma once
// Figures the run reports about itself: elapsed wall-clock time and the
// peak memory of the process; and the memory it may use at most.

#include <chrono>
#include <cstddef>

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

// The most memory this process may use, in bytes: the least of its address
// space and data limits (setrlimit, `ulimit -v`), the memory limit of its
// control group (a batch scheduler's allotment, cgroup v2 or v1) and the
// machine's memory and swap together. Reads /proc and /sys once; a limit
// that cannot be read counts as none.
std::size_t processMemoryLimitBytes();
