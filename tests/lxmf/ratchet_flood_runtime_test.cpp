// A peer floods a messenger runtime with packets no key of it opens, through a corvanta-node
// hub over loopback TCP, while the runtime holds a full ring of 512 ratchets: its interface
// commands still take the manager lock at once, and a real message from another runtime still
// arrives as fast as without the flood.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/ratchet.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/traffic_source.hpp"

namespace ratchet_flood_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::CommandRuntime;
namespace rt = corvanta::runtime;
using Clock = std::chrono::steady_clock;

// What the send command does: queue an opportunistic message.
std::string send(CommandRuntime& from, CommandRuntime& to, const std::string& content) {
  rt::OutboundLxmfRequest request;
  request.destination = to.delivery_hex();
  request.content = content;
  request.identity_id = from.hash();
  request.db = from.fx->db_handle();
  request.method = rt::kMethodOpportunistic;
  request.requested_method = rt::kMethodOpportunistic;
  return rt::queue_outbound_lxmf(from.fx->state().lxmf, std::move(request)).value_or("");
}

double percentile_99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

TEST(RatchetFloodRuntime, UndecryptablePacketsThroughTheHubLeaveCommandsAndMessagesOnTime) {
  base::log::ScopedLevel level(corvanta::runtime::kRuntimeLogTarget, base::log::Level::debug);
  base::log::Capture logs;
  // The flood and the scan budget are paced by time: a budget refilled on a clock running ahead
  // of real time would let the flood buy more scans than the runtime's cores can make.
  corvanta::harness::LoopbackHub hub(corvanta::harness::LoopbackHubOptions{.real_time = true});
  CommandRuntime& a = hub.add("A");
  CommandRuntime& b = hub.add("B");
  ASSERT_NO_FATAL_FAILURE(hub.start({&a, &b}, 60s));
  // B has run for weeks: its ring is full.
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    auto& manager = *b.fx->state().lxmf.value;
    for (size_t i = 0; i < rns::identity::kMaxRatchets; ++i) {
      rns::identity::rotate_ratchet(manager.ratchet_ring, *b.fx->state().clock);
    }
  }
  // The flooding peer connects to the hub and learns its transport id from B's announce, which
  // also gives A B's key and newest ratchet.
  corvanta::harness::TrafficSource peer;
  ASSERT_TRUE(peer.connect(hub.port, 30s));
  ASSERT_NO_FATAL_FAILURE(hub.hear(a, b, 60s));
  // A may know B from its first announce, before the rotation: a message to that ratchet needs
  // B's whole ring, which the flood's budget may not leave. A real sender uses the newest one.
  std::optional<rns::crypto::Key32> newest;
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    newest = rns::identity::ratchet_public_key(b.fx->state().lxmf.value->ratchet_ring);
  }
  ASSERT_TRUE(newest.has_value());
  ASSERT_TRUE(hub.run_until([&] {
    std::lock_guard lock(a.fx->state().lxmf.mutex);
    const auto& received = a.fx->state().lxmf.value->received_ratchets;
    const auto known = received.find(b.delivery_hex());
    return known != received.end() && known->second.ratchet == *newest;
  }, 60s));
  std::optional<base::Hash16> transport_id;
  ASSERT_TRUE(hub.run_until([&] { return (transport_id = peer.wait_for_announce(b.delivery, 0ms)).has_value(); }, 60s));

  // How long a message takes without a flood.
  const auto shown_at_b = [&](size_t count) { return b.fx->emitter().count("lxmf_message") >= count; };
  auto start = Clock::now();
  ASSERT_FALSE(send(a, b, "before the flood").empty());
  ASSERT_TRUE(hub.run_until([&] { return shown_at_b(1); }, 60s));
  const auto normal = Clock::now() - start;

  // Fifty undecryptable packets a second for six seconds, and an interface command that takes
  // B's manager lock again and again meanwhile.
  std::atomic<bool> flooding{true};
  std::mutex flood_mutex;
  std::condition_variable flood_ended;
  std::thread flood([&] {
    peer.send(*transport_id, b.delivery, 300, 50.0, 400);
    {
      std::lock_guard lock(flood_mutex);
      flooding = false;
    }
    flood_ended.notify_all();
  });
  std::vector<double> waits_ms;
  // A hundred commands a second, far more than a page asks: a loop without pause would take a
  // core of its own and starve the very decryption it measures.
  std::thread commands([&] {
    const rt::PropagationSettings settings{};
    std::unique_lock lock(flood_mutex);
    while (flooding.load()) {
      lock.unlock();
      const auto asked = Clock::now();
      (void)rt::build_propagation_status_payload(b.fx->state(), settings);
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      lock.lock();
      flood_ended.wait_for(lock, 10ms, [&] { return !flooding.load(); });
    }
  });
  const auto flood_handled = [&] {
    return logs.count("inbound LXMF decrypt failed — dropping") +
           logs.count("ratchet scan budget of the interface spent: packet dropped");
  };
  // A real message once the flood has reached B.
  const bool flood_reached_b = hub.run_until([&] { return flood_handled() >= 10; }, 120s);
  start = Clock::now();
  ASSERT_FALSE(send(a, b, "through the flood").empty());
  const bool shown = hub.run_until([&] { return shown_at_b(2); }, 120s);
  const auto during = Clock::now() - start;
  (void)hub.run_until([&] { return !flooding.load(); }, 120s);
  flood.join();
  commands.join();

  EXPECT_TRUE(flood_reached_b);
  EXPECT_TRUE(shown);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Slack for two loaded cores: a flood that held the message up would take the whole flood.
  EXPECT_LT(during, 2 * normal + 3s) << "normal " << ms(normal) << " ms, during the flood " << ms(during) << " ms";
  // Two loaded cores run this loop a few dozen times in the flood's six seconds; one held up for
  // seconds gets only a handful, and its waits fail the 99th percentile below too.
  EXPECT_GT(waits_ms.size(), 20u) << "commands were held up";
  ASSERT_FALSE(waits_ms.empty());
  const double p99 = percentile_99(waits_ms);
  RecordProperty("command_p99_ms", std::to_string(p99));
  RecordProperty("message_normal_ms", std::to_string(ms(normal)));
  RecordProperty("message_during_flood_ms", std::to_string(ms(during)));
  EXPECT_LT(p99, 50.0) << waits_ms.size() << " commands";
}

}  // namespace
}  // namespace ratchet_flood_runtime_test
