// The peripheral role against a fake BlueZ on a private bus: a dbus-daemon of the test's own,
// with tests/fakes/bluez/fake_bluez.py serving org.bluez on it and playing remote centrals.

#include "rns-interface/ble/peer/peripheral.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/server_callbacks.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPeripheralTestCentral1 = "0A:1B:2C:3D:4E:5F";
constexpr const char* kPeripheralTestCentral2 = "0A:1B:2C:3D:4E:60";

// A subscriber that only counts, for the notifier registry's size.
class PeripheralTestNotifier final : public BleNotifier {
 public:
  // Accepts each frame and drops it, and stopped() stays false, so this subscriber gives the
  // registry no reason to retire it.
  asio::awaitable<ClientResult<void>> notify(base::ByteVec) override { co_return ClientResult<void>{}; }
  bool stopped() const override { return false; }
};

// Ties a MeshContext to the fake daemon over a real bus, while the mesh's timers are moved by
// hand. The members are declared in order of need: the directory before the fake that uses it,
// `io` and `timers` before the mesh, which is therefore destroyed ahead of them.
class MeshPeripheralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.emplace(FAKE_BLUEZ_PATH, "[]", dir.path());
    // A failure here skips the test body but not TearDown, which is why TearDown tests `mesh`
    // first.
    ASSERT_TRUE(fake->ready());
    mesh.emplace(bluez::system_bus_gatt_server_factory(fake->address()), timers);
    auto [tx, rx] = base::channel<BlePeerEvent>(kBlePeerEventCapacity);
    mesh->install_event_sender(std::move(tx));
    events.emplace(std::move(rx));
  }
  void TearDown() override {
    if (mesh) {
      // Also runs after a test that has already stopped the interface, so stopping twice must
      // work. The following run_ready lets handlers that are still queued finish while the mesh
      // exists.
      base::async_test::run_to_end(io, stop_ble_peer_interface(*mesh));
      base::async_test::run_ready(io);
    }
  }

  ClientResult<void> start() { return base::async_test::run_to_end(io, start_linux_ble_peripheral(*mesh), 60s); }
  void control(const std::string& method, const std::string& args) {
    ASSERT_TRUE(fake->control(method, args)) << method << " " << args;
  }
  std::string query(const std::string& method, const std::string& args = "") { return fake->query(method, args); }
  nlohmann::json applications() { return nlohmann::json::parse(query("Applications")); }
  nlohmann::json advertisements() { return nlohmann::json::parse(query("Advertisements")); }
  std::vector<std::string> notified(const char* central, const Uuid& uuid) {
    return nlohmann::json::parse(query("Notified", fmt_args(central, uuid_text(uuid)))).get<std::vector<std::string>>();
  }
  // Wraps both values in single quotes with a space between, so a and b become 'a' 'b'. The values
  // themselves must not contain a single quote.
  static std::string fmt_args(const std::string& a, const std::string& b) { return "'" + a + "' '" + b + "'"; }
  // Runs the io_context until `done` holds, checking the fake between slices.
  template <typename Done>
  bool until(Done done) {
    // Wall-clock time, because the fake is a separate process and the manual timers do not advance
    // by themselves.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // The predicate stays false, so this runs the io_context for a whole 20 ms slice. `done` is
      // called between slices, where it may query the fake.
      base::async_test::run_until(io, [] { return false; }, 20ms);
    }
    return true;
  }
  // Empties the event channel, so each call reports what came since the last one; events of other
  // kinds are dropped.
  std::vector<std::string> unavailable_reasons() {
    std::vector<std::string> out;
    while (auto e = events->try_recv())
      if (auto* u = std::get_if<peer_event::PeripheralUnavailable>(&*e)) out.push_back(u->reason);
    return out;
  }

  base::TempDir dir{"mesh_peripheral"};
  std::optional<testing::FakeBluez> fake;
  asio::io_context io;
  base::ManualTimers timers;
  std::optional<MeshContext> mesh;
  std::optional<base::Receiver<BlePeerEvent>> events;
};

