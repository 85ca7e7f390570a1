#pragma once
// Prints the "ratio <name> = <measured> (target >= <target>)" line a benchmark ends with. The reference of
// every ratio is outside this project (another library, the kernel, a physical limit). The figure is the
// median of the ratios of repetitions taken side by side; the line goes on to say what was measured and how,
// and the spread of those ratios (quartiles). A spread that straddles the target is called out, since such a
// figure proves nothing either way.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

namespace teskal::bench {

struct Ratio {
  double value = 0;          // the median of the ratios of repetitions taken side by side
  double low = 0, high = 0;  // their lower and upper quartiles
  std::size_t count = 0;     // pairs of repetitions
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratios of repetitions taken side by side (the i-th of `num` to the i-th of `den`): their median and
// their quartiles, which one disturbed repetition does not move. Both halves of a pair see the same moment of
// the machine, so a drift of the machine leaves the ratios alone; and the median lies within the quartiles,
// where the ratio of two medians taken apart could leave them when one side's repetitions drift.
inline Ratio ratio_of(const std::vector<double>& num, const std::vector<double>& den) {
  std::vector<double> pairs;
  for (std::size_t i = 0; i < num.size() && i < den.size(); ++i)
    if (den[i] > 0) pairs.push_back(num[i] / den[i]);
  Ratio r;
  r.count = pairs.size();
  if (pairs.empty()) return r;
  std::sort(pairs.begin(), pairs.end());
  r.value = median(pairs);
  r.low = pairs[(pairs.size() - 1) / 4];
  r.high = pairs[pairs.size() - 1 - (pairs.size() - 1) / 4];
  return r;
}

// `what`: the figure's clock and how it was taken, e.g. "CPU time".
inline void print_ratio(std::string_view name, const Ratio& r, double target, std::string_view what) {
  const bool straddles = r.low < target && r.high >= target;
  std::printf("ratio %.*s = %.2f (target >= %.2f) %.*s, median of %zu paired ratios, quartiles %.2f-%.2f%s\n",
              static_cast<int>(name.size()), name.data(), r.value, target, static_cast<int>(what.size()), what.data(),
              r.count, r.low, r.high, straddles ? ", QUARTILES STRADDLE THE TARGET" : "");
  std::fflush(stdout);
}

}  // namespace teskal::bench
