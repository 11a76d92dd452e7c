// The interface editors and the interfaces summary on a configuration of 1,000 subsections,
// beside what they cannot avoid: reading and replacing the file (the editors), and splitting
// its text into lines (the summary).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "rns-runtime/config/config.hpp"

namespace {

using namespace corvanta::runtime;

std::string thousand_subsections() {
  std::string text = default_rns_config_text();
  for (int i = 0; i < 1000; ++i)
    text += tcp_client_lines("Peer " + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                             4242, {"net", "pass phrase", 16});
  return text;
}

// Each benchmark builds its own, so edits made by one never reach another's file. `text` stays as
// generated, for the benchmarks that parse from memory, and must be declared before the
// constructor body writes it out.
struct ConfigDir {
  base::TempDir dir{"rns_config_bench"};
  std::string text = thousand_subsections();
  ConfigDir() { (void)write_rns_config_text(dir.path(), text); }
};

// The floor for the editors: the same file read and written back unchanged, with no parsing in
// between.
void BM_ReadAndWrite(benchmark::State& state) {
  ConfigDir config;
  for (auto _ : state) {
    auto text = read_rns_config_text(config.dir.path());
    benchmark::DoNotOptimize(write_rns_config_text(config.dir.path(), *text));
  }
}
BENCHMARK(BM_ReadAndWrite)->Unit(benchmark::kMicrosecond);

// The section is built outside the loop. Its name is already taken in the file, so this times an
// add that meets an existing "Peer 500".
void BM_AddInterface(benchmark::State& state) {
  ConfigDir config;
  const auto section = tcp_client_lines("Peer 500", "10.9.9.9", 4343, {});
  for (auto _ : state) benchmark::DoNotOptimize(add_interface_to_config(config.dir.path(), "Peer 500", section));
}
BENCHMARK(BM_AddInterface)->Unit(benchmark::kMicrosecond);

void BM_UpdateInterface(benchmark::State& state) {
  ConfigDir config;
  for (auto _ : state)
    benchmark::DoNotOptimize(update_tcp_connection_in_config(config.dir.path(), "Peer 500", "Peer 500", "10.9.9.9", 4343, {}));
}
BENCHMARK(BM_UpdateInterface)->Unit(benchmark::kMicrosecond);

// Works on the text in memory, so no file access is counted here, whereas the summary below is
// handed the directory.
void BM_SplitLines(benchmark::State& state) {
  ConfigDir config;
  for (auto _ : state) benchmark::DoNotOptimize(split_config_lines(config.text));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMicrosecond);

void BM_InterfacesSummary(benchmark::State& state) {
  ConfigDir config;
  for (auto _ : state) benchmark::DoNotOptimize(config_interfaces_json(config.dir.path()));
}
BENCHMARK(BM_InterfacesSummary)->Unit(benchmark::kMicrosecond);

// The instance's own reading of the text, which every edit runs before it writes.
void BM_InstanceReaderParse(benchmark::State& state) {
  ConfigDir config;
  for (auto _ : state) benchmark::DoNotOptimize(rns::runtime::parse_config(config.text));
}
BENCHMARK(BM_InstanceReaderParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