TEST(MeshAdapterChoice, PrefersHci0ThenTheFirstByName) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  };
  // The second case lists the later name first, so it fails if the choice just takes the front;
  // the third covers an empty list.
  const Case cases[] = {{{"hci1", "hci0"}, "hci0"}, {{"hci2", "hci1"}, "hci1"}, {{}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(choose_mesh_adapter(c.names), c.chosen);
}

TEST_F(MeshPeripheralTest, RegistersBothFamiliesAndAdvertisesFamilyAOnly) {
  // Neither adapter is "hci0" and they are given out of order, so finding "hci1" in both the
  // application and the advertisement shows that the chosen name reaches both calls.
  control("SetAdapters", "\"['hci2', 'hci1']\"");
  ASSERT_TRUE(start()) << "start failed";
  EXPECT_TRUE(mesh->registered());
  const auto apps = applications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["adapter"], "hci1");
  // The UUIDs are spelled out instead of taken from the constants, so a changed constant fails the
  // test.
  const auto expected_services = nlohmann::json::parse(R"([
    {"uuid": "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d", "primary": true, "characteristics": [
      {"uuid": "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5e", "flags": ["write", "write-without-response"]},
      {"uuid": "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5f", "flags": ["notify"]}]},
    {"uuid": "37145b00-442d-4a94-917f-8f42c5da28e3", "primary": true, "characteristics": [
      {"uuid": "37145b00-442d-4a94-917f-8f42c5da28e5", "flags": ["write", "write-without-response"]},
      {"uuid": "37145b00-442d-4a94-917f-8f42c5da28e4", "flags": ["notify"]}]}])");
  EXPECT_EQ(apps[0]["services"], expected_services);
  const auto adverts = advertisements();
  ASSERT_EQ(adverts.size(), 1u);
  const auto expected_advert = nlohmann::json::parse(R"({"Adapter": "hci1", "Type": "peripheral",
    "ServiceUUIDs": ["a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d"], "Discoverable": true})");
  EXPECT_EQ(adverts[0], expected_advert);
  EXPECT_TRUE(unavailable_reasons().empty());
}

