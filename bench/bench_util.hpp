#pragma once
// Runs the registered benchmarks with the console reporter and keeps each one's times per iteration and
// counters (rates such as bytes_per_second), so a benchmark can print its ratios after the run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace teskal::bench {

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  // No colour codes: every "ratio" line must start its line for grep.
  TimeKeeper() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times[r.benchmark_name()] = r.GetAdjustedCPUTime();
      real_times[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (const auto& [key, c] : r.counters) counters[r.benchmark_name()][key] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // CPU time per iteration in the benchmark's unit (CPU, not wall time: the machine may be shared), or 0
  // when the benchmark did not run.
  double get(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0.0 : it->second;
  }
  // Wall time per iteration, or 0.
  double real(const std::string& name) const {
    auto it = real_times.find(name);
    return it == real_times.end() ? 0.0 : it->second;
  }
  // A counter's final value (a rate is already per second), or 0.
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters.find(name);
    if (it == counters.end()) return 0.0;
    auto c = it->second.find(key);
    return c == it->second.end() ? 0.0 : c->second;
  }
  double bytes_per_second(const std::string& name) const { return counter(name, "bytes_per_second"); }

  std::map<std::string, double> times;
  std::map<std::string, double> real_times;
  std::map<std::string, std::map<std::string, double>> counters;
};

// Initialises from the command line, runs everything and gives the recorded times.
inline TimeKeeper run_all(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();
  return keeper;
}

}  // namespace teskal::bench
