// The send_lxmf_message command through its frame up to the router queue (argument decoding,
// checks, preflight, the queue step with its stored row, events), Direct to a peer no path leads
// to and without stamps, beside the bare pack and sign of the same message. The ratio of the two
// is the command's cost over the Ed25519 signature it cannot avoid. The same for send_reaction
// (its row, fields and queueing, then the read for its event) against bare chat-field encoding
// plus pack and sign of the reaction message. The send command's counters also give its floor
// measured in the same run, the signature and the stored row with its full-text entry on a
// database file of its own ("floor_us"), and the command's mean against it ("floor_ratio").

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "bench/message_floor.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/reaction.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/lxmf/fields.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta;

constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "00112233445566778899aabbccddeeff";
constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";
constexpr const char* kContent = "Are we still meeting at the station at six? Bring the map.";
constexpr const char* kTitle = "tonight";
// The router queue is emptied this often, outside the measured time.
constexpr int64_t kQueueDrainEvery = 256;

struct Setup {
  harness::RuntimeFixture fx;
  commands::CommandWrapper send;
  commands::CommandWrapper react;

  Setup() {
    fx.activate_identity(kOwner, kOwnerLxmf);
    fx.install_manager(kOwner, kOwnerLxmf);
    for (auto& wrapper : commands::send_commands()) {
      if (wrapper.name == "send_lxmf_message") send = std::move(wrapper);
    }
    for (auto& wrapper : commands::reaction_commands()) react = std::move(wrapper);
  }
};

Setup& setup() {
  static auto* s = new Setup;
  return *s;
}

void drain_router_queue(harness::RuntimeFixture& fx) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  fx.state().lxmf.value->router.pending_outbound.clear();
  fx.state().lxmf.value->direct_sends.clear();
}

// Runs `command` with the argument text `args` once an iteration, each answer a success; the
// queue and the events it leaves are cleared every kQueueDrainEvery runs, outside the time.
// Seconds per run of the timed loop (its paused parts left out).
double run_command(benchmark::State& st, Setup& s, const commands::CommandWrapper& command, const std::string& args) {
  int64_t n = 0;
  double seconds = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : st) {
    auto answer = std::make_shared<std::optional<commands::Answer>>();
    commands::Responder responder = [answer](commands::Answer given) { *answer = std::move(given); };
    s.fx.run(command.run_task(commands::CommandContext{s.fx.state_ptr()}, args, std::move(responder)));
    if (!answer->has_value() || !(*answer)->resolved) std::abort();
    if (++n % kQueueDrainEvery == 0) {
      st.PauseTiming();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      drain_router_queue(s.fx);
      s.fx.emitter().clear();
      started = std::chrono::steady_clock::now();
      st.ResumeTiming();
    }
  }
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  st.SetItemsProcessed(st.iterations());
  return n > 0 ? seconds / static_cast<double>(n) : 0;
}

// The send's floor: signature and stored row, the mean of 500.
double send_floor_seconds() {
  static const double floor = [] {
    bench::MessageFloor floor;
    double sum = 0;
    for (int i = 0; i < 500; ++i) sum += floor.sender_side(kContent);
    return sum / 500;
  }();
  return floor;
}

void BM_SendLxmfMessageCommand(benchmark::State& st) {
  auto& s = setup();
  const std::string args = nlohmann::json{{"args",
                                           {{"dest_hash", kPeer},
                                            {"content", kContent},
                                            {"title", kTitle},
                                            {"delivery_method", "direct"},
                                            {"client_msg_id", "out_0123456789abcdef0123456789abcdef"}}}}
                               .dump();
  const double floor = send_floor_seconds();
  const double per_run = run_command(st, s, s.send, args);
  st.counters["floor_us"] = floor * 1e6;
  st.counters["floor_ratio"] = floor > 0 ? per_run / floor : 0;
}
BENCHMARK(BM_SendLxmfMessageCommand)->Unit(benchmark::kMicrosecond);

void BM_BarePackAndSign(benchmark::State& st) {
  const auto identity = rns::identity::identity_generate();
  const auto key = rns::identity::clone_signing_key(identity);
  const auto dest = *base::from_hex(kPeer);
  const auto source = *base::from_hex(kOwnerLxmf);
  base::Hash16 to{}, from{};
  std::copy(dest.begin(), dest.end(), to.begin());
  std::copy(source.begin(), source.end(), from.begin());
  for (auto _ : st) {
    auto message = lxmf::new_lxmf_message(to, from, kTitle, kContent, lxmf::DeliveryMethod::Direct);
    if (!lxmf::sign_lxmf_message(message, *key)) std::abort();
    benchmark::DoNotOptimize(message);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BarePackAndSign)->Unit(benchmark::kMicrosecond);

constexpr const char* kReactedId = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr const char* kEmoji = "\U0001F44D";

void BM_SendReactionCommand(benchmark::State& st) {
  auto& s = setup();
  const std::string args =
      nlohmann::json{{"args", {{"dest_hash", kPeer}, {"message_id", kReactedId}, {"emoji", kEmoji},
                               {"delivery_method", "direct"}}}}
          .dump();
  run_command(st, s, s.react, args);
}
BENCHMARK(BM_SendReactionCommand)->Unit(benchmark::kMicrosecond);

void BM_BareReactionFieldsPackAndSign(benchmark::State& st) {
  const auto identity = rns::identity::identity_generate();
  const auto key = rns::identity::clone_signing_key(identity);
  const auto dest = *base::from_hex(kPeer);
  const auto source = *base::from_hex(kOwnerLxmf);
  base::Hash16 to{}, from{};
  std::copy(dest.begin(), dest.end(), to.begin());
  std::copy(source.begin(), source.end(), from.begin());
  const std::string content = std::string("Reacted to your message with ") + kEmoji + ".";
  for (auto _ : st) {
    const auto fields = runtime::encode_chat_fields(runtime::ChatReaction{kReactedId, kEmoji, "add"});
    auto message = lxmf::new_lxmf_message(to, from, "", content, lxmf::DeliveryMethod::Direct);
    for (const auto& [id, value] : fields) {
      if (id == runtime::kFieldReaction) {
        if (!lxmf::set_msgpack_field(message, id, value)) std::abort();
      } else {
        lxmf::set_message_field(message, id, value);
      }
    }
    if (!lxmf::sign_lxmf_message(message, *key)) std::abort();
    benchmark::DoNotOptimize(message);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareReactionFieldsPackAndSign)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
