// A console reporter that also keeps each benchmark's real time per
// iteration, so that a benchmark's main can print ratios between runs.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dovrane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.iterations > 0) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // Time per iteration of a benchmark by name; 0 when it did not run.
  double At(const std::string& name) const {
    auto it = ns.find(name);
    return it == ns.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> ns;
};

// A benchmark program's main: runs the benchmarks selected on the command
// line, then lets report print its ratios from the times kept.
inline int RunWithRatios(int argc, char** argv,
                         const std::function<void(const RatioReporter&)>& report) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  report(rep);
  benchmark::Shutdown();
  return 0;
}

}  // namespace dovrane::bench
