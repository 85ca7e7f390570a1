#pragma once
// Prints the "ratio <name> = <measured> (target >= <target>)" line a benchmark ends with. The reference of
// every ratio is outside this project (another library, the kernel, a physical limit). The line goes on to
// say what was measured and how, and the spread of the repetitions (quartiles); a spread that straddles the
// target is called out, since such a figure proves nothing either way.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

namespace teskal::bench {

struct Ratio {
  double value = 0;             // from the medians
  double low = 0, high = 0;     // the quartiles of the ratios of repetitions taken side by side
  std::size_t count = 0;        // repetitions
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratio of the median of `num` to the median of `den`, and the spread of the ratios of repetitions
// taken side by side (the i-th of each): their lower and upper quartiles, which one disturbed repetition
// does not move.
inline Ratio ratio_of(const std::vector<double>& num, const std::vector<double>& den) {
  Ratio r;
  const double d = median(den);
  r.value = d > 0 ? median(num) / d : 0.0;
  std::vector<double> pairs;
  for (std::size_t i = 0; i < num.size() && i < den.size(); ++i)
    if (den[i] > 0) pairs.push_back(num[i] / den[i]);
  r.count = pairs.size();
  r.low = r.high = r.value;
  if (!pairs.empty()) {
    std::sort(pairs.begin(), pairs.end());
    r.low = pairs[(pairs.size() - 1) / 4];
    r.high = pairs[pairs.size() - 1 - (pairs.size() - 1) / 4];
  }
  return r;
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
