#include "corvanta-runtime/inbound/packets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/ratchet.hpp"
#include "rns-transport/events.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::packets_test {
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;
using rns::crypto::Key32;

constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kDecryptFailed = "inbound LXMF decrypt failed — dropping";
constexpr std::string_view kBudgetSpent = "ratchet scan budget of the interface spent: packet dropped";
constexpr uint64_t kFloodInterface = 7;
constexpr uint64_t kOtherInterface = 8;

struct Peer {
  rns::identity::Identity identity = rns::identity::identity_generate();
  base::Hash16 delivery = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  std::string hex() const { return base::to_hex(delivery); }
};

// B with a full ring of 512 ratchets and A known to it, on a real database; packets come as a
// peer sends them to B's delivery destination.
class RatchetScanTest : public ::testing::Test {
 protected:
  RatchetScanTest() {
    fx_.activate_identity(kIdentity, b_.hex());
    const auto& clock = fx_.state().clock;
    auto manager = new_lxmf_manager(rns::identity::clone_identity(b_.identity), fx_.data_dir() / ".corvanta",
                                    lxmf::new_lxmf_router(lxmf::RouterConfig{}, *clock), clock);
    manager.identity_hash_hex = kIdentity;
    manager.lxmf_hash_hex = b_.hex();
    for (size_t i = 0; i < rns::identity::kMaxRatchets; ++i) rns::identity::rotate_ratchet(manager.ratchet_ring, *clock);
    newest_ratchet_ = *rns::identity::ratchet_public_key(manager.ratchet_ring);
    (void)rns::identity::ratchet_keys(manager.ratchet_ring);  // as the identity's start-up does
    remember_identity(manager, a_.hex(), a_.identity.public_key(), std::nullopt);
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value = std::move(manager);
  }
  ~RatchetScanTest() override {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }

  // A signed message from A, encrypted to B's newest ratchet, or to B's identity key when the
  // sender has not heard the ratchet.
  base::ByteVec from_a(const std::string& content, bool to_ratchet) {
    auto message = lxmf::new_lxmf_message(b_.delivery, a_.delivery, "", content, lxmf::DeliveryMethod::Opportunistic);
    EXPECT_TRUE(lxmf::sign_lxmf_message(message, *a_.identity.signing_key()));
    const auto recipient = rns::identity::identity_from_verified_public_key(b_.identity.public_key());
    auto packet = lxmf::build_opportunistic_packet(message, recipient,
                                                   to_ratchet ? std::optional<Key32>(newest_ratchet_) : std::nullopt);
    EXPECT_TRUE(packet.has_value());
    return packet ? packet->raw : base::ByteVec();
  }
  // Looks like a message to B: an ephemeral key and a token no key of B opens.
  base::ByteVec undecryptable() const {
    base::ByteVec raw = rns::wire::pack_packet_header({.destination_type = rns::wire::DestinationType::SINGLE,
                                                       .packet_type = rns::wire::PacketType::DATA,
                                                       .dest_hash = b_.delivery});
    base::append(raw, rns::crypto::random_bytes(32 + 16 + 256 + 32));
    return raw;
  }
  // One packet through the delivery loop's handling, to its end; the manual time stands still.
  void receive(base::ByteVec raw, uint64_t interface_id) {
    fx_.run(handle_delivery_event(fx_.state_ptr(), rt::InboundPacket{base::Bytes(std::move(raw)), interface_id}),
            60s);
  }
  size_t shown() { return fx_.emitter().count("lxmf_message"); }

  harness::RuntimeFixture fx_;
  Peer a_;
  Peer b_;
  Key32 newest_ratchet_{};
};

TEST_F(RatchetScanTest, AFloodSpendsItsInterfacesBudgetWhileMessagesToTheNewestRatchetStillOpen) {
  base::log::ScopedLevel level(kRuntimeLogTarget, base::log::Level::debug);
  base::log::Capture logs;
  // Fifty packets no key opens in one second: four full scans, then only what refills.
  for (int i = 0; i < 50; ++i) {
    receive(undecryptable(), kFloodInterface);
    if (i == 25) {
      receive(from_a("to the newest ratchet, mid-flood", true), kFloodInterface);
      EXPECT_EQ(shown(), 1u) << "the first key is never refused";
      receive(from_a("to the identity key on the flooded interface", false), kFloodInterface);
      EXPECT_EQ(shown(), 1u) << "every ring key first: beyond the budget";
      receive(from_a("to the identity key on another interface", false), kOtherInterface);
      EXPECT_EQ(shown(), 2u) << "another interface has its own budget";
    }
    fx_.advance(20ms);
  }
  EXPECT_EQ(logs.count(kDecryptFailed), 4u);
  EXPECT_EQ(logs.count(kBudgetSpent), 47u);

  // Quiet for two seconds: the interface may run a full scan again.
  fx_.advance(2s);
  receive(from_a("to the identity key after the flood", false), kFloodInterface);
  EXPECT_EQ(shown(), 3u);
}

// The sorted latencies' 99th percentile.
double percentile_99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

TEST_F(RatchetScanTest, AFloodLeavesTheManagerLockToCommandsAndARealMessageArrivesInItsSlot) {
  base::log::ScopedLevel level(kRuntimeLogTarget, base::log::Level::debug);
  base::log::Capture logs;
  auto [events_tx, events_rx] = base::channel<rt::DestinationEvent>(256);
  base::ShutdownSignal shutdown;
  base::TaskHandle loop = base::spawn(fx_.context().get_executor(),
                                      run_inbound_packet_loop(fx_.state_ptr(), std::move(events_rx), shutdown),
                                      "inbound packets");

  // An interface command that takes the manager lock, called again and again beside the flood.
  std::atomic<bool> stop{false};
  std::vector<double> waits_ms;
  std::thread commands([&] {
    const PropagationSettings settings{};
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      (void)build_propagation_status_payload(fx_.state(), settings);
      waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::yield();
    }
  });

  // Two seconds of fifty packets a second, each handled before the next one comes; a real
  // message comes in the middle and must be shown within its own 20 ms.
  size_t flood = 0;
  const auto handled = [&] { return logs.count(kDecryptFailed) + logs.count(kBudgetSpent); };
  for (int i = 0; i < 100; ++i) {
    if (i == 50) {
      ASSERT_TRUE(events_tx.try_send(rt::InboundPacket{base::Bytes(from_a("through the flood", true)), kFloodInterface}));
      EXPECT_TRUE(fx_.run_until([&] { return shown() == 1; }, 30s));
    }
    ASSERT_TRUE(events_tx.try_send(rt::InboundPacket{base::Bytes(undecryptable()), kFloodInterface}));
    ++flood;
    ASSERT_TRUE(fx_.run_until([&] { return handled() == flood; }, 60s)) << i;
    fx_.advance(20ms);
  }
  stop = true;
  commands.join();
  shutdown.trigger();
  fx_.run_until([&] { return loop.is_finished(); }, 10s);

  ASSERT_GT(waits_ms.size(), 100u);
  const double p99 = percentile_99(waits_ms);
  RecordProperty("command_p99_ms", std::to_string(p99));
  RecordProperty("command_max_ms", std::to_string(*std::max_element(waits_ms.begin(), waits_ms.end())));
  EXPECT_LT(p99, 50.0) << waits_ms.size() << " commands";
  EXPECT_EQ(shown(), 1u);
}

}  // namespace
}  // namespace corvanta::runtime::packets_test
