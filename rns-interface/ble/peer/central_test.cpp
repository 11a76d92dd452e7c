#include "rns-interface/ble/peer/central.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/peer/peer_link.hpp"
#include "rns-interface/ble/peer/mesh_testing.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/ble/rnode/fake_ble_testing.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;

constexpr const char* kCentralTestAddress = "A1:B2:C3:D4:E5:F6";

// A mesh node in range: advertises `services`, serves both families' characteristics and
// takes writes on family A's RX.
std::shared_ptr<FakeDevice> central_test_device(uint8_t last, int16_t rssi, std::vector<Uuid> services = {kMeshServiceA}) {
  auto device = std::make_shared<FakeDevice>();
  device->address = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, last};
  device->path = "/org/bluez/hci0/dev_" + ble_address_text(device->address);
  device->properties = BlePeripheralProperties{.local_name = "mesh", .services = std::move(services), .rssi = rssi};
  device->rx_uuid = kMeshRxA;
  device->characteristics = {{.uuid = kMeshRxB, .service = kMeshServiceB, .properties = gatt_prop::kWriteWithoutResponse},
                             {.uuid = kMeshTxB, .service = kMeshServiceB, .properties = gatt_prop::kNotify},
                             {.uuid = kMeshTxA, .service = kMeshServiceA, .properties = gatt_prop::kNotify},
                             {.uuid = kMeshRxA, .service = kMeshServiceA, .properties = gatt_prop::kWriteWithoutResponse}};
  return device;
}

struct CentralFixture {
  testing::BleFixture ble;  // first: its io_context goes last
  MeshContext mesh{{}, ble.timers, ble.world.factory().open_manager};
  MeshTablesPtr tables = std::make_shared<MeshTables>(ble.timers);
  std::pair<base::Sender<transport::TransportCommand>, base::Receiver<transport::TransportCommand>> inbox =
      base::channel<transport::TransportCommand>(64);
  std::pair<base::Sender<BlePeerEvent>, base::Receiver<BlePeerEvent>> event_channel =
      base::channel<BlePeerEvent>(4096);
  std::vector<BlePeerEvent> events;
  base::ShutdownSignal stop;
  SharedFlag online = new_flag(false);
  base::log::Capture logs;
  base::log::ScopedLevel debug_lines{"rns_interface::ble_peer", base::log::Level::debug};
  std::optional<base::async_test::Pending<void>> central;

  void start() {
    mesh.set_running(true);
    const uint64_t generation = mesh.advance_generation();
    mesh.install_event_sender(event_channel.first);
    mesh.set_online_flag(online);
    BleMeshCentralContext context{.name = "Bluetooth Peer",
                                  .mesh = &mesh,
                                  .tables = tables,
                                  .stop = stop,
                                  .generation = generation,
                                  .io = ble.io.get_executor(),
                                  .interface_id = 5,
                                  .inbox = inbox.first,
                                  .rx_bytes = new_counter()};
    central = ble.start(ble_mesh_central_loop(std::move(context)));
  }
  ~CentralFixture() {
    mesh.set_running(false);
    mesh.advance_generation();
    stop.trigger();
    mesh.abort_ble_peer_tasks();
    if (central) ble.run_until([&] { return central->ready(); }, 1min);
  }

  // Runs until `done` holds, collecting events; false after `limit`.
  template <typename Done>
  bool run_until(Done done, base::MonoDuration limit = 10min) {
    return ble.run_until(
        [&] {
          while (auto e = event_channel.second.try_recv()) events.push_back(std::move(*e));
          return done();
        },
        limit);
  }
  void pass(base::MonoDuration d) {
    run_until([] { return false; }, d);
  }
  template <typename Kind>
  std::vector<Kind> of_kind() const {
    return testing::events_of_kind<Kind>(events);
  }
  size_t calls(std::string_view name) const { return std::ranges::count(ble.world.calls, name); }
  std::vector<std::string> lines(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message == message) out.push_back(r.text);
    return out;
  }
  size_t linked() const { return of_kind<peer_event::Connected>().size(); }
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(BleMeshCentralTest, WithoutAnAdapterItLogsOnceAndIdlesUntilTheStop) {
  struct Case {
    std::string manager_error;
    size_t adapters;
    const char* error;
  };
  for (const Case& c : {Case{"refused", 1, "BLE manager init: refused"}, Case{"", 0, "No BLE adapter found"}}) {
    CentralFixture f;
    f.ble.world.manager_error = c.manager_error;
    f.ble.world.adapter_count = c.adapters;
    f.ble.world.add(central_test_device(1, -50));
    f.start();
    f.pass(5min);
    const auto failed = f.lines("BLE mesh: failed to get adapter, Central role disabled");
    ASSERT_EQ(failed.size(), 1u) << c.error;
    EXPECT_TRUE(contains(failed[0], c.error)) << failed[0];
    EXPECT_EQ(f.calls("start_scan"), 0u);
    EXPECT_TRUE(f.events.empty());
    EXPECT_FALSE(f.central->ready());
    f.stop.trigger();
    EXPECT_TRUE(f.run_until([&] { return f.central->ready(); }, 1s));
  }
}

