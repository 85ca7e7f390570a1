#pragma once
// Runs the registered benchmarks with the console reporter and keeps each one's CPU time per iteration, so
// a benchmark can print its ratios after the run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace teskal::bench {

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // CPU time per iteration in the benchmark's unit (CPU, not wall time: the machine may be shared), or 0
  // when the benchmark did not run.
  double get(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times;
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
