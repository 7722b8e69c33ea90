#pragma once
// The load generators' figures: percentiles, per-route tables of reply
// times, goal lines, and what /proc tells of the server process.

#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vellix::bench {

// The value below which a share `p` (0 to 1) of `v` lies; 0 when empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The requests of one route.
struct RouteStats {
  std::vector<double> ms;   // time of each request, also of those that got no reply
  std::size_t non_200 = 0;  // replies that were not 200, and requests without one
  std::size_t skipped = 0;  // sends left out because the sender had fallen behind

  void add(double request_ms, unsigned status) {
    ms.push_back(request_ms);
    if (status != 200) ++non_200;
  }
  void merge(const RouteStats& o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    non_200 += o.non_200;
    skipped += o.skipped;
  }
  double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

using RouteTable = std::map<std::string, RouteStats, std::less<>>;

inline void merge_into(RouteTable& into, const RouteTable& from) {
  for (const auto& [route, stats] : from) into[route].merge(stats);
}

// One line per route: requests, not 200, skipped sends, p50, p99, slowest.
inline void print_routes(const RouteTable& routes) {
  fmt::print("  {:<10} {:>9} {:>8} {:>8} {:>10} {:>10} {:>11}\n", "route", "requests", "not 200", "skipped",
             "p50 ms", "p99 ms", "slowest ms");
  for (const auto& [route, s] : routes) {
    fmt::print("  {:<10} {:>9} {:>8} {:>8} {:>10.3f} {:>10.3f} {:>11.3f}\n", route, s.ms.size(), s.non_200,
               s.skipped, percentile(s.ms, 0.5), percentile(s.ms, 0.99), s.slowest());
  }
}

// Whether every reply of every route was 200, the slowest took under
// `slowest_ms` and the 99th percentile of each route under `p99_ms`.
inline bool routes_meet(const RouteTable& routes, double p99_ms, double slowest_ms) {
  if (routes.empty()) return false;
  for (const auto& [route, s] : routes) {
    if (s.ms.empty() || s.non_200 || s.slowest() >= slowest_ms || percentile(s.ms, 0.99) >= p99_ms)
      return false;
  }
  return true;
}

// "goal (x) <what>: met" or "... MISSED".
inline void print_goal(std::string_view name, std::string_view what, bool met) {
  fmt::print("  goal {} {}: {}\n", name, what, met ? "met" : "MISSED");
}

// ---- another process, through /proc ---------------------------------------------

// A "Name:   value kB" line of /proc/{pid}/status; -1 when there is none.
inline std::int64_t proc_status_kib(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
      return std::atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The process's peak resident memory (VmHWM) in KiB; -1 when unreadable.
inline std::int64_t vm_hwm_kib(pid_t pid) { return proc_status_kib(pid, "VmHWM"); }

// Sets the process's peak resident memory back to what it holds now, so a
// later VmHWM tells the peak of what follows; false when that is refused.
inline bool reset_vm_hwm(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The process's soft open-file limit; -1 when unreadable.
inline std::int64_t open_file_limit(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  std::string line;
  constexpr std::string_view kName = "Max open files";
  while (std::getline(in, line)) {
    if (line.compare(0, kName.size(), kName) == 0) return std::atoll(line.c_str() + kName.size());
  }
  return -1;
}

}  // namespace vellix::bench