TEST(BleMeshCentralTest, ScanIntervalIsSlowOnlyWhenNothingIsLeftToGain) {
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    size_t scans_in_minute;  // 5 s: a cycle every 8 s; 30 s: every 33 s
    size_t transitions;
  };
  for (const Case& c : {Case{"nothing seen, no reconnects", {}, 2, 1},
                        Case{"a seeded address", {kCentralTestAddress}, 8, 0}}) {
    CentralFixture f;
    seed_ble_peer_address_map(*f.tables, c.seeds, f.ble.timers.now());
    f.start();
    f.pass(59s);
    EXPECT_EQ(f.calls("start_scan"), c.scans_in_minute) << c.name;
    f.pass(3min);
    const auto transitions = f.lines("scan interval transition");
    ASSERT_EQ(transitions.size(), c.transitions) << c.name;
    if (c.transitions) {
      EXPECT_TRUE(contains(transitions[0], "prev_ms=5000 next_ms=30000")) << transitions[0];
    }
  }
  // The seed grows old at 600 s: the interval slows once.
  CentralFixture f;
  seed_ble_peer_address_map(*f.tables, {kCentralTestAddress}, f.ble.timers.now());
  f.start();
  f.pass(11min);
  const auto transitions = f.lines("scan interval transition");
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_TRUE(contains(transitions[0], "wanted_reconnects=false")) << transitions[0];
}

TEST(BleMeshCentralTest, ADeviceOfBothFamiliesIsLinkedAsFamilyA) {
  CentralFixture f;
  auto device = f.ble.world.add(central_test_device(0xF6, -50, {kMeshServiceB, kMeshServiceA}));
  f.start();
  ASSERT_TRUE(f.run_until([&] { return f.linked() == 1; }));
  const auto connected = f.of_kind<peer_event::Connected>();
  EXPECT_EQ(connected[0].address, kCentralTestAddress);
  EXPECT_EQ(connected[0].protocol, kMeshFamilyA);
  EXPECT_TRUE(connected[0].identity.empty());
  const auto snapshot = f.tables->writers.snapshot();
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ(snapshot->front().key, "central:A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(f.mesh.connected_peripheral(kCentralTestAddress)->address(), device->address);
  EXPECT_TRUE(f.mesh.link_stability().entry(kCentralTestAddress)->connected_since);
  EXPECT_TRUE(f.online->load());
  // After Connected: the link count, then the announce prompt.
  const auto n = f.events.size();
  ASSERT_GE(n, 3u);
  auto last = std::find_if(f.events.begin(), f.events.end(),
                           [](const auto& e) { return std::holds_alternative<peer_event::Connected>(e); });
  ASSERT_LE(last + 3, f.events.end());
  const auto* status = std::get_if<peer_event::StatusChanged>(&*(last + 1));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 2);
  EXPECT_EQ(status->peer_count, 1u);
  EXPECT_TRUE(std::holds_alternative<peer_event::AnnounceWanted>(*(last + 2)));
  // The link's keepalive reaches family A's RX (writes elsewhere fail).
  f.pass(16s);
  EXPECT_FALSE(device->writes.empty());
  EXPECT_TRUE(device->connected);
}

