// Benchmark of the surface graph search on synthetic layered cost volumes.
//
// For each case it builds the multi-surface graph (node weights and the
// tables its arcs follow from), runs the max-flow and reads the heights back,
// and prints nodes, arcs, seconds to build, seconds of max-flow, peak
// resident memory of the case and the memory the graph added per node (node
// array, the residuals that flow touched, and queues, measured as the rise
// of the peak resident set over the resident set before the build). Where Boost
// Graph's boykov_kolmogorov_max_flow finishes within the time cap, it solves
// the identical graph (built from ours, in a child process so that its
// memory stays apart) and the flows and heights are compared.
//
// Costs: a dip of -100 at each true surface (smooth height maps) plus
// independent normal noise per voxel of standard deviation 40 ("noisy"), or
// the same noise blurred by a Gaussian of sigma 4 voxels along depth and
// across columns and scaled back to standard deviation 40 ("smooth"). Costs
// are rounded to integers so that every flow computation is exact and both
// solvers must agree to the last bit. Region costs are an all-zero calloc'd
// buffer, as the segmentation passes them.
//
// Usage: graph_bench [--boost-cap SECONDS] [--no-boost] [--kinds noisy,smooth]
//                    [--digest] [--column-pass on|off|exact] CASE...
//                    CASE: one400 four100 four200 four400 all
// --digest adds a line per case with the exact flow and a hash of all heights,
// so that two builds of the solver can be checked for identical results
// without Boost. --column-pass sets the max-flow's pass down the columns:
// exact (the default) runs it only where every sum is exact, which holds
// here, where every cost is a whole number; off compares with the search
// alone.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "graphsearch/optnet_fs_3d_multi.h"
#include "graphsearch/surface_graph_impl.h"

