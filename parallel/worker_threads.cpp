#include "parallel/worker_threads.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace parallel {
namespace {

std::atomic<unsigned> chosenCount{0};

unsigned affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// STRATIVO_THREADS when it is a whole number from 1 to 1024, else 0.
unsigned environmentCount() {
  const char* text = std::getenv("STRATIVO_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 1 || n > 1024) return 0;
  return unsigned(n);
}

}  // namespace

unsigned workerCount() {
  unsigned n = chosenCount.load(std::memory_order_relaxed);
  if (n == 0) {
    n = environmentCount();
    if (n == 0) n = affinityCount();
    chosenCount.store(n, std::memory_order_relaxed);
  }
  return n;
}

void setWorkerCount(unsigned count) { chosenCount.store(count, std::memory_order_relaxed); }

void forEachChunk(std::uint64_t first, std::uint64_t last, std::uint64_t grain,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body) {
  if (last <= first) return;
  const std::uint64_t items = last - first;
  const std::uint64_t step = grain > 0 ? grain : 1;
  std::uint64_t chunks = (items + step - 1) / step;
  if (chunks > workerCount()) chunks = workerCount();
  if (chunks <= 1) {
    body(first, last);
    return;
  }
  auto bounds = [&](std::uint64_t k) { return first + items * k / chunks; };
  std::vector<std::exception_ptr> failures(chunks);
  auto run = [&](std::uint64_t k) {
    try {
      body(bounds(k), bounds(k + 1));
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(chunks - 1);
  for (std::uint64_t k = 1; k < chunks; ++k) threads.emplace_back(run, k);
  run(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace parallel
