#include "rns-interface/ble/peer/state.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/timers.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;

// A central-side link whose disconnect answers as told.
class StopTestPeripheral final : public BlePeripheral {
 public:
  StopTestPeripheral(std::vector<std::string>* calls, std::string name, bool fails)
      : calls_(calls), name_(std::move(name)), fails_(fails) {}
  std::string object_path() const override { return name_; }
  BleAddress address() const override { return {}; }
  asio::awaitable<ClientResult<std::optional<BlePeripheralProperties>>> properties() override {
    co_return std::nullopt;
  }
  asio::awaitable<ClientResult<void>> connect() override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<bool>> is_connected() override { co_return true; }
  asio::awaitable<ClientResult<void>> disconnect() override {
    calls_->push_back("disconnect " + name_);
    if (fails_) co_return std::unexpected(std::string("not connected"));
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<void>> discover_services() override { co_return ClientResult<void>{}; }
  std::vector<BleCharacteristic> characteristics() override { return {}; }
  asio::awaitable<ClientResult<void>> subscribe(const BleCharacteristic&) override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<void>> write_command(const BleCharacteristic&, base::ByteSpan) override {
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<base::Receiver<BleNotification>>> notifications() override {
    co_return std::unexpected(std::string("no stream"));
  }

 private:
  std::vector<std::string>* calls_;
  std::string name_;
  bool fails_;
};

class MeshStateTest : public ::testing::Test {
 protected:
  MeshStateTest() : mesh(GattServerFactory{}, timers) {}
  void stop() { base::async_test::run_to_end(io, stop_ble_peer_interface(mesh)); }
  std::vector<BlePeerEvent> drain(base::Receiver<BlePeerEvent>& rx) {
    std::vector<BlePeerEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> texts(const char* message) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.message == message) out.push_back(r.text);
    return out;
  }

  base::log::Capture capture;
  asio::io_context io;
  base::ManualTimers timers;
  MeshContext mesh;
};

TEST_F(MeshStateTest, StopSequence) {
  struct Case {
    const char* name;
    bool with_channel;
    std::vector<std::pair<std::string, bool>> links;  // address, its disconnect fails
  };
  const Case cases[] = {
      {"never started, no channel", false, {}},
      {"channel installed", true, {}},
      {"two central links, the first failing", true, {{"AA:00:00:00:00:01", true}, {"AA:00:00:00:00:02", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshContext fresh(GattServerFactory{}, timers);
    std::vector<std::string> calls;
    for (const auto& [address, fails] : c.links)
      fresh.add_connected_peripheral(address, std::make_shared<StopTestPeripheral>(&calls, address, fails));
    auto [tx, rx] = base::channel<BlePeerEvent>(kBlePeerEventCapacity);
    if (c.with_channel) fresh.install_event_sender(std::move(tx));
    SharedFlag online = new_flag(true);
    fresh.set_online_flag(online);
    fresh.set_running(true);
    const uint64_t before = fresh.generation();
    base::log::Capture lines;
    base::async_test::run_to_end(io, stop_ble_peer_interface(fresh));

    EXPECT_EQ(fresh.generation(), before + 1);
    EXPECT_FALSE(fresh.running());
    EXPECT_FALSE(online->load());
    std::vector<std::string> expected_calls;
    for (const auto& [address, fails] : c.links) expected_calls.push_back("disconnect " + address);
    EXPECT_EQ(calls, expected_calls);
    EXPECT_TRUE(fresh.take_connected_peripherals().empty());
    std::vector<std::string> messages;
    for (const auto& r : lines.records()) messages.push_back(r.text);
    const std::vector<std::string> expected_lines{
        "stop_ble_peer_interface: signalling shutdown + stopping peripheral",
        "Linux BLE Peripheral: GATT app + advertising deregistered step=linux_peripheral.stop dropped_handles=false "
        "cleared_notifiers=0",
        "stop_ble_peer_interface: peripheral stopped",
        "stop_ble_peer_interface: done generation=" + std::to_string(before + 1)};
    EXPECT_EQ(messages, expected_lines);
    auto events = drain(rx);
    if (c.with_channel) {
      ASSERT_EQ(events.size(), 1u);  // "off" with count 0 is the last event, and the channel ends
      auto* status = std::get_if<peer_event::StatusChanged>(&events.back());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->status, 0);
      EXPECT_EQ(status->peer_count, 0u);
      EXPECT_TRUE(rx.try_recv().error().is_closed());
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(MeshStateTest, SecondStopAdvancesTheGenerationAgainAndEmitsNothing) {
  auto [tx, rx] = base::channel<BlePeerEvent>(kBlePeerEventCapacity);
  mesh.install_event_sender(std::move(tx));
  stop();
  stop();
  auto done = texts("stop_ble_peer_interface: done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], "stop_ble_peer_interface: done generation=1");
  EXPECT_EQ(done[1], "stop_ble_peer_interface: done generation=2");
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(texts("BLE peer event dispatch dropped — relay channel full or closed").size(), 0u);
}

TEST_F(MeshStateTest, EventsAreDroppedSilentlyWithoutChannelAndWithWarningWhenFull) {
  mesh.emit_ble_peer_event(peer_event::AnnounceWanted{"AA:00:00:00:00:01"});
  EXPECT_TRUE(capture.records().empty());
  auto [tx, rx] = base::channel<BlePeerEvent>(1);
  mesh.install_event_sender(std::move(tx));
  mesh.emit_ble_peer_event(peer_event::AnnounceWanted{"AA:00:00:00:00:01"});
  mesh.emit_ble_peer_event(peer_event::AnnounceWanted{"AA:00:00:00:00:02"});
  EXPECT_EQ(texts("BLE peer event dispatch dropped — relay channel full or closed"),
            std::vector<std::string>{
                "BLE peer event dispatch dropped — relay channel full or closed error=\"no available capacity\""});
}

TEST_F(MeshStateTest, StopAbortsTrackedTasksWaitsForThemAndTrackingForgetsFinishedOnes) {
  mesh.set_executor(io.get_executor());
  auto finished = base::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; });
  base::async_test::run_ready(io);
  mesh.track_ble_peer_task(finished);
  bool ended = false;
  auto idle = base::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    struct Mark {
      bool* ended;
      ~Mark() { *ended = true; }
    } mark{&ended};
    co_await timers.sleep_for(1h);
  });
  base::async_test::run_ready(io);
  mesh.track_ble_peer_task(idle);
  EXPECT_EQ(mesh.tracked_tasks(), 1u);
  stop();
  // None is left waiting, say for a Bluetooth reply, once the stop has returned, and nothing
  // holds the executor they ran on.
  EXPECT_TRUE(ended);
  EXPECT_EQ(mesh.tracked_tasks(), 0u);
  EXPECT_FALSE(mesh.executor());
}

TEST(MeshPacketKey, IsSipHash13WithZeroKeys) {
  base::ByteVec counting(64);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
  EXPECT_EQ(ble_packet_key(base::ByteVec{1, 2, 3}), 0x60ec29c17db287a3u);
  EXPECT_EQ(ble_packet_key(counting), 0x75e05fd5bbc870c6u);
}

TEST_F(MeshStateTest, PerStartTablesSeedAndRecord) {
  MeshTables tables(timers);
  const base::MonoInstant t0 = timers.now();
  tables.reconnect["AA:00:00:00:00:01"] = ReconnectRecord{t0, 4};
  seed_ble_peer_address_map(tables, {"", "AA:00:00:00:00:01", "AA:00:00:00:00:02"}, t0 + 5s);
  ASSERT_EQ(tables.reconnect.size(), 2u);
  EXPECT_EQ(tables.reconnect["AA:00:00:00:00:01"].count, 4u);
  EXPECT_EQ(tables.reconnect["AA:00:00:00:00:02"].time, t0 + 5s);

  const base::ByteVec packet{1, 2, 3};
  tables.sources.record("central:P", packet);
  tables.sources.record("central:Q", base::ByteVec{1, 2, 4});
  EXPECT_EQ(tables.sources.size(), 2u);
  EXPECT_TRUE(tables.sources.is_echo("central:P", packet));
  EXPECT_FALSE(tables.sources.is_echo("central:Q", packet));
}

}  // namespace
}  // namespace rns::iface::ble::peer
