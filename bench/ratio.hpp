#pragma once
// Prints the "ratio <name> = <measured> (target >= <target>)" line a benchmark ends with. The reference of
// every ratio is outside this project (another library, the kernel, a physical limit). The line goes on to
// say what was measured and how, and the spread of the repetitions (quartiles); a spread that straddles the
// target is called out, since such a figure proves nothing either way.

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace teskal::bench {

struct Ratio {
  double value = 0;             // from the medians
  double low = 0, high = 0;     // the quartiles of the ratios of repetitions taken side by side
  std::size_t count = 0;        // repetitions
};

inline void print_ratio(std::string_view name, double measured, double target) {
  std::printf("ratio %.*s = %.2f (target >= %.2f)\n", static_cast<int>(name.size()), name.data(), measured, target);
  std::fflush(stdout);
}

// `what`: the figure and its clock, e.g. "CPU time, median of repetitions".
inline void print_ratio(std::string_view name, const Ratio& r, double target, std::string_view what) {
  // The ratio of medians can fall outside the quartiles of the paired ratios when repetitions are noisy; the
  // figure then proves as little as a straddling spread.
  const double low = r.value < r.low ? r.value : r.low;
  const double high = r.value > r.high ? r.value : r.high;
  const bool straddles = low < target && high >= target;
  std::printf("ratio %.*s = %.2f (target >= %.2f) %.*s, median of %zu, quartiles %.2f-%.2f%s\n",
              static_cast<int>(name.size()), name.data(), r.value, target, static_cast<int>(what.size()), what.data(),
              r.count, r.low, r.high, straddles ? ", QUARTILES STRADDLE THE TARGET" : "");
  std::fflush(stdout);
}

}  // namespace teskal::bench
