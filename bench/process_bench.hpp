#pragma once
// What the benchmarks that run the programs as child processes share: their main, which keeps
// the data directories' set-up lines out of the table and takes the program's own
// "--<name>_seconds=N" flag, and percentiles of the spans they time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace corvanta::bench {

// The value at `fraction` of `values` by nearest rank (0.5: the median, 1: the largest); 0 when
// there are none.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Runs the benchmarks registered. With `seconds_flag` ("--name_seconds="), an argument that
// starts with it is this program's own, left in argv by Google Benchmark: its value (at least 1)
// goes to `*seconds`.
inline int run_process_benchmarks(int argc, char** argv, std::string_view seconds_flag = {},
                                  int* seconds = nullptr) {
  benchmark::Initialize(&argc, argv);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (seconds && !seconds_flag.empty() && arg.starts_with(seconds_flag)) {
      *seconds = std::max(1, std::atoi(argv[i] + seconds_flag.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  base::log::set_level("", base::log::Level::warn);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvanta::bench
