#include "corvanta-commands/commands/ble/relays.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/settings.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace relays_test {
namespace {

using namespace std::chrono_literals;
namespace ev = rns::iface::ble::peer::peer_event;
using rns::iface::ble::peer::BlePeerEvent;

constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210";

class BleRelaysTest : public ::testing::Test {
 protected:
  BleRelaysTest() {
    base::log::set_level(std::string(kBleLogTarget), base::log::Level::debug);
    auto [tx, rx] = base::channel<BlePeerEvent>(kCapacity);
    events_.emplace(std::move(tx));
    relay_.emplace(fx_.start(relay_ble_peer_events(fx_.state_ptr(), std::move(rx))));
  }
  ~BleRelaysTest() override { base::log::set_level(std::string(kBleLogTarget), base::log::Level::info); }

  // Sends the events and waits until the relay has emitted `want` more of `event`.
  void feed(std::vector<BlePeerEvent> list, const char* event, size_t want) {
    const size_t before = fx_.emitter().count(event);
    for (auto& e : list) {
      while (!events_->try_send(e)) fx_.run_ready();
    }
    ASSERT_TRUE(fx_.run_until([&] { return fx_.emitter().count(event) >= before + want; }));
  }
  nlohmann::json last(const char* event) { return fx_.emitter().named(event).back().payload; }
  std::map<std::string, std::string> published() {
    std::lock_guard lock(fx_.state().ble_peers.mutex);
    return fx_.state().ble_peers.value;
  }
  std::vector<BleRecentDisconnect> records() {
    return decode_recent_disconnects(db::get_setting(fx_.db(), "ble_recent_disconnects_v2").value_or(""));
  }
  static nlohmann::json status(uint64_t count, const char* state) { return {{"peer_count", count}, {"state", state}}; }

