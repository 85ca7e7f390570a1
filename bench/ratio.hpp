#pragma once
// Prints the "ratio <name> = <measured> (target >= <target>)" line a benchmark ends with.

#include <cstdio>
#include <string_view>

namespace teskal::bench {

inline void print_ratio(std::string_view name, double measured, double target) {
  std::printf("ratio %.*s = %.2f (target >= %.2f)\n", static_cast<int>(name.size()), name.data(), measured, target);
  std::fflush(stdout);
}

}  // namespace teskal::bench
