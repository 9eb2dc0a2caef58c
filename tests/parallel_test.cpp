// Worker threads: how many a process takes (STRATIVO_THREADS, or the
// processors it may run on), and a loop one of whose chunks throws.

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/worker_threads.h"

namespace {

// ---------------------------------------------------------------- how many

struct CountCase {
  const char* name;
  const char* value;  // STRATIVO_THREADS; null: not set
  unsigned expected;  // 0: the processors of the affinity mask
};

void PrintTo(const CountCase& c, std::ostream* out) {
  *out << "STRATIVO_THREADS=" << (c.value ? std::string("\"") + c.value + "\"" : std::string("(unset)"));
}

// Each case runs with the calling thread's affinity narrowed to at most two
// of its processors, so that the count it falls back on is known (and, on
// a machine of more, differs from the machine's own count), and with the
// count read afresh. The mask, the variable and the count are restored
// afterwards.
class WorkerCount : public ::testing::TestWithParam<CountCase> {
protected:
  void SetUp() override {
    ASSERT_EQ(sched_getaffinity(0, sizeof m_Mask, &m_Mask), 0);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0; cpu < CPU_SETSIZE && m_Allowed < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &m_Mask)) continue;
      CPU_SET(cpu, &narrowed);
      ++m_Allowed;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    if (const char* value = std::getenv("STRATIVO_THREADS")) m_Saved = value;
  }

  void TearDown() override {
    sched_setaffinity(0, sizeof m_Mask, &m_Mask);
    if (m_Saved) {
      setenv("STRATIVO_THREADS", m_Saved->c_str(), 1);
    } else {
      unsetenv("STRATIVO_THREADS");
    }
    parallel::setWorkerCount(0);
  }

  unsigned m_Allowed = 0;  // processors left in the narrowed mask

private:
  cpu_set_t m_Mask;
  std::optional<std::string> m_Saved;
};

TEST_P(WorkerCount, ComesFromTheVariableWhenItIsAWholeNumberFrom1To1024) {
  const CountCase c = GetParam();
  if (c.value) {
    setenv("STRATIVO_THREADS", c.value, 1);
  } else {
    unsetenv("STRATIVO_THREADS");
  }
  parallel::setWorkerCount(0);
  EXPECT_EQ(parallel::workerCount(), c.expected != 0 ? c.expected : m_Allowed);
}

INSTANTIATE_TEST_SUITE_P(Values, WorkerCount,
                         ::testing::Values(CountCase{"Unset", nullptr, 0}, CountCase{"Empty", "", 0},
                                           CountCase{"One", "1", 1}, CountCase{"Three", "3", 3},
                                           CountCase{"TheMost", "1024", 1024}, CountCase{"Zero", "0", 0},
                                           CountCase{"OneTooMany", "1025", 0}, CountCase{"Negative", "-3", 0},
                                           CountCase{"TrailingLetter", "3x", 0}, CountCase{"LeadingLetter", "x3", 0},
                                           CountCase{"Fraction", "2.5", 0},
                                           CountCase{"BeyondLong", "99999999999999999999", 0}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a chunk that throws

// What a chunk throws: the number of its first item.
struct ChunkFailure {
  std::uint64_t chunk;
};

struct ThrowCase {
  const char* name;
  std::vector<std::uint64_t> throwing;  // the chunks that throw
  std::uint64_t rethrown;               // the chunk whose exception reaches the caller
};

void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

class ChunkThatThrows : public ::testing::TestWithParam<ThrowCase> {
protected:
  void TearDown() override { parallel::setWorkerCount(0); }
};

// Three chunks of one item each, on three threads (the caller takes chunk
// 0). The chunks that do not throw take a moment longer, so that an
// exception passed on before every chunk had ended would show.
TEST_P(ChunkThatThrows, ReachesTheCallerAfterEveryChunkHasEnded) {
  const ThrowCase c = GetParam();
  parallel::setWorkerCount(3);
  std::vector<std::thread::id> threadOf(3);
  std::vector<char> finished(3, 0);
  const auto body = [&](std::uint64_t begin, std::uint64_t end) {
    EXPECT_EQ(end, begin + 1);
    threadOf[begin] = std::this_thread::get_id();
    if (std::count(c.throwing.begin(), c.throwing.end(), begin)) throw ChunkFailure{begin};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished[begin] = 1;
  };
  try {
    parallel::forEachChunk(0, 3, 1, body);
    ADD_FAILURE() << "no exception reached the caller";
  } catch (const ChunkFailure& failure) {
    EXPECT_EQ(failure.chunk, c.rethrown);
  }
  EXPECT_EQ(threadOf[0], std::this_thread::get_id());
  EXPECT_NE(threadOf[1], std::this_thread::get_id());
  EXPECT_NE(threadOf[2], std::this_thread::get_id());
  for (std::uint64_t chunk = 0; chunk < 3; ++chunk) {
    const bool throws = std::count(c.throwing.begin(), c.throwing.end(), chunk) > 0;
    EXPECT_EQ(finished[chunk] != 0, !throws) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, ChunkThatThrows,
                         ::testing::Values(ThrowCase{"OnAWorker", {1}, 1}, ThrowCase{"OnTheCallingThread", {0}, 0},
                                           ThrowCase{"OnTwoWorkersTheFirstWins", {2, 1}, 1},
                                           ThrowCase{"OnEveryChunkTheFirstWins", {0, 1, 2}, 0}),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

}  // namespace
