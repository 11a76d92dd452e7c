// The Bluetooth mesh interface spawned into a real transport, its peripheral role published on a
// fake BlueZ on a private bus, where scripted remote centrals write frames and subscribe.

#include "rns-runtime/runtime_interfaces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-transport/rpc.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"

namespace rns::runtime {
namespace runtime_ble_peer_test {

using namespace std::chrono_literals;
using iface::testing::finish_on;
namespace peer = iface::ble::peer;

constexpr const char* kMeshTestCentral = "0A:1B:2C:3D:4E:5F";
// Bluetooth and the bus answer within milliseconds; the limit only ends a lost wait.
constexpr auto kMeshTestLimit = 60s;

class RuntimeBlePeerTest : public ::testing::Test, public iface::testing::InterfaceFixture {
 protected:
  void SetUp() override {
    base::log::set_level("rns_runtime::reticulum", base::log::Level::info);
    fake.emplace(FAKE_BLUEZ_PATH, "[]", dir.path());
    ASSERT_TRUE(fake->ready());
    // The mesh paces its fragments in real time; the transport runs on the fixture's manual time.
    mesh.emplace(iface::ble::bluez::system_bus_gatt_server_factory(fake->address()), base::steady_timers(),
                 iface::ble::bluez::system_bus_client_factory(fake->address()).open_manager);
    transport::TransportOptions options;
    options.clock = timers.clock();
    options.timers = timers;
    transport.emplace(transport::start_transport(runtime.executor(), std::move(options)));
  }
  void TearDown() override {
    if (mesh) finish_on(runtime, peer::stop_ble_peer_interface(*mesh), kMeshTestLimit);
    tables->abort_all_tasks();
    if (transport) (void)transport->client.try_shutdown();
  }

  RuntimeInterfaceContext context() {
    return {.io = runtime.executor(), .next_interface_id = ids, .registry = registry, .registration = registration(),
            .timers = timers};
  }
  RegistrationContext registration() {
    return {.inbox = transport->client.inbox(), .tables = tables, .clock = timers.clock()};
  }

  void control(const std::string& method, const std::string& args) {
    ASSERT_TRUE(fake->control(method, args)) << method << " " << args;
  }
  static std::string args_of(const std::string& a, const std::string& b) { return "'" + a + "' '" + b + "'"; }
  nlohmann::json listed(const char* method) { return nlohmann::json::parse(fake->query(method)); }
  std::vector<base::ByteVec> notified(const iface::ble::Uuid& characteristic) {
    std::vector<base::ByteVec> out;
    const auto texts = nlohmann::json::parse(fake->query("Notified", args_of(kMeshTestCentral, iface::ble::uuid_text(characteristic))));
    for (const auto& text : texts) out.push_back(*base::from_hex(text.get<std::string>()));
    return out;
  }

  // Checks `done` until it holds; false when the limit passed first.
  template <typename Done>
  static bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + kMeshTestLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  RuntimeBlePeerSpawned spawn() {
    auto [events_tx, events_rx] = base::channel<peer::BlePeerEvent>(1024);
    events.emplace(std::move(events_rx));
    return finish_on(runtime,
                     spawn_runtime_ble_peer_interface(
                         context(), *mesh, {.name = "Bluetooth Peer", .seed_addresses = {}, .events = std::move(events_tx)}),
                     kMeshTestLimit);
  }

  // `central` writes a fresh node's announce in three frames until the transport knows the
  // node's path (a frame that finds the inbound channel full is lost); the node's destination.
  std::optional<transport::Hash16> announce_from(const std::string& central) {
    auto node = identity::identity_generate();
    auto destination = identity::Destination::create(node, "corvanta.ble.mesh");
    auto announce = identity::destination_announce(destination, node, false, std::nullopt, timers.clock()->now_timestamp());
    if (!announce) return std::nullopt;
    const auto frames = iface::ble::fragment_ble_packet(*announce, 64);
    EXPECT_GE(frames.size(), 3u);
    auto path = transport->client.try_await_path(destination.hash);
    if (!path) return std::nullopt;
    const std::string write = args_of(central, iface::ble::uuid_text(peer::kMeshRxA)) + " '" + nlohmann::json(frames).dump() + "'";
    const auto limit = std::chrono::steady_clock::now() + kMeshTestLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (!fake->control("CentralWrite", write)) return std::nullopt;
      auto known = path->blocking_recv_for(1s);
      if (known) return *known ? std::optional(destination.hash) : std::nullopt;
    }
    return std::nullopt;
  }

  // The transport's interface rows, by id.
  std::vector<uint64_t> transport_interfaces() {
    auto asked = transport->client.try_query(transport::request::GetInterfaceStats{});
    if (!asked) return {};
    auto answer = asked->blocking_recv_for(kMeshTestLimit);
    if (!answer) return {};
    std::vector<uint64_t> ids_out;
    if (auto* stats = std::get_if<transport::response::InterfaceStats>(&*answer))
      for (const auto& row : stats->rows) ids_out.push_back(row.id);
    return ids_out;
  }

