// The command frame against the JSON library alone: a small command decoded, dispatched and
// answered (on the calling thread, and as a task on the runtime with the wait for its answer)
// beside a bare parse and dump of the same argument text; and an event with a 1 KB payload
// emitted to one listening web view beside a bare dump of the payload (and the copy of it that
// the emit call makes here).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/emitter.hpp"

namespace {

using corvanta::commands::AppError;
using corvanta::commands::CommandContext;
using nlohmann::json;

constexpr std::string_view kArgs =
    R"({"args": {"dest_hash": "4f1c2e9a7b3d5c6e8f0a1b2c3d4e5f60", "content": "See you at the market at nine.", "client_msg_id": "tmp-1718"}})";

struct SendArgs {
  std::string dest_hash;
  std::string content;
  std::optional<std::string> client_msg_id;
  static constexpr auto kRecord = corvanta::commands::record<SendArgs>(
      "SendArgs", corvanta::commands::field("dest_hash", &SendArgs::dest_hash),
      corvanta::commands::field("content", &SendArgs::content),
      corvanta::commands::field("client_msg_id", &SendArgs::client_msg_id));
};

json small_result(const SendArgs& args) {
  return {{"client_msg_id", args.client_msg_id.value_or("")}, {"msg_id", args.dest_hash}, {"state", "queued"}};
}

void BM_BareParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    auto args = json::parse(kArgs);
    benchmark::DoNotOptimize(args.dump());
  }
}
BENCHMARK(BM_BareParseAndDump);

void BM_PlainCommand(benchmark::State& state) {
  base::Runtime runtime(1, 1);
  corvanta::app::Dispatcher dispatcher(runtime, CommandContext{});
  (void)dispatcher.add(corvanta::commands::plain_command(
      "open_external_url",
      [](const CommandContext&, SendArgs args) -> std::expected<json, AppError> { return small_result(args); },
      corvanta::commands::param<SendArgs>("args")));
  size_t bytes = 0;
  for (auto _ : state) {
    dispatcher.invoke_handler("open_external_url", std::string(kArgs),
                              [&](corvanta::commands::Answer answer) { bytes += answer.json.size(); });
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_PlainCommand);

void BM_TaskCommand(benchmark::State& state) {
  base::Runtime runtime;
  runtime.start();
  corvanta::app::Dispatcher dispatcher(runtime, CommandContext{});
  (void)dispatcher.add(corvanta::commands::task_command(
      "send_lxmf_message",
      [](CommandContext, SendArgs args) -> asio::awaitable<std::expected<json, AppError>> {
        co_return small_result(args);
      },
      corvanta::commands::param<SendArgs>("args")));
  std::atomic<uint64_t> answered{0};
  uint64_t sent = 0;
  for (auto _ : state) {
    dispatcher.invoke_handler("send_lxmf_message", std::string(kArgs), [&](corvanta::commands::Answer) {
      answered.fetch_add(1, std::memory_order_release);
      answered.notify_one();
    });
    ++sent;
    for (uint64_t seen = answered.load(std::memory_order_acquire); seen < sent;
         seen = answered.load(std::memory_order_acquire)) {
      answered.wait(seen);
    }
  }
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_TaskCommand)->UseRealTime();

// About 1 KB: a peers update with a few entries.
json kilobyte_payload() {
  json peers = json::array();
  for (int i = 0; i < 6; ++i) {
    peers.push_back({{"hash", "4f1c2e9a7b3d5c6e8f0a1b2c3d4e5f6" + std::to_string(i)},
                     {"display_name", "Peer number " + std::to_string(i)},
                     {"last_seen", 1718000000.5 + i},
                     {"services", {"lxmf.delivery", "lxst.telephony"}},
                     {"is_contact", i % 2 == 0}});
  }
  return {{"peers", peers}};
}

// One view listening; jobs run at once, as if the event loop were idle.
class InlineSink final : public corvanta::commands::WebViewSink {
 public:
  std::vector<corvanta::commands::WebViewId> web_views() override { return {1}; }
  bool has_listener(corvanta::commands::WebViewId, std::string_view event) override { return event == "peers_updated"; }
  bool post(std::move_only_function<void()> job) override {
    job();
    return true;
  }
  std::expected<void, std::string> deliver(corvanta::commands::WebViewId, std::string_view,
                                           const std::string& message) override {
    bytes += message.size();
    return {};
  }
  size_t bytes = 0;
};

void BM_BareDump1K(benchmark::State& state) {
  const json payload = kilobyte_payload();
  state.counters["payload_bytes"] = static_cast<double>(payload.dump().size());
  for (auto _ : state) benchmark::DoNotOptimize(payload.dump());
}
BENCHMARK(BM_BareDump1K);

// The copy that BM_Emit1K makes to hand the payload over by value; producers usually move it.
void BM_Copy1K(benchmark::State& state) {
  const json payload = kilobyte_payload();
  for (auto _ : state) benchmark::DoNotOptimize(json(payload));
}
BENCHMARK(BM_Copy1K);

void BM_Emit1K(benchmark::State& state) {
  auto sink = std::make_shared<InlineSink>();
  corvanta::commands::DesktopEmitter emitter(sink, nullptr);
  const json payload = kilobyte_payload();
  for (auto _ : state) emitter.emit("peers_updated", payload);
  benchmark::DoNotOptimize(sink->bytes);
}
BENCHMARK(BM_Emit1K);

}  // namespace

BENCHMARK_MAIN();