TEST(BleMeshCentralTest, SevenLinksStopTheCycleAtTheFirstUnlinkedPeer) {
  CentralFixture f;
  for (uint8_t i = 0; i < 7; ++i) f.ble.world.add(central_test_device(i, static_cast<int16_t>(-40 - 10 * i)));
  f.start();
  ASSERT_TRUE(f.run_until([&] { return f.linked() == 7; }));
  // Newcomers: one between the linked peers in signal strength, one weaker than all.
  f.ble.world.add(central_test_device(0x10, -65));
  f.ble.world.add(central_test_device(0x11, -200));
  f.events.clear();
  f.pass(10s);
  // Per cycle: Discovered and Rssi for -40, -50, -60; Discovered for -65; nothing after.
  std::vector<std::string> order;
  for (const auto& e : f.events) {
    if (auto* d = std::get_if<peer_event::Discovered>(&e)) order.push_back("D" + std::to_string(d->rssi));
    if (auto* r = std::get_if<peer_event::Rssi>(&e)) order.push_back("R" + std::to_string(r->rssi));
  }
  const std::vector<std::string> cycle{"D-40", "R-40", "D-50", "R-50", "D-60", "R-60", "D-65"};
  ASSERT_GE(order.size(), cycle.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 7), cycle);
  EXPECT_EQ(order.size() % cycle.size(), 0u);
  EXPECT_FALSE(f.lines("BLE mesh: MAX_PEERS (7) reached, skipping").empty());
  EXPECT_EQ(f.linked(), 0u);
}