  static constexpr size_t kCapacity = 1024;
  harness::RuntimeFixture fx_;
  std::optional<base::Sender<BlePeerEvent>> events_;
  std::optional<base::async_test::Pending<void>> relay_;
};

TEST_F(BleRelaysTest, PeerCountCountsEachIdentityOnce) {
  feed({ev::Connected{"AA:00:00:00:00:01", "", 0}}, "ble_peer_connected", 1);
  EXPECT_EQ(last("ble_peer_status_changed"), status(1, "on"));
  EXPECT_EQ(last("ble_peer_connected"),
            (nlohmann::json{{"address", "AA:00:00:00:00:01"}, {"identity_hash", ""}, {"protocol", "Corvanta"}}));
  // A name only announced is passed on as unconfirmed: the peer stays anonymous here.
  const size_t changes = fx_.emitter().count("ble_peer_status_changed");
  feed({ev::IdentityResolved{"AA:00:00:00:00:01", kIdentity}}, "ble_peer_identity_resolved", 1);
  EXPECT_EQ(last("ble_peer_identity_resolved"),
            (nlohmann::json{{"address", "AA:00:00:00:00:01"}, {"confirmed", false}, {"identity_hash", kIdentity}}));
  EXPECT_EQ(fx_.emitter().count("ble_peer_status_changed"), changes);
  EXPECT_EQ(published(), (std::map<std::string, std::string>{{"AA:00:00:00:00:01", ""}}));
  feed({ev::IdentityResolved{"AA:00:00:00:00:01", kIdentity, true}}, "ble_peer_identity_resolved", 1);
  EXPECT_EQ(last("ble_peer_status_changed"), status(1, "on"));
  EXPECT_EQ(last("ble_peer_identity_resolved")["confirmed"], true);

  feed({ev::Connected{"AA:00:00:00:00:02", kIdentity, 1}}, "ble_peer_connected", 1);
  EXPECT_EQ(last("ble_peer_status_changed"), status(1, "on")) << "two addresses of one identity";
  EXPECT_EQ(last("ble_peer_connected")["protocol"], "Zoduziv");
  EXPECT_EQ(fx_.state().ble_peer_count.load(), 1u);
  EXPECT_EQ(published(),
            (std::map<std::string, std::string>{{"AA:00:00:00:00:01", kIdentity}, {"AA:00:00:00:00:02", kIdentity}}));

  feed({ev::Disconnected{"AA:00:00:00:00:01", "timeout"}, ev::Disconnected{"AA:00:00:00:00:02", "gone"}},
       "ble_peer_disconnected", 2);
  EXPECT_EQ(last("ble_peer_status_changed"), status(0, "starting"));
  EXPECT_EQ(last("ble_peer_disconnected"), (nlohmann::json{{"address", "AA:00:00:00:00:02"}, {"reason", "gone"}}));
  EXPECT_TRUE(published().empty());

  // The event's own state and count, whatever the table holds.
  feed({ev::StatusChanged{4, 7}}, "ble_peer_status_changed", 1);
  EXPECT_EQ(last("ble_peer_status_changed"), status(7, "bluetooth_off"));
  EXPECT_EQ(fx_.state().ble_peer_count.load(), 0u);

  feed({ev::Discovered{"AA:00:00:00:00:03", -70, 1}, ev::Rssi{"AA:00:00:00:00:03", -60},
        ev::PeripheralUnavailable{"no advertising"}},
       "ble_peer_peripheral_unavailable", 1);
  EXPECT_EQ(last("ble_peer_discovered"),
            (nlohmann::json{{"address", "AA:00:00:00:00:03"}, {"protocol", "Zoduziv"}, {"rssi", -70}}));
  EXPECT_EQ(last("ble_peer_rssi"), (nlohmann::json{{"address", "AA:00:00:00:00:03"}, {"rssi", -60}}));
}

TEST_F(BleRelaysTest, DisconnectsAreRecordedWithAValidIdentityOnly) {
  feed({ev::Connected{"AA:00:00:00:00:01", kIdentity, 0}, ev::Connected{"AA:00:00:00:00:02", std::string(32, '0'), 0},
        ev::Disconnected{"AA:00:00:00:00:01", ""}},
       "ble_peer_disconnected", 1);
  ASSERT_TRUE(fx_.run_until([&] { return records().size() == 1; }));
  feed({ev::Disconnected{"AA:00:00:00:00:02", ""}}, "ble_peer_disconnected", 1);
  ASSERT_TRUE(fx_.run_until([&] { return records().size() == 2; }));
  feed({ev::Disconnected{"AA:00:00:00:00:09", ""}, ev::Disconnected{"", ""}}, "ble_peer_disconnected", 2);
  ASSERT_TRUE(fx_.run_until([&] { return records().size() == 3; }));
  const auto list = records();
  EXPECT_EQ(list[0].address, "AA:00:00:00:00:09");
  EXPECT_EQ(list[0].identity_hash, "");
  EXPECT_EQ(list[1].identity_hash, "") << "all zeros is no identity";
  EXPECT_EQ(list[2].identity_hash, kIdentity);
}

TEST_F(BleRelaysTest, KickAnnounceOncePerPeerAndInterval) {
  {
    base::log::Capture logs;
    feed({ev::AnnounceWanted{"AA:00:00:00:00:01"}}, "ble_peer_status_changed", 0);
    ASSERT_TRUE(fx_.run_until(
        [&] { return logs.count("Bluetooth Peer kick-announce skipped (RNS or LXMF not initialized)") == 1; }));
  }
  fx_.advance(kKickAnnounceInterval);

  testing::FakeTransport transport(fx_.state());
  fx_.install_manager(kIdentity, kOther);
  const auto outbound = [&] {
    transport.serve([](const auto&) { return std::nullopt; });
    return std::count_if(transport.others.begin(), transport.others.end(),
                         [](const auto& c) { return std::holds_alternative<rns::transport::cmd::Outbound>(c); });
  };
  base::log::Capture logs;
  feed({ev::AnnounceWanted{"AA:00:00:00:00:01"}, ev::AnnounceWanted{"AA:00:00:00:00:01"},
        ev::AnnounceWanted{"AA:00:00:00:00:02"}},
       "ble_peer_status_changed", 0);
  ASSERT_TRUE(fx_.run_until([&] { return outbound() == 2; }));
  EXPECT_EQ(logs.count("Bluetooth Peer kick-announce skipped (announced to this peer recently)"), 1u);
  fx_.advance(kKickAnnounceInterval - 1s);
  feed({ev::AnnounceWanted{"AA:00:00:00:00:01"}}, "ble_peer_status_changed", 0);
  fx_.advance(1s);
  feed({ev::AnnounceWanted{"AA:00:00:00:00:01"}}, "ble_peer_status_changed", 0);
  ASSERT_TRUE(fx_.run_until([&] { return outbound() == 3; }));
  EXPECT_EQ(logs.count("Bluetooth Peer kick-announce skipped (announced to this peer recently)"), 2u);
  const auto& sent = std::get<rns::transport::cmd::Outbound>(transport.others.back());
  std::lock_guard lock(fx_.state().lxmf.mutex);
  EXPECT_EQ(sent.packet.destination_hash, fx_.state().lxmf.value->delivery_destination_hash);
}

TEST_F(BleRelaysTest, BurstLeavesTheRelayCurrentAndTheRelayEndsWithItsChannel) {
  // Fifty peers stay anonymous, fifty resolve to one identity.
  std::vector<BlePeerEvent> burst;
  for (int i = 0; i < 10'000; ++i) {
    const std::string address = "peer-" + std::to_string(i % 100);
    if (i % 2 == 0)
      burst.push_back(ev::Connected{address, "", 0});
    else
      burst.push_back(ev::IdentityResolved{address, kIdentity, true});
  }
  burst.push_back(ev::Connected{"last", std::string(1 << 20, 'x'), 0});
  feed(std::move(burst), "ble_peer_connected", 5001);
  EXPECT_EQ(last("ble_peer_status_changed"), status(52, "on"));
  EXPECT_EQ(published().size(), 101u);
  events_.reset();
  EXPECT_TRUE(fx_.run_until([&] { return relay_->ready(); }));
}

TEST_F(BleRelaysTest, RadioRelaysForwardUntilStopped) {
  rns::iface::ble::BluetoothContext bluetooth({}, fx_.timers());
  fx_.state().bluetooth.value = &bluetooth;
  base::ShutdownSignal stop;
  auto relay = fx_.start(relay_ble_diag(fx_.state_ptr(), stop));
  fx_.run_ready();
  bluetooth.emit_diag("scan started");
  ASSERT_TRUE(fx_.run_until([&] { return fx_.emitter().count("ble_diag") == 1; }));
  EXPECT_EQ(last("ble_diag"), (nlohmann::json{{"msg", "scan started"}}));
  stop.trigger();
  EXPECT_TRUE(fx_.run_until([&] { return relay.ready(); }));
  fx_.state().bluetooth.value = nullptr;
}

}  // namespace
}  // namespace relays_test
}  // namespace corvanta::commands
