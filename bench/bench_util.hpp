#pragma once
// Runs the registered benchmarks with the console reporter and keeps, for each one, the value of every
// repetition: CPU time and wall time per iteration and its counters (rates such as bytes_per_second), so a
// benchmark can print its ratios after the run from medians, with their spread.
//
// Unless the command line says otherwise every benchmark is repeated kRepetitions times, with the
// repetitions of all benchmarks interleaved at random, so a reference and the figure set beside it see the
// same moments of a shared machine. The console shows the aggregates (mean, median, standard deviation).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ratio.hpp"

namespace teskal::bench {

inline constexpr int kRepetitions = 9;

struct Samples {
  std::vector<double> cpu;   // CPU time per iteration, in seconds
  std::vector<double> real;  // wall time (or manual time) per iteration, in seconds
  std::map<std::string, std::vector<double>> counters;  // a rate is already per second
};

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  // No colour codes: every "ratio" line must start its line for grep.
  TimeKeeper() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.error_occurred) {
        shown.push_back(r);
        continue;
      }
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      auto& s = samples_[r.benchmark_name()];
      const double n = r.iterations > 0 ? static_cast<double>(r.iterations) : 1.0;
      s.cpu.push_back(r.cpu_accumulated_time / n);
      s.real.push_back(r.real_accumulated_time / n);
      for (const auto& [key, c] : r.counters) s.counters[key].push_back(c.value);
      if (r.repetitions <= 1) shown.push_back(r);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  const Samples& samples(const std::string& name) const {
    static const Samples none;
    auto it = samples_.find(name);
    return it == samples_.end() ? none : it->second;
  }
  // Medians over the repetitions; 0 when the benchmark did not run.
  double get(const std::string& name) const { return median(samples(name).cpu); }
  double real(const std::string& name) const { return median(samples(name).real); }
  double counter(const std::string& name, const std::string& key) const {
    const auto& c = samples(name).counters;
    auto it = c.find(key);
    return it == c.end() ? 0.0 : median(it->second);
  }
  double bytes_per_second(const std::string& name) const { return counter(name, "bytes_per_second"); }

  std::vector<double> cpu_times(const std::string& name) const { return samples(name).cpu; }
  std::vector<double> real_times(const std::string& name) const { return samples(name).real; }
  std::vector<double> counters(const std::string& name, const std::string& key) const {
    const auto& c = samples(name).counters;
    auto it = c.find(key);
    return it == c.end() ? std::vector<double>{} : it->second;
  }

 private:
  std::map<std::string, Samples> samples_;
};

// Initialises from the command line (with the default repetitions in front of it, so it can override
// them), runs everything and gives the recorded figures.
inline TimeKeeper run_all(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=" + std::to_string(kRepetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();
  return keeper;
}

}  // namespace teskal::bench
