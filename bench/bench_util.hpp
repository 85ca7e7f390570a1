#pragma once
// Runs the registered benchmarks with the console reporter and keeps, for each one, the value of every
// repetition: CPU time and wall time per iteration and its counters (rates such as bytes_per_second), so a
// benchmark can print its ratios after the run from the repetitions taken side by side (ratio.hpp).
//
// Unless the command line says otherwise (--benchmark_repetitions) every benchmark is repeated kRepetitions
// times, in rounds: each round runs every benchmark once, in an order drawn afresh, so the i-th repetition of a
// figure and the i-th of its reference are taken side by side, at the same moments of a shared machine. (Google
// Benchmark's own interleaving shuffles all repetitions together: the i-th of one benchmark may come long
// before the i-th of another.) The console shows every repetition as it ends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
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
  // No colour codes: every "ratio" line must start its line for grep. Counters go by name: runs of benchmarks
  // with other counters follow each other.
  TimeKeeper() : ConsoleReporter(OO_None) {}
  // The machine and the header once for all rounds.
  bool ReportContext(const Context& context) override {
    return rounds_++ > 0 || ConsoleReporter::ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
      auto& s = samples_[r.benchmark_name()];
      const double n = r.iterations > 0 ? static_cast<double>(r.iterations) : 1.0;
      s.cpu.push_back(r.cpu_accumulated_time / n);
      s.real.push_back(r.real_accumulated_time / n);
      for (const auto& [key, c] : r.counters) s.counters[key].push_back(c.value);
    }
    ConsoleReporter::ReportRuns(runs);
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

 protected:
  void PrintHeader(const Run& run) override {
    if (!header_shown_) ConsoleReporter::PrintHeader(run);
    header_shown_ = true;
  }

 private:
  std::map<std::string, Samples> samples_;
  int rounds_ = 0;
  bool header_shown_ = false;
};

// Initialises from the command line (its --benchmark_repetitions is the number of rounds), runs the rounds and
// gives the recorded figures.
inline TimeKeeper run_all(int argc, char** argv) {
  constexpr std::string_view kReps = "--benchmark_repetitions=";
  int rounds = kRepetitions;
  std::vector<char*> args{argv[0]};
  std::string once = std::string(kReps) + "1";
  std::string shuffle = "--benchmark_enable_random_interleaving=true";
  args.push_back(once.data());
  args.push_back(shuffle.data());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kReps)) {
      rounds = std::max(1, std::atoi(argv[i] + kReps.size()));
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  TimeKeeper keeper;
  for (int r = 0; r < rounds; ++r) benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();
  return keeper;
}

}  // namespace teskal::bench
