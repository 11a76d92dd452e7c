// A 50 MB file through send_lxmf_with_attachment up to the router queue (argument decoding,
// Base64 decode, the queue step with its signature, stored file and row), beside a bare Base64
// decode and file write of the same data. The ratio of the two is what the command adds to the
// work it cannot avoid; "peak_rss_mb" is the process's peak after each, the whole file being
// held in memory. The command's counters give the bare decode and write measured in the same
// run ("floor_ms") and the command's mean against it ("floor_ratio").

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/text/base64.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/attachments.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta;

constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "00112233445566778899aabbccddeeff";
constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";
constexpr size_t kAttachmentBytes = 50'000'000;

const std::string& attachment_base64() {
  static const std::string text = [] {
    base::ByteVec data(kAttachmentBytes);
    uint32_t x = 55;
    for (auto& b : data) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return base::base64_encode(data);
  }();
  return text;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BareDecodeAndWrite(benchmark::State& st) {
  const std::string& text = attachment_base64();
  base::TempDir dir("attachment_bench");
  int n = 0;
  for (auto _ : st) {
    auto data = base::base64_decode(text);
    if (!data) std::abort();
    if (!base::write_private_file(dir.path() / ("f" + std::to_string(n++)), *data)) std::abort();
  }
  st.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BareDecodeAndWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

// The bare decode and write of the attachment, the mean of three.
double bare_seconds() {
  static const double mean = [] {
    const std::string& text = attachment_base64();
    base::TempDir dir("attachment_floor");
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 3; ++n) {
      auto data = base::base64_decode(text);
      if (!data || !base::write_private_file(dir.path() / ("f" + std::to_string(n)), *data)) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3;
  }();
  return mean;
}

void BM_SendWithAttachmentCommand(benchmark::State& st) {
  const double floor = bare_seconds();
  double seconds = 0;
  harness::RuntimeFixture fx;
  fx.activate_identity(kOwner, kOwnerLxmf);
  fx.install_manager(kOwner, kOwnerLxmf);
  commands::CommandWrapper send;
  for (auto& wrapper : commands::attachment_commands()) {
    if (wrapper.name == "send_lxmf_with_attachment") send = std::move(wrapper);
  }
  const std::string args = nlohmann::json{{"args",
                                           {{"dest_hash", kPeer},
                                            {"file_data", attachment_base64()},
                                            {"file_name", "archive.bin"},
                                            {"delivery_method", "direct"}}}}
                               .dump();
  for (auto _ : st) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = std::make_shared<std::optional<commands::Answer>>();
    commands::Responder responder = [answer](commands::Answer given) { *answer = std::move(given); };
    fx.run(send.run_task(commands::CommandContext{fx.state_ptr()}, args, std::move(responder)),
           std::chrono::seconds(120));
    if (!answer->has_value() || !(*answer)->resolved) std::abort();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    st.PauseTiming();
    {
      std::lock_guard lock(fx.state().lxmf.mutex);
      fx.state().lxmf.value->router.pending_outbound.clear();
      fx.state().lxmf.value->direct_sends.clear();
    }
    fx.emitter().clear();
    st.ResumeTiming();
  }
  st.counters["peak_rss_mb"] = peak_rss_mb();
  const double per_run = seconds / static_cast<double>(st.iterations());
  st.counters["floor_ms"] = floor * 1e3;
  st.counters["floor_ratio"] = floor > 0 ? per_run / floor : 0;
}
BENCHMARK(BM_SendWithAttachmentCommand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
