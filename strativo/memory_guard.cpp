/*
 * Works out what a planned graph needs at least, and installs a callback that measures the process
 * anew for each limit and throws at the first one exceeded.
 */
#include "strativo/memory_guard.h"

#include <algorithm>
#include <utility>

uint64_t graphMemoryNeedBytes(const GraphMemoryPlan& plan, MemoryMeasure measure, uint64_t inUse) {
  const uint64_t whileWeighing = inUse + plan.nodeBytes;
  if (measure == MemoryMeasure::Resident) return whileWeighing;
  // The std::min keeps the unsigned difference from wrapping. With 6 GB while weighing, 2 GB of
  // costs freed and 5 GB of residuals, the need is 4 + 5 = 9 GB.
  const uint64_t kept = whileWeighing - std::min(whileWeighing, plan.freedCostBytes);
  return std::max(whileWeighing, kept + plan.residualBytes);
}

void guardGraphMemory(std::vector<MemoryLimit> limits) {
  setGraphMemoryCheck([limits = std::move(limits)](const GraphMemoryPlan& plan) {
    for (const MemoryLimit& limit : limits) {
      const uint64_t need = graphMemoryNeedBytes(plan, limit.measure, memoryInUse(limit.measure));
      if (need > limit.bytes)
        throw GraphMemoryRefusal("the graph of " + std::to_string(plan.surfaces) + " surface(s) on " +
                                     std::to_string(plan.X) + " x " + std::to_string(plan.Y) + " x " +
                                     std::to_string(plan.Z) + " needs more memory than " + limit.name + " allows",
                                 need, limit.bytes, limit.name);
    }
  });
}