TEST_F(MeshPeripheralTest, RefusalsLeaveCentralOnlyWithOneEventEach) {
  struct Case {
    const char* name;
    const char* refused;  // the failing call, or none for no adapter
    std::string error_prefix;
    bool event;
  };
  const Case cases[] = {
      {"no adapter", nullptr, "list adapters: no Bluetooth adapter", false},
      {"application refused", "RegisterApplication",
       "Linux BLE peripheral unavailable: register GATT application: org.bluez.Error.Failed: failed on demand. BlueZ "
       "likely needs `Experimental = true` in /etc/bluetooth/main.conf, then `sudo systemctl restart bluetooth`. Mesh "
       "continues central-only.",
       true},
      {"advertisement refused", "RegisterAdvertisement",
       "Linux BLE advertising rejected: org.bluez.Error.Failed: failed on demand. Check `journalctl -u bluetooth` for "
       "the kernel mgmt status — `Invalid Parameters` typically means the adv data overflowed 31 bytes; other "
       "statuses point to BlueZ/controller config. Mesh continues central-only.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused)
      control("Fail", fmt_args(c.refused, "org.bluez.Error.Failed"));
    else
      control("SetAdapters", "\"@as []\"");
    // The channel an earlier start left is replaced even when this one fails.
    mesh->rx_slots().install();
    // Keeps a sender of the channel that is in place before the start; it later tells whether that
    // channel was replaced.
    auto older = mesh->rx_slots().sender();
    auto result = start();
    ASSERT_FALSE(result);
    // Compared as a whole, so the table must hold the complete error text and not just its
    // beginning.
    EXPECT_EQ(result.error(), c.error_prefix);
    EXPECT_FALSE(mesh->registered());
    EXPECT_FALSE(mesh->executor()) << "nothing of the failed start outlives it";
    const auto reasons = unavailable_reasons();
    EXPECT_EQ(reasons, c.event ? std::vector<std::string>{c.error_prefix} : std::vector<std::string>{});
    // The older channel is closed and the slots hold an untaken receiver, which together show that
    // the failed start installed a new channel.
    EXPECT_TRUE(older->try_send(LinuxRxFrame{}).error().is_closed());
    EXPECT_TRUE(mesh->rx_slots().take_receiver());
    // A withdrawal reaches the fake some time after the start has returned, hence the wait.
    EXPECT_TRUE(until([&] { return applications().empty(); }));  // M2 withdrew the application again
    EXPECT_TRUE(advertisements().empty());
    // Undoes this case's setting, so that the next one meets only its own refusal.
    if (c.refused)
      control("Fail", fmt_args(c.refused, ""));
    else
      control("SetAdapters", "\"['hci0']\"");
  }
}

TEST_F(MeshPeripheralTest, TwoStartsLeaveOneRegistrationAndStopWithdrawsIt) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(start());
  // The second start replaces the first one's handles, and the fake may list both for a while
  // until the old ones are withdrawn.
  EXPECT_TRUE(until([&] { return applications().size() == 1 && advertisements().size() == 1; }));

  // Centrals subscribe to both TX characteristics; a third subscriber is parked directly.
  control("CentralSubscribe", fmt_args(kPeripheralTestCentral1, uuid_text(kMeshTxA)));
  control("CentralSubscribe", fmt_args(kPeripheralTestCentral2, uuid_text(kMeshTxB)));
  // Uses a UUID outside both families, so it takes neither central's place and the count comes to
  // three.
  on_tx_subscribe(*mesh, *parse_uuid("00000000-0000-4000-8000-000000000001"),
                  std::make_shared<PeripheralTestNotifier>());
  // Checked without waiting: the test relies on a subscription having reached the mesh by the time
  // control() returns.
  ASSERT_EQ(mesh->notifiers().subscribers(), 3u);

  base::log::Capture lines;
  base::async_test::run_to_end(io, stop_ble_peer_interface(*mesh));
  EXPECT_EQ(lines.count("Linux BLE Peripheral: GATT app + advertising deregistered"), 1u);
  bool reported = false;
  for (const auto& r : lines.records())
    if (r.message == "Linux BLE Peripheral: GATT app + advertising deregistered")
      reported = r.text.find("dropped_handles=true cleared_notifiers=3") != std::string::npos;
  EXPECT_TRUE(reported);
  EXPECT_TRUE(until([&] { return applications().empty() && advertisements().empty(); }));
}

TEST_F(MeshPeripheralTest, CentralsWriteFramesAndReceiveEveryNotification) {
  ASSERT_TRUE(start());
  auto frames = mesh->rx_slots().take_receiver();
  ASSERT_TRUE(frames);
  // One call writes two frames in a row, [1, 2, 3] and [4], and the next writes one to family B,
  // so three frames are expected, with the first central's pair in front.
  control("CentralWrite", fmt_args(kPeripheralTestCentral1, uuid_text(kMeshRxA)) + " '[[1, 2, 3], [4]]'");
  control("CentralWrite", fmt_args(kPeripheralTestCentral2, uuid_text(kMeshRxB)) + " '[[5]]'");
  std::vector<LinuxRxFrame> got;
  ASSERT_TRUE(until([&] {
    while (auto f = frames->try_recv()) got.push_back(std::move(*f));
    return got.size() == 3;
  }));
  EXPECT_EQ(got[0].peer, kPeripheralTestCentral1);
  EXPECT_EQ(got[0].bytes, (base::ByteVec{1, 2, 3}));
  EXPECT_EQ(got[1].bytes, base::ByteVec{4});
  EXPECT_EQ(got[2].peer, kPeripheralTestCentral2);

  // Two packets' frames handed over back to back all reach the subscribed central, in order.
  control("CentralSubscribe", fmt_args(kPeripheralTestCentral1, uuid_text(kMeshTxA)));
  ASSERT_EQ(mesh->notifiers().subscribers(), 1u);
  const std::vector<std::string> sent{"0102", "0304", "05"};
  for (const auto& hex : sent) notify_tx_subscriber(*mesh, kMeshTxA, *base::from_hex(hex));
  // Waits for the number of frames and compares the content afterwards, so that a wrong order
  // shows up as a difference and not as a timeout.
  EXPECT_TRUE(until([&] { return notified(kPeripheralTestCentral1, kMeshTxA).size() == sent.size(); }));
  EXPECT_EQ(notified(kPeripheralTestCentral1, kMeshTxA), sent);

  // A second central displaces the first; one that stops its notifications is retired.
  control("CentralSubscribe", fmt_args(kPeripheralTestCentral2, uuid_text(kMeshTxA)));
  // Sent with both centrals having subscribed: the newer one gets it, and the first one's count
  // stays at three.
  notify_tx_subscriber(*mesh, kMeshTxA, base::ByteVec{6});
  EXPECT_TRUE(until([&] { return notified(kPeripheralTestCentral2, kMeshTxA).size() == 1; }));
  EXPECT_EQ(notified(kPeripheralTestCentral1, kMeshTxA).size(), sent.size());
  control("CentralUnsubscribe", fmt_args(kPeripheralTestCentral2, uuid_text(kMeshTxA)));
  // One more frame follows the unsubscription before the registry is expected to be empty; the
  // test does not claim that it is empty earlier.
  notify_tx_subscriber(*mesh, kMeshTxA, base::ByteVec{7});
  EXPECT_TRUE(until([&] { return mesh->notifiers().subscribers() == 0; }));
}