TEST(BleMeshCentralTest, ConnectionRoutineOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> setup;
    std::string error;  // empty: linked
    size_t connects;
    size_t failed_attempts;
  };
  const std::string a = kCentralTestAddress;
  auto without = [](const Uuid& uuid) {
    return [uuid](FakeDevice& d) { std::erase_if(d.characteristics, [&](auto& c) { return c.uuid == uuid; }); };
  };
  const std::vector<Case> cases{
      {"attempt 2 succeeds", [](FakeDevice& d) { d.connect_errors = {"busy"}; d.report_connected = false; }, "", 2, 1},
      {"all fail but connected", [](FakeDevice& d) { d.connect_errors = {"e1", "e2", "e3"}; }, "", 3, 3},
      {"all fail", [](FakeDevice& d) { d.connect_errors = {"e1", "e2", "e3"}; d.report_connected = false; },
       "Connect failed after 3 attempts: e3", 3, 3},
      {"connected, then not", [](FakeDevice& d) { d.connected_after_connect = false; },
       "Connect failed after 3 attempts: ", 1, 0},
      {"discovery fails", [](FakeDevice& d) { d.discover_error = "timeout"; }, "Service discovery: timeout", 1, 0},
      {"RX missing", without(kMeshRxA), "RX characteristic not found for " + a, 1, 0},
      {"TX missing", without(kMeshTxA), "TX characteristic not found for " + a, 1, 0},
      {"subscribe fails", [](FakeDevice& d) { d.subscribe_error = "denied"; }, "Subscribe TX: denied", 1, 0},
  };
  for (const Case& c : cases) {
    CentralFixture f;
    auto device = f.ble.world.add(central_test_device(0xF6, -50));
    c.setup(*device);
    f.start();
    f.pass(8s);  // one scan and one routine
    EXPECT_EQ(f.calls("connect"), c.connects) << c.name;
    EXPECT_EQ(f.lines("BLE mesh connect attempt failed").size(), c.failed_attempts) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(f.linked(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(f.linked(), 0u) << c.name;
    const auto failed = f.lines("BLE mesh peer connection failed");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_TRUE(contains(failed[0], c.error)) << failed[0];
    std::lock_guard lock(f.tables->reconnect_mutex);
    EXPECT_EQ(f.tables->reconnect[a].count, 1u) << c.name;
  }
}

TEST(BleMeshCentralTest, ASecondAttemptFollowsTheFirstAfterTwoSeconds) {
  CentralFixture f;
  auto device = f.ble.world.add(central_test_device(0xF6, -50));
  device->connect_errors = {"busy"};
  device->report_connected = false;
  const base::MonoInstant t0 = f.ble.timers.now();
  f.start();
  ASSERT_TRUE(f.run_until([&] { return f.linked() == 1; }));
  const auto failed = f.lines("BLE mesh connect attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(contains(failed[0], "attempt=1"));
  const auto ok = f.lines("BLE mesh: GATT connect succeeded");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(contains(ok[0], "attempt=2"));
  // The scan window (3 s) and one pause.
  EXPECT_LT(f.ble.timers.now() - t0, 3s + kMeshAttemptPause + 100ms);
  EXPECT_GE(f.ble.timers.now() - t0, 3s + kMeshAttemptPause);
  EXPECT_EQ(f.calls("connect"), 2u);
}

TEST(BleMeshCentralTest, ThreeFailuresOrShortLinksHoldAPeerBackForFiveMinutes) {
  for (const bool short_links : {false, true}) {
    CentralFixture f;
    auto device = f.ble.world.add(central_test_device(0xF6, -50));
    if (!short_links) {
      device->connect_errors = std::deque<std::string>(9, "refused");
      device->report_connected = false;
    }
    f.start();
    base::MonoInstant last_end{};
    for (size_t round = 1; round <= 3; ++round) {
      if (short_links) {
        ASSERT_TRUE(f.run_until([&] { return f.linked() == round; }));
        f.pass(5s);
        device->notify.reset();  // the peer drops the link
        f.pass(50ms);
        last_end = f.ble.timers.now();
      } else {
        ASSERT_TRUE(f.run_until([&] { return f.lines("BLE mesh peer connection failed").size() == round; }));
        last_end = f.ble.timers.now();
      }
    }
    const size_t connects = f.calls("connect");
    ASSERT_TRUE(f.run_until([&] { return f.calls("connect") > connects; }));
    const base::MonoDuration held = f.ble.timers.now() - last_end;
    EXPECT_GE(held, kBackoffWindow) << short_links;
    EXPECT_LT(held, kBackoffWindow + 10s) << short_links;
    EXPECT_FALSE(f.lines("BLE mesh: peer in reconnect backoff, skipping").empty()) << short_links;
  }
}

TEST(BleMeshCentralTest, ARelinkReplacesTheEntriesAndTheLastLinkEndingReportsNoPeers) {
  CentralFixture f;
  auto device = f.ble.world.add(central_test_device(0xF6, -50));
  f.start();
  ASSERT_TRUE(f.run_until([&] { return f.linked() == 1; }));
  const base::Sender<base::Bytes> first = f.tables->writers.snapshot()->front().queue;
  // The writer gives up on the link; the central drops it and links again while the first
  // link task has yet to notice.
  device->writes_before_failure = 0;
  ASSERT_TRUE(first.try_send(base::Bytes(base::ByteVec{0x10, 0x01, 0x02})));
  ASSERT_TRUE(f.run_until([&] { return f.linked() == 2; }, 10s));
  device->writes_before_failure = -1;
  f.pass(20s);
  EXPECT_EQ(f.lines("BLE mesh peer link superseded by a newer link").size(), 1u);
  const auto snapshot = f.tables->writers.snapshot();
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ(snapshot->front().key, "central:A1:B2:C3:D4:E5:F6");
  EXPECT_TRUE(first.is_closed());
  EXPECT_FALSE(snapshot->front().queue.is_closed());
  EXPECT_TRUE(device->connected);
  EXPECT_EQ(f.linked(), 2u);
  // The last link ends: the next cycle (the slow interval by now) reports status 1 with no peers.
  device->notify.reset();
  f.events.clear();
  ASSERT_TRUE(f.run_until([&] { return !f.of_kind<peer_event::StatusChanged>().empty(); }, kMeshSlowScan + 1s));
  const auto status = f.of_kind<peer_event::StatusChanged>().front();
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.peer_count, 0u);
  EXPECT_EQ(f.lines("BLE mesh peer connection ended — dropping from connected set").size(), 2u);
}

TEST(BleMeshCentralTest, FiveHundredDevicesWithLargeAdvertisementsLeaveTheTablesBounded) {
  CentralFixture f;
  base::log::ScopedLevel quiet_trace("ble_trace", base::log::Level::warn);
  std::vector<std::shared_ptr<FakeDevice>> devices;
  for (size_t i = 0; i < 500; ++i) {
    auto device = central_test_device(0, static_cast<int16_t>(-30 - static_cast<int>(i % 70)),
                                      i % 2 ? std::vector<Uuid>{} : std::vector<Uuid>{kMeshServiceA});
    device->address = {0xB0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    device->properties->local_name = std::string(1024, 'n');
    device->properties->service_data[kMeshServiceB] = base::ByteVec(1024, 0xAB);
    device->properties->service_data[kNusService] = base::ByteVec(1024, 0xCD);
    devices.push_back(f.ble.world.add(device));
  }
  f.start();
  f.pass(30s);
  EXPECT_EQ(f.linked(), kMeshMaxPeers);
  EXPECT_EQ(f.mesh.service_families().size(), 500u);
  EXPECT_EQ(f.tables->writers.size(), kMeshMaxPeers);
  // Out of range, their links dropped: the cache empties after 60 s, the rest after 600 s.
  f.ble.world.devices.clear();
  for (auto& device : devices) device->notify.reset();
  f.pass(61s + kMeshSlowScan);
  EXPECT_EQ(f.mesh.service_families().size(), 0u);
  EXPECT_EQ(f.tables->writers.size(), 0u);
  EXPECT_GT(f.mesh.link_stability().size(), 0u);
  f.pass(kReconnectInterest + kMeshSlowScan);
  EXPECT_EQ(f.mesh.link_stability().size(), 0u);
  std::lock_guard lock(f.tables->reconnect_mutex);
  EXPECT_TRUE(f.tables->reconnect.empty());
}

TEST(BleMeshCentralTest, PeersThatDropEveryLinkAtOnceStayBoundedAndHeldBack) {
  CentralFixture f;
  base::log::ScopedLevel quiet_trace("ble_trace", base::log::Level::warn);
  constexpr size_t kDroppers = 10;
  std::vector<std::shared_ptr<FakeDevice>> devices;
  for (uint8_t i = 0; i < kDroppers; ++i) devices.push_back(f.ble.world.add(central_test_device(i, -40)));
  f.start();
  // Every link ends as soon as its stream is open, for twenty minutes.
  constexpr base::MonoDuration kLooping = 20min;
  auto registered = [&] {
    return std::ranges::count_if(
        devices, [&](const auto& d) { return f.mesh.connected_peripheral(ble_address_text(d->address)) != nullptr; });
  };
  size_t most_writers = 0, most_peripherals = 0;
  f.run_until(
      [&] {
        for (auto& device : devices) device->notify.reset();
        most_writers = std::max(most_writers, f.tables->writers.size());
        most_peripherals = std::max(most_peripherals, static_cast<size_t>(registered()));
        return false;
      },
      kLooping);
  EXPECT_LE(most_writers, kMeshMaxPeers);
  EXPECT_LE(most_peripherals, kMeshMaxPeers);
  for (const auto& status : f.of_kind<peer_event::StatusChanged>()) EXPECT_LE(status.peer_count, kMeshMaxPeers);
  // Three short links, then one more each time the 300 s hold ends.
  const size_t most_links = kBackoffThreshold + kLooping / kBackoffWindow;
  for (auto& device : devices) {
    const std::string address = ble_address_text(device->address);
    const size_t links =
        std::ranges::count(f.of_kind<peer_event::Connected>(), address, &peer_event::Connected::address);
    EXPECT_GE(links, kBackoffThreshold) << address;
    EXPECT_LE(links, most_links) << address;
    EXPECT_GE(f.mesh.link_stability().entry(address)->short_link_count, kBackoffThreshold) << address;
  }
  // Out of range: nothing is left after 600 s.
  f.ble.world.devices.clear();
  f.pass(kReconnectInterest + kMeshSlowScan);
  EXPECT_EQ(f.mesh.link_stability().size(), 0u);
  EXPECT_EQ(f.tables->writers.size(), 0u);
  EXPECT_EQ(registered(), 0);
  EXPECT_EQ(f.mesh.service_families().size(), 0u);
  std::lock_guard lock(f.tables->reconnect_mutex);
  EXPECT_TRUE(f.tables->reconnect.empty());
}

TEST(BleMeshCentralTest, TheCentralEndsWhenTheInterfaceStopsOrStartsAgain) {
  for (const bool restart : {false, true}) {
    CentralFixture f;
    f.ble.world.add(central_test_device(0xF6, -50));
    f.start();
    ASSERT_TRUE(f.run_until([&] { return f.linked() == 1; }));
    if (restart)
      f.mesh.advance_generation();
    else
      f.mesh.set_running(false);
    f.stop.trigger();
    ASSERT_TRUE(f.run_until([&] { return f.central->ready(); }, 1s));
    EXPECT_EQ(f.lines("BLE mesh Central scan loop: shutdown signal, exiting").size(), 1u);
  }
}

}  // namespace
}  // namespace rns::iface::ble::peer
