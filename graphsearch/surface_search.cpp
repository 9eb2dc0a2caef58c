#include "graphsearch/surface_search.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <iostream>
#include <memory>

#include "graphsearch/optnet_fs_3d_multi.h"

namespace {

using optnet::optnet_fs_3d_multi;

// Turns maximum separations into the reverse minimum distances the model
// takes: walking the positions of the first array, an entry 0 of any array
// becomes 2 (a maximum of 0 means 2), then every entry is negated. Arrays
// smaller than the first raise std::out_of_range.
void rewriteMaximumSeparations(std::vector<SeparationMap*> maxima)
{
    SeparationMap& first = *maxima.front();
    for (std::size_t i = 0; i < first.size(); ++i) {
        for (std::size_t j = 0; j < first[i].size(); ++j) {
            for (SeparationMap* m : maxima) {
                int& entry = m->at(i).at(j);
                if (entry == 0) entry = 2;
                entry = -entry;
            }
        }
    }
}

// A figure of /proc/self/status in gigabytes ("VmRSS", "VmHWM"); 0 when
// it cannot be read.
double statusGigabytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atof(line.c_str() + field.size() + 1) / (1024.0 * 1024.0);
    }
    return 0;
}

// With STRATIVO_TRACE set in the environment, every search reports its size,
// times and memory on standard error (standard output stays the run's own).
template <typename Graph>
void traceSearch(int S, int X, int Y, int Z, const Graph& graph, double buildSeconds, double flowSeconds)
{
    std::fprintf(stderr,
                 "search: %d surface(s) on %d x %d x %d: %llu nodes, %llu arcs, %.1f bytes/node in the graph; "
                 "built in %.2f s, flow in %.2f s%s; resident %.2f GB, peak %.2f GB\n",
                 S, X, Y, Z, static_cast<unsigned long long>(graph.node_count()),
                 static_cast<unsigned long long>(graph.arc_count()),
                 double(graph.memory_bytes()) / double(graph.node_count() ? graph.node_count() : 1), buildSeconds,
                 flowSeconds, graph.used_column_pass() ? " (column pass)" : "", statusGigabytes("VmRSS"),
                 statusGigabytes("VmHWM"));
}

// Sets up, configures and solves one model over the caller's buffers. S is
// the number of surfaces; smooth holds 2*S maps (x then y per surface), minSep
// and maxSep S-1 maps each (maxSep already rewritten).
template <typename Cost>
void solveSurfaces(int64_t* out, const Cost* cost, const Cost* regionCost, int X, int Y, int Z, int S,
                   std::vector<SmoothnessMap*> smooth, std::vector<SeparationMap*> minSep,
                   std::vector<SeparationMap*> maxSep, const std::function<void()>& costsRead)
{
    using model_type = optnet_fs_3d_multi<Cost>;
    const uint64_t x = uint64_t(int64_t(X)), y = uint64_t(int64_t(Y)), z = uint64_t(int64_t(Z));
    const uint64_t s = uint64_t(S);
    typename model_type::cost_view costView(cost, x, y, z, s, 1);
    typename model_type::cost_view regionView(regionCost, x, y, z, s + 1, 1);
    typename model_type::surface_view outView(out, x, y, s, 1, 1);
    // The model holds the graph: on the heap, it is released on every path out.
    auto model = std::make_unique<model_type>();
    model->create(costView);
    model->set_region_costs(regionView);
    for (int k = 0; k < S; ++k) model->set_params(uint64_t(k), *smooth[2 * k], *smooth[2 * k + 1]);
    for (int k = 0; k + 1 < S; ++k) model->set_relation(uint64_t(k), uint64_t(k + 1), *minSep[k], *maxSep[k]);
    // STRATIVO_COLUMN_PASS=off times the search without the max-flow's column
    // pass (same results; the pass only runs where it is exact anyway).
    const char* pass = std::getenv("STRATIVO_COLUMN_PASS");
    if (pass != nullptr && std::strcmp(pass, "off") == 0)
        model->set_column_pass(model_type::graph_type::column_pass::off);
    const bool tracing = std::getenv("STRATIVO_TRACE") != nullptr;
    if (tracing) std::fprintf(stderr, "search: %d surface(s) on %d x %d x %d: building\n", S, X, Y, Z);
    const auto start = std::chrono::steady_clock::now();
    model->build_graph(costsRead);
    const auto built = std::chrono::steady_clock::now();
    model->solve_built(outView);
    if (tracing) {
        const auto solved = std::chrono::steady_clock::now();
        traceSearch(S, X, Y, Z, model->graph(), std::chrono::duration<double>(built - start).count(),
                    std::chrono::duration<double>(solved - built).count());
    }
}

// Runs one search; any std::exception ends it with its text on standard
// output and a false result, so that no error leaves the search calls.
template <typename Search>
bool reportingFailures(Search search)
{
    try {
        search();
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return false;
    }
    return true;
}

}  // namespace

bool searchOneSurface(int64_t* out, const float* cost, const float* regionCost, int X, int Y, int Z,
                      SmoothnessMap smoothX0, SmoothnessMap smoothY0, const std::function<void()>& costsRead)
{
    return reportingFailures([&] {
        solveSurfaces<float>(out, cost, regionCost, X, Y, Z, 1, {&smoothX0, &smoothY0}, {}, {}, costsRead);
    });
}

bool searchThreeSurfaces(int64_t* out, const float* cost, const float* regionCost, int X, int Y, int Z,
                         SmoothnessMap smoothX0, SmoothnessMap smoothY0, SmoothnessMap smoothX1,
                         SmoothnessMap smoothY1, SmoothnessMap smoothX2, SmoothnessMap smoothY2,
                         SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                         SeparationMap maxSep12, const std::function<void()>& costsRead)
{
    return reportingFailures([&] {
        rewriteMaximumSeparations({&maxSep01, &maxSep12});
        solveSurfaces<float>(out, cost, regionCost, X, Y, Z, 3,
                             {&smoothX0, &smoothY0, &smoothX1, &smoothY1, &smoothX2, &smoothY2},
                             {&minSep01, &minSep12}, {&maxSep01, &maxSep12}, costsRead);
    });
}

bool searchFourSurfaces(int64_t* out, const double* cost, const double* regionCost, int X, int Y, int Z,
                        SmoothnessMap smoothX0, SmoothnessMap smoothY0, SmoothnessMap smoothX1,
                        SmoothnessMap smoothY1, SmoothnessMap smoothX2, SmoothnessMap smoothY2,
                        SmoothnessMap smoothX3, SmoothnessMap smoothY3, SeparationMap minSep01,
                        SeparationMap maxSep01, SeparationMap minSep12, SeparationMap maxSep12,
                        SeparationMap minSep23, SeparationMap maxSep23, const std::function<void()>& costsRead)
{
    return reportingFailures([&] {
        rewriteMaximumSeparations({&maxSep01, &maxSep12, &maxSep23});
        solveSurfaces<double>(out, cost, regionCost, X, Y, Z, 4,
                              {&smoothX0, &smoothY0, &smoothX1, &smoothY1, &smoothX2, &smoothY2, &smoothX3,
                               &smoothY3},
                              {&minSep01, &minSep12, &minSep23}, {&maxSep01, &maxSep12, &maxSep23},
                              costsRead);
    });
}