  base::TempDir dir{"runtime_ble_peer"};
  std::optional<iface::ble::testing::FakeBluez> fake;
  std::optional<peer::MeshContext> mesh;
  iface::InterfaceIdCounter ids = iface::new_interface_id_counter();
  SharedInterfaceTables tables = std::make_shared<InterfaceTables>();
  // The mesh hands in no accepted peers: nobody reads it.
  std::pair<iface::HandleRegistry, base::Receiver<iface::InterfaceHandle>> registry_channel =
      base::channel<iface::InterfaceHandle>(1);
  iface::HandleRegistry registry = registry_channel.first;
  std::optional<transport::RunningTransport> transport;
  std::optional<base::Receiver<peer::BlePeerEvent>> events;
};

// A plain DATA packet of `size` bytes, its payload filled with `fill`.
base::ByteVec mesh_test_data_packet(size_t size, uint8_t fill) {
  wire::PacketHeader header;
  header.destination_type = wire::DestinationType::PLAIN;
  header.dest_hash.fill(0x5A);
  base::ByteVec raw = wire::pack_packet_header(header);
  raw.resize(size, fill);
  return raw;
}

// The packets `frames` join into, in order.
std::vector<base::ByteVec> joined(const std::vector<base::ByteVec>& frames) {
  iface::ble::BlePartialTable partials;
  std::vector<base::ByteVec> packets;
  for (const auto& frame : frames)
    if (auto packet = iface::ble::reassemble_ble_frame(partials, base::Bytes(frame), base::MonoInstant{}))
      packets.push_back(packet->to_vec());
  return packets;
}

TEST_F(RuntimeBlePeerTest, CentralsAndTheTransportExchangePacketsUntilTheInterfaceIsRemoved) {
  base::log::Capture logs;
  auto spawned = spawn();
  EXPECT_TRUE(mesh->running());
  EXPECT_TRUE(mesh->online_flag()->load());
  EXPECT_EQ(listed("Applications").size(), 1u);
  EXPECT_EQ(listed("Advertisements").size(), 1u);
  EXPECT_EQ(transport_interfaces(), std::vector<uint64_t>{spawned.id});

  // Node X's announce, written by a central in three frames, teaches the transport X's path.
  auto x = announce_from(kMeshTestCentral);
  ASSERT_TRUE(x);
  std::vector<peer::BlePeerEvent> seen;
  auto resolved = [&] {
    for (const auto& event : seen)
      if (const auto* r = std::get_if<peer::peer_event::IdentityResolved>(&event))
        return r->address == kMeshTestCentral && r->identity == base::to_hex(*x);
    return false;
  };
  EXPECT_TRUE(eventually([&] {
    while (auto event = events->try_recv()) seen.push_back(std::move(*event));
    return resolved();
  }));
  ASSERT_FALSE(seen.empty());
  const auto* starting = std::get_if<peer::peer_event::StatusChanged>(&seen.front());
  ASSERT_NE(starting, nullptr);
  EXPECT_EQ(starting->status, 1);

  // Two packets the transport sends back to back reach the subscribed central whole, in order.
  control("CentralSubscribe", args_of(kMeshTestCentral, iface::ble::uuid_text(peer::kMeshTxA)));
  const base::ByteVec first = mesh_test_data_packet(419, 0x11);
  const base::ByteVec second = mesh_test_data_packet(300, 0x22);
  for (const auto& packet : {first, second})
    ASSERT_TRUE(transport->client.try_send_packet_on(spawned.id, {base::Bytes(packet), {}}));
  std::vector<base::ByteVec> received;
  EXPECT_TRUE(eventually([&] {
    received = joined(notified(peer::kMeshTxA));
    std::erase_if(received, [&](const base::ByteVec& p) { return p != first && p != second; });
    return received.size() >= 2;
  }));
  EXPECT_EQ(received, (std::vector<base::ByteVec>{first, second}));

  // The removal withdraws the peripheral, ends the events with "off" and forgets the interface.
  finish_on(runtime, remove_ble_peer_interface(registration(), spawned.id, spawned.stop), kMeshTestLimit);
  EXPECT_FALSE(mesh->running());
  EXPECT_FALSE(mesh->online_flag()->load());
  EXPECT_EQ(mesh->tracked_tasks(), 0u);
  EXPECT_TRUE(eventually([&] { return listed("Applications").empty() && listed("Advertisements").empty(); }));
  EXPECT_TRUE(transport_interfaces().empty());
  // The central role scanned all along and ends with the interface.
  EXPECT_TRUE(logs.wait_for("BLE mesh Central scan loop: shutdown signal, exiting", 1, kMeshTestLimit));
  EXPECT_EQ(logs.count("BLE mesh: failed to get adapter, Central role disabled"), 0u);
  std::optional<peer::BlePeerEvent> last;
  while (auto event = events->blocking_recv_for(kMeshTestLimit)) last = std::move(*event);
  ASSERT_TRUE(last);
  const auto* off = std::get_if<peer::peer_event::StatusChanged>(&*last);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->status, 0);
}

TEST_F(RuntimeBlePeerTest, HostileWritesFromTwentyCentralsWithFlappingSubscribersLeaveItWorking) {
  auto spawned = spawn();
  std::string centrals = "\"[";
  for (int i = 0; i < 20; ++i) centrals += (i ? ", '" : "'") + fmt::format("0A:1B:2C:3D:4E:{:02X}", i) + "'";
  centrals += "]\"";
  const std::string rx = iface::ble::uuid_text(peer::kMeshRxA);
  const std::string tx = iface::ble::uuid_text(peer::kMeshTxB);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string central = fmt::format("0A:1B:2C:3D:4E:{:02X}", round);
    control("CentralSubscribe", args_of(central, tx));
    const base::ByteVec packet = mesh_test_data_packet(419, static_cast<uint8_t>(round));
    ASSERT_TRUE(transport->client.try_send_packet_on(spawned.id, {base::Bytes(packet), {}}));
    // Every write is answered, whatever it holds and however full the inbound channel is.
    control("CentralFloodFragments", centrals + " '" + rx + "' 100 " + std::to_string(round));
    if (round % 2 == 0) control("CentralUnsubscribe", args_of(central, tx));
  }
  EXPECT_TRUE(announce_from(kMeshTestCentral)) << "the interface still carries a whole packet";
}

}  // namespace runtime_ble_peer_test
}  // namespace rns::runtime
