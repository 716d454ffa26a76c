#pragma once
// What every benchmark here needs to time rounds and report them: seconds of a steady-clock
// duration, and the median of the rounds' figures.

#include <algorithm>
#include <chrono>
#include <vector>

namespace benchstats {

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchstats
