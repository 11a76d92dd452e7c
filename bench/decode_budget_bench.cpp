// Messages built to cost a decoder far more than their bytes. In a child process each: the peak
// memory growth and the CPU time of one message unpack, and of the reaction reading of 8 MB of
// nested JSON arrays. Through the inbound link path on a real database file: the longest time
// the runtime's thread was held in one go while handling each, beside a plain message of 8 MB.
//
// A link manager receiving 64 MiB of zeros as a compressed split resource (about 20 KB of
// packets): what it costs when the owner takes resources of any size a sender makes, and when it
// takes 1.5 MiB at most.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/child_cost_testing.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/inbound/links.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/hostile_message_testing.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_manager/resources_testing.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta {
namespace {

using base::ByteVec;
// A nil takes one byte in MessagePack, so this count is also the payload's size in bytes, about 4
// MB.
constexpr uint32_t kNils = 4'000'000;

// The results to read are these two counters. The time the benchmark library prints beside them is
// that of the whole loop, the running of the child included.
void report(benchmark::State& state, const base::testing::WorkCost& cost) {
  state.counters["peak_growth_mb"] = static_cast<double>(cost.peak_growth_bytes) / (1 << 20);
  state.counters["cpu_ms"] = std::chrono::duration<double, std::milli>(cost.cpu).count();
}

struct CostlyPayload {
  const char* name;
  ByteVec payload;
};

// The list is built on the first call and kept, so references into it stay valid for later
// benchmarks. Its order matters: both benchmarks that use it pick entries by index, and the link
// one takes the first two.
const std::vector<CostlyPayload>& costly_payloads() {
  static const std::vector<CostlyPayload> payloads = [] {
    // The two containers that claim 2^32-1 entries are followed by only these 4,000,000 bytes, so
    // the claimed count is about a thousand times what the message could hold.
    const std::string text(kNils, 'x');
    return std::vector<CostlyPayload>{
        {"4 MB of nils after the four elements", lxmf::testing::payload_with_trailing_nils(kNils)},
        {"4 MB of nils in a field", lxmf::testing::payload_with_field(1, lxmf::testing::nil_array(kNils))},
        {"2 M pairs of nils in a field", lxmf::testing::payload_with_field(1, lxmf::testing::nil_map(kNils / 2))},
        {"array claiming 2^32-1 items", lxmf::testing::payload_with_field(
                                             1, lxmf::testing::container32(0xDD, 0xFFFFFFFF), text)},
        {"map claiming 2^32-1 pairs", lxmf::testing::payload_with_field(
                                           1, lxmf::testing::container32(0xDF, 0xFFFFFFFF), text)},
    };
  }();
  return payloads;
}

void BM_UnpackCostlyMessage(benchmark::State& state) {
  const auto& costly = costly_payloads().at(static_cast<size_t>(state.range(0)));
  // Packed before the loop, so that building the message adds nothing to the child's cost.
  const ByteVec packed = lxmf::testing::packed_with_payload(costly.payload);
  base::testing::WorkCost cost;
  // The result is dropped: a refused message and an unpacked one are both just measured.
  for (auto _ : state) cost = base::testing::cost_in_child([&] { (void)lxmf::unpack_lxmf_message(packed); });
  report(state, cost);
  state.SetLabel(costly.name);
}
// The range covers the five entries of costly_payloads. A new entry is not run until the upper
// bound grows with it, and a bound past the end makes at() throw.
BENCHMARK(BM_UnpackCostlyMessage)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ClassifyNestedReactionContent(benchmark::State& state) {
  lxmf::LxmfMessage message;
  // 8,388,608 opening brackets and not one closing, so the nesting is as deep as the text is long.
  message.content = std::string(8 << 20, '[');
  lxmf::set_message_field(message, runtime::kFieldCustomType, base::as_span("corvanta.reaction"));
  base::testing::WorkCost cost;
  for (auto _ : state) cost = base::testing::cost_in_child([&] { (void)runtime::classify_inbound_fields(message); });
  report(state, cost);
}
BENCHMARK(BM_ClassifyNestedReactionContent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompressedZerosToLinkManager(benchmark::State& state) {
  namespace ls = rns::link_service;
  ls::lm_testing::ManagerRig rig;
  const rns::link::Link link = ls::lm_testing::establish_link(rig);
  rig.sent();
  // Keeps the receiving end here, so that a finished resource can be looked for after the
  // exchange.
  auto [resource_tx, resource_rx] = base::channel<ls::ReceivedResource>(4);
  rig.manager.resource_tx = resource_tx;
  // 1.5 x 1,048,576 bytes. With argument 0 the manager keeps the limit it was made with.
  if (state.range(0) == 1) rig.manager.max_inbound_resource_size = 1'572'864;
  ls::testing::ResourcePeer peer(link);
  // Only the opening packet comes from here; the peer gives the others as answers to what the
  // manager sends.
  const ByteVec first = peer.send(ByteVec(64 << 20, 0), std::nullopt, rig.clock->now_mono(), true);
  size_t packets_in = 0;
  size_t bytes_in = 0;
  // Carries packets both ways until the manager sends nothing more.
  auto exchange = [&] {
    // Starts from a copy of the opening packet, which leaves `first` intact for the second run
    // below.
    std::vector<ByteVec> to_manager = {first};
    for (;;) {
      for (auto& raw : to_manager) {
        ++packets_in;
        bytes_in += raw.size();
        rig.receive(raw);
      }
      // Emptied before the peer's answers are collected, or the next round would feed the same
      // packets again.
      to_manager.clear();
      auto packets = rig.sent_packets();
      if (packets.empty()) return;
      for (auto& raw : packets) {
        for (auto& answer : peer.handle(raw.span(), rig.clock->now_mono())) to_manager.push_back(std::move(answer));
      }
    }
  };
  base::testing::WorkCost cost;
  for (auto _ : state) cost = base::testing::cost_in_child(exchange);
  report(state, cost);
  // The measured run happened in the child, whose changes to the rig, the peer and the byte count
  // do not reach this process. The same exchange is repeated here, unmeasured, to fill the
  // counters below.
  exchange();
  state.counters["delivered"] = resource_rx.try_recv().has_value() ? 1 : 0;
  state.counters["kb_received"] = static_cast<double>(bytes_in) / 1024;
  state.SetLabel(state.range(0) == 1 ? "owner takes 1.5 MiB" : "owner takes any size");
}
BENCHMARK(BM_CompressedZerosToLinkManager)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

// B's runtime state on a fixture; A is a known sender.
struct LinkInboundSetup {
  // The order of the members matters: both identities must exist before the destination hashes are
  // computed from them.
  rns::identity::Identity a = rns::identity::identity_generate();
  rns::identity::Identity b = rns::identity::identity_generate();
  base::Hash16 a_delivery = rns::identity::destination_hash("lxmf.delivery", a.hash());
  base::Hash16 b_delivery = rns::identity::destination_hash("lxmf.delivery", b.hash());
  harness::RuntimeFixture fx;

  LinkInboundSetup() {
    const std::string b_hex = base::to_hex(b_delivery);
    fx.activate_identity(kIdentity, b_hex);
    // The manager gets a clone of B's identity, and the same clock as the fixture's state.
    auto manager = runtime::new_lxmf_manager(rns::identity::clone_identity(b), fx.data_dir() / ".corvanta",
                                             lxmf::new_lxmf_router({}, *fx.state().clock), fx.state().clock);
    manager.identity_hash_hex = kIdentity;
    manager.lxmf_hash_hex = b_hex;
    // A's public key is stored under the same delivery hash that signed_text puts into its
    // messages.
    runtime::remember_identity(manager, base::to_hex(a_delivery), a.public_key(), std::nullopt);
    // A transport that answers the blackhole question at once.
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(64);
    manager.router.transport_sender = std::move(tx);
    base::spawn(fx.context().get_executor(), answer_blackhole_questions(std::move(rx)), "fake transport");
    std::lock_guard lock(fx.state().lxmf.mutex);
    // The manager is moved in last, fully set up and under the state's mutex; after this line the
    // local one must not be used.
    fx.state().lxmf.value = std::move(manager);
  }

  // Takes the receiver by value, so that it lives in the coroutine's frame after the constructor
  // has returned. Every Rpc gets false whatever it asks, other commands are dropped, and the loop
  // ends when recv yields nothing.
  static asio::awaitable<void> answer_blackhole_questions(base::Receiver<rns::transport::TransportCommand> rx) {
    while (auto command = co_await rx.recv()) {
      if (auto* rpc = std::get_if<rns::transport::cmd::Rpc>(&*command)) {
        (void)rpc->reply.send(rns::transport::response::BoolResult{false});
      }
    }
  }

  ByteVec signed_text(std::string content, bool reaction_tag) {
    auto message = lxmf::new_lxmf_message(b_delivery, a_delivery, "", std::move(content),
                                          lxmf::DeliveryMethod::Direct);
    // The tag goes in before signing, so that the signature covers it.
    if (reaction_tag) lxmf::set_message_field(message, runtime::kFieldCustomType, base::as_span("corvanta.reaction"));
    // Stops the whole run, since an unsigned message would not measure the intended path.
    if (!lxmf::sign_lxmf_message(message, *a.signing_key())) std::abort();
    return *lxmf::pack_lxmf_message(message);
  }
};

// Arguments 0 and 1 take the first two costly payloads, 2 the tagged nested arrays, and 3 the
// plain text the others are compared with. The result is the counter longest_step_ms, not the
// loop's time.
void BM_LinkMessageLongestRuntimeStep(benchmark::State& state) {
  LinkInboundSetup setup;
  std::string label;
  ByteVec packed;
  switch (state.range(0)) {
    case 0:
    case 1: {
      const auto& costly = costly_payloads().at(static_cast<size_t>(state.range(0)));
      packed = lxmf::testing::packed_with_payload(costly.payload);
      label = costly.name;
      break;
    }
    case 2:
      packed = setup.signed_text(std::string(8 << 20, '['), true);
      label = "8 MB of nested JSON arrays with the reaction tag";
      break;
    default:
      packed = setup.signed_text(std::string(8 << 20, 'a'), false);
      label = "8 MB of plain text";
      break;
  }
  std::chrono::nanoseconds longest{};
  for (auto _ : state) {
    // The message is moved into the dispatch, so a second iteration would have nothing to send;
    // the count must stay at 1.
    auto handled = runtime::dispatch_inbound_lxmf(std::move(packed), runtime::InboundLink{base::Hash16{5}},
                                                  setup.fx.state_ptr());
    longest = setup.fx.drive_longest_step(std::move(handled), std::chrono::minutes(10));
  }
  state.counters["longest_step_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.SetLabel(label);
}
BENCHMARK(BM_LinkMessageLongestRuntimeStep)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta

BENCHMARK_MAIN();
