#pragma once
// A console reporter that also keeps each benchmark's CPU time per iteration (the machine is
// shared, so wall time is noisier), for a benchmark program that prints the ratio of one
// benchmark's time over a baseline's measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchstats {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // By function name: the median of the repetitions when the benchmark repeats, else its
  // one run. Failed runs are left out.
  std::map<std::string, double> times;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times[name] = r.GetAdjustedCPUTime();
      else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
        times[name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of `ours` over that of `base`; false when either did not run or base took no time.
  bool ratio(const char* ours, const char* base, double* out) const {
    auto o = times.find(ours);
    auto b = times.find(base);
    if (o == times.end() || b == times.end() || b->second <= 0) return false;
    *out = o->second / b->second;
    return true;
  }
};

}  // namespace benchstats