namespace {

struct bench_case {
  std::string name;
  int X, Y, Z, S;
};

const bench_case all_cases[] = {
    {"one400", 400, 400, 60, 1},
    {"four100", 100, 100, 100, 4},
    {"four200", 200, 200, 100, 4},
    {"four400", 400, 400, 215, 4},
    // Small cases for profiling; not part of "all".
    {"one100", 100, 100, 60, 1},
    {"four50", 50, 50, 100, 4},
    {"one60", 64, 64, 60, 1},
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status in kB, as bytes.
long long status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atoll(line.c_str() + n + 1) * 1024;
  return -1;
}

// Resets the peak resident set to the current one.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// ---------------------------------------------------------------------------
// Synthetic costs.

void blur_axis(std::vector<float>& v, int X, int Y, int Z, int axis, double sigma) {
  const int radius = int(std::ceil(3 * sigma));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0;
  for (int k = -radius; k <= radius; ++k)
    sum += kernel[std::size_t(k + radius)] = std::exp(-k * k / (2 * sigma * sigma));
  for (double& k : kernel) k /= sum;
  const int n = axis == 0 ? X : axis == 1 ? Y : Z;
  const long long stride = axis == 0 ? 1 : axis == 1 ? X : (long long)X * Y;
  std::vector<float> line(static_cast<std::size_t>(n));
  const long long lines = (long long)X * Y * Z / n;
  for (long long l = 0; l < lines; ++l) {
    long long start;
    if (axis == 0)
      start = l * X;
    else if (axis == 1)
      start = (l % X) + (l / X) * (long long)X * Y;
    else
      start = l;
    for (int i = 0; i < n; ++i) line[std::size_t(i)] = v[std::size_t(start + i * stride)];
    for (int i = 0; i < n; ++i) {
      double acc = 0;
      for (int k = -radius; k <= radius; ++k) {
        int j = i + k;
        j = j < 0 ? -j : j >= n ? 2 * n - 2 - j : j;  // mirrored border
        if (j < 0) j = 0;
        if (j >= n) j = n - 1;
        acc += kernel[std::size_t(k + radius)] * line[std::size_t(j)];
      }
      v[std::size_t(start + i * stride)] = float(acc);
    }
  }
}

double true_depth(const bench_case& c, int s, int x, int y) {
  const double base = double(c.Z) * (s + 1) / (c.S + 1);
  const double amp = 0.06 * c.Z;
  return base + amp * std::sin(2 * M_PI * 1.3 * x / c.X + 0.4 * s) + 0.7 * amp * std::cos(2 * M_PI * 0.9 * y / c.Y);
}

template <typename T>
std::vector<T> make_costs(const bench_case& c, bool smooth, unsigned seed) {
  const std::size_t vol = std::size_t(c.X) * c.Y * c.Z;
  std::vector<T> cost(vol * std::size_t(c.S));
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> noise(vol);
  for (int s = 0; s < c.S; ++s) {
    for (float& v : noise) v = normal(rng);
    if (smooth) {
      for (int axis = 0; axis < 3; ++axis) blur_axis(noise, c.X, c.Y, c.Z, axis, 4.0);
      double sq = 0;
      for (float v : noise) sq += double(v) * v;
      const float scale = float(1.0 / std::sqrt(sq / double(vol)));
      for (float& v : noise) v *= scale;
    }
    for (int z = 0; z < c.Z; ++z)
      for (int y = 0; y < c.Y; ++y)
        for (int x = 0; x < c.X; ++x) {
          const std::size_t at = std::size_t(x) + std::size_t(c.X) * (y + std::size_t(c.Y) * z);
          const double d = z - true_depth(c, s, x, y);
          const double value = 40.0 * noise[at] - 100.0 * std::exp(-d * d / (2 * 1.5 * 1.5));
          cost[at + vol * std::size_t(s)] = T(std::lround(value));
        }
  }
  return cost;
}

// ---------------------------------------------------------------------------
// Boost's solver on the same graph.

using traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
using boost_graph = boost::adjacency_list<
    boost::vecS, boost::vecS, boost::directedS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_distance_t, long,
                                    boost::property<boost::vertex_predecessor_t, traits::edge_descriptor>>>,
    boost::property<boost::edge_capacity_t, double,
                    boost::property<boost::edge_residual_capacity_t, double,
                                    boost::property<boost::edge_reverse_t, traits::edge_descriptor>>>>;

struct boost_result {
  double build_seconds = 0, flow_seconds = 0, flow = 0, bytes_per_node = 0;
};

// Units of the graph's capacities per unit of cost.
constexpr double unit_scale = optnet::optnet_fs_3d_multi<float>::weight_scale;

template <typename Graph>
void run_boost(const Graph& g, const bench_case& c, int fd) {
  reset_peak();
  const long long rss0 = status_bytes("VmRSS:");
  boost_result r;
  const double t0 = now_seconds();
  const std::size_t n = g.node_count();
  boost_graph bg(n + 2);
  const std::size_t source = n, sink = n + 1;
  auto cap = boost::get(boost::edge_capacity, bg);
  auto rev = boost::get(boost::edge_reverse, bg);
  auto add_pair = [&](std::size_t u, std::size_t v, double capacity) {
    const auto e1 = boost::add_edge(u, v, bg).first;
    const auto e2 = boost::add_edge(v, u, bg).first;
    cap[e1] = capacity;
    cap[e2] = 0;
    rev[e1] = e2;
    rev[e2] = e1;
  };
  // Effectively unbounded: far above any cut, exact in doubles.
  const double unbounded = 1e15;
  for (std::size_t u = 0; u < n; ++u) {
    // Our capacities are whole units of 2^-24 of a cost: back to costs,
    // exactly, so that both flows are in the same unit.
    const double t = double(g.node_ref(typename Graph::node_id(u)).tr_cap) / unit_scale;
    if (t > 0) add_pair(source, u, t);
    if (t < 0) add_pair(u, sink, -t);
    g.for_each_out(typename Graph::node_id(u), [&](auto, typename Graph::node_id head, const auto&) {
      add_pair(u, head, unbounded);
      return false;
    });
  }
  const double t1 = now_seconds();
  r.flow = boost::boykov_kolmogorov_max_flow(bg, source, sink);
  const double t2 = now_seconds();
  r.build_seconds = t1 - t0;
  r.flow_seconds = t2 - t1;
  r.bytes_per_node = double(status_bytes("VmHWM:") - rss0) / double(n);
  auto color = boost::get(boost::vertex_color, bg);
  std::vector<std::int64_t> heights(std::size_t(c.X) * c.Y * c.S);
  for (int s = 0; s < c.S; ++s)
    for (int y = 0; y < c.Y; ++y)
      for (int x = 0; x < c.X; ++x) {
        int z = 0;
        while (z < c.Z &&
               color[std::size_t(x) + std::size_t(c.X) * (y + std::size_t(c.Y) * (z + std::size_t(c.Z) * s))] ==
                   boost::color_traits<boost::default_color_type>::black())
          ++z;
        heights[std::size_t(x) + std::size_t(c.X) * (y + std::size_t(c.Y) * s)] = z - 1;
      }
  if (write(fd, &r, sizeof r) != ssize_t(sizeof r)) _exit(2);
  const char* p = reinterpret_cast<const char*>(heights.data());
  std::size_t left = heights.size() * sizeof(std::int64_t);
  while (left > 0) {
    const ssize_t k = write(fd, p, left);
    if (k <= 0) _exit(2);
    p += k;
    left -= std::size_t(k);
  }
}

// Runs Boost in a child with a time cap. Returns false on time-out or error.
template <typename Graph>
bool boost_in_child(const Graph& g, const bench_case& c, int cap_seconds, boost_result& r,
                    std::vector<std::int64_t>& heights) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(unsigned(cap_seconds));
    run_boost(g, c, fds[1]);
    _exit(0);
  }
  close(fds[1]);
  bool ok = read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
  heights.assign(std::size_t(c.X) * c.Y * c.S, 0);
  char* p = reinterpret_cast<char*>(heights.data());
  std::size_t left = heights.size() * sizeof(std::int64_t);
  while (ok && left > 0) {
    const ssize_t k = read(fds[0], p, left);
    if (k <= 0)
      ok = false;
    else {
      p += k;
      left -= std::size_t(k);
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------

// FNV-1a over the heights' bytes.
std::uint64_t heights_digest(const std::vector<std::int64_t>& heights) {
  std::uint64_t h = 1469598103934665603ull;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(heights.data());
  for (std::size_t i = 0; i < heights.size() * sizeof(std::int64_t); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

using column_pass_mode = optnet::optnet_fs_3d_multi<float>::graph_type::column_pass;

template <typename T>
void run_case(const bench_case& c, bool smooth, bool with_boost, int cap_seconds, bool digest, column_pass_mode pass) {
  using model_type = optnet::optnet_fs_3d_multi<T>;
  std::vector<T> cost = make_costs<T>(c, smooth, 1234u + unsigned(c.S));
  std::vector<std::int64_t> heights(std::size_t(c.X) * c.Y * c.S);

  reset_peak();
  const long long rss0 = status_bytes("VmRSS:");
  const double t0 = now_seconds();
  typename model_type::cost_view cost_view(cost.data(), c.X, c.Y, c.Z, c.S, 1);
  typename model_type::surface_view out(heights.data(), c.X, c.Y, c.S, 1, 1);
  model_type model;
  model.create(cost_view);
  const optnet::SmoothnessMap smooth_map(std::size_t(c.Y), std::vector<std::pair<int, int>>(std::size_t(c.X), {2, 2}));
  for (int s = 0; s < c.S; ++s) model.set_params(std::uint64_t(s), smooth_map, smooth_map);
  const optnet::SeparationMap min_sep(std::size_t(c.Y), std::vector<int>(std::size_t(c.X), 2));
  const optnet::SeparationMap max_sep(std::size_t(c.Y), std::vector<int>(std::size_t(c.X), -c.Z / 2));
  for (int s = 0; s + 1 < c.S; ++s) model.set_relation(std::uint64_t(s), std::uint64_t(s + 1), min_sep, max_sep);
  model.set_column_pass(pass);
  model.build_graph();
  const double t1 = now_seconds();

  boost_result br;
  std::vector<std::int64_t> boost_heights;
  const bool boost_done = with_boost && boost_in_child(model.graph(), c, cap_seconds, br, boost_heights);

  const double t2 = now_seconds();
  double flow = 0;
  model.solve_built(out, &flow);
  const double t3 = now_seconds();
  const long long peak = status_bytes("VmHWM:");
  const double nodes = double(model.graph().node_count());
  std::printf("%-8s %-6s %11.0f %12llu %8.2f %9.2f %9.0f %9.1f", c.name.c_str(), smooth ? "smooth" : "noisy", nodes,
              (unsigned long long)model.graph().arc_count(), t1 - t0, t3 - t2, double(peak) / 1048576.0,
              double(peak - rss0) / nodes);
  if (boost_done) {
    std::printf(" %9.2f %9.2f %9.1f %7.3f %5s %5s\n", br.build_seconds, br.flow_seconds, br.bytes_per_node,
                (t3 - t2) / br.flow_seconds, br.flow == flow ? "yes" : "NO", boost_heights == heights ? "yes" : "NO");
  } else if (with_boost) {
    std::printf("   boost did not finish within %d s\n", cap_seconds);
  } else {
    std::printf("\n");
  }
  if (digest)
    std::printf("  digest %s %s flow %.17g heights %016llx column pass %s\n", c.name.c_str(),
                smooth ? "smooth" : "noisy", flow, (unsigned long long)heights_digest(heights),
                model.graph().used_column_pass() ? "used" : "not used");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int cap = 240;
  bool with_boost = true;
  bool digest = false;
  column_pass_mode pass = column_pass_mode::when_exact;
  std::vector<bool> kinds = {false, true};  // noisy, smooth
  std::vector<bench_case> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--boost-cap" && i + 1 < argc)
      cap = std::atoi(argv[++i]);
    else if (a == "--no-boost")
      with_boost = false;
    else if (a == "--digest")
      digest = true;
    else if (a == "--column-pass" && i + 1 < argc) {
      const std::string m = argv[++i];
      if (m == "on")
        pass = column_pass_mode::always;
      else if (m == "off")
        pass = column_pass_mode::off;
      else if (m == "exact")
        pass = column_pass_mode::when_exact;
      else {
        std::fprintf(stderr, "--column-pass takes on, off or exact\n");
        return 1;
      }
    } else if (a == "--kinds" && i + 1 < argc) {
      const std::string k = argv[++i];
      kinds.clear();
      if (k.find("noisy") != std::string::npos) kinds.push_back(false);
      if (k.find("smooth") != std::string::npos) kinds.push_back(true);
    } else {
      bool found = false;
      for (const bench_case& c : all_cases)
        if (a == c.name || (a == "all" && c.name != "one100" && c.name != "four50" && c.name != "one60")) {
          cases.push_back(c);
          found = true;
        }
      if (!found) {
        std::fprintf(stderr, "unknown argument %s\n", a.c_str());
        return 1;
      }
    }
  }
  std::printf("%-8s %-6s %11s %12s %8s %9s %9s %9s %9s %9s %9s %7s %5s %5s\n", "case", "costs", "nodes", "arcs",
              "build_s", "flow_s", "peak_MB", "B/node", "bk_bld_s", "bk_flow_s", "bk_B/node", "ratio", "flow=", "h=");
  for (const bench_case& c : cases) {
    for (bool smooth : kinds) {
      // Each case in its own process: its peak memory is its own.
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        if (c.S == 1)
          run_case<float>(c, smooth, with_boost, cap, digest, pass);
        else
          run_case<double>(c, smooth, with_boost, cap, digest, pass);
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("%-8s %-6s failed (status %d)\n", c.name.c_str(), smooth ? "smooth" : "noisy", status);
    }
  }
  return 0;
}