TEST_F(MeshPeripheralTest, FloodsOfWritesAndFlappingSubscriptionsStayBounded) {
  ASSERT_TRUE(start());
  // The receiver is held but not read during the flood, so the channel fills up and the overflow
  // can be counted.
  auto frames = mesh->rx_slots().take_receiver();
  ASSERT_TRUE(frames);
  std::string centrals = "\"[";
  // Builds a quoted list of 20 addresses whose last bytes run from 00 to 13 in hexadecimal; every
  // entry but the first is preceded by a comma.
  for (int i = 0; i < 20; ++i) centrals += (i ? ", '" : "'") + fmt::format("0A:1B:2C:3D:4E:{:02X}", i) + "'";
  centrals += "]\"";
  // Must exceed kInboundFrameCapacity: the expected number of warnings is an unsigned difference
  // and would wrap round otherwise.
  constexpr size_t kWrites = 400;
  base::log::Capture lines;
  // Every write is answered (the fake fails the call otherwise), queued or dropped with a warning.
  control("CentralFlood", centrals + " '" + uuid_text(kMeshRxA) + "' " + std::to_string(kWrites) + " 7");
  EXPECT_EQ(lines.count("Linux BLE RX: inbound channel full, dropping frame"), kWrites - kInboundFrameCapacity);
  size_t queued = 0;
  while (frames->try_recv()) ++queued;
  EXPECT_EQ(queued, kInboundFrameCapacity);

  // Centrals subscribe and unsubscribe in turn while frames are notified.
  for (int i = 0; i < 6; ++i) {
    const std::string central = fmt::format("0A:1B:2C:3D:4E:{:02X}", i);
    control("CentralSubscribe", fmt_args(central, uuid_text(kMeshTxB)));
    // The frame carries its round number, so one that reached the wrong central could be told from
    // the final 0x42.
    notify_tx_subscriber(*mesh, kMeshTxB, base::ByteVec{uint8_t(i)});
    // Centrals 0, 2 and 4 leave again, while 1, 3 and 5 stay subscribed and are displaced by the
    // next one.
    if (i % 2 == 0) control("CentralUnsubscribe", fmt_args(central, uuid_text(kMeshTxB)));
    // Gives delivery just 5 ms without checking it, so rounds may overlap with notifications still
    // under way.
    base::async_test::run_until(io, [] { return false; }, 5ms);
  }
  control("CentralSubscribe", fmt_args(kPeripheralTestCentral1, uuid_text(kMeshTxB)));
  notify_tx_subscriber(*mesh, kMeshTxB, base::ByteVec{0x42});
  // The list must equal exactly one "42": a frame left over from the earlier rounds would make it
  // differ for good and the wait run out.
  EXPECT_TRUE(until([&] { return notified(kPeripheralTestCentral1, kMeshTxB) == std::vector<std::string>{"42"}; }));
}

}  // namespace
}  // namespace rns::iface::ble::peer
