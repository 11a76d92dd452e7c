// Two mesh interfaces in one process, each on a bus of its own, joined by the fake air: each
// links to the other as a central, and packets cross both ways through the real client and
// server over D-Bus.

#include "rns-interface/ble/peer/interface.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "base/timers.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-interface/ble/peer/mesh_testing.hpp"
#include "rns-interface/ble/peer/state.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;
using testing::FakeAir;

// Bluetooth and the bus answer within milliseconds; the limit only ends a lost wait.
constexpr auto kAirTestLimit = 90s;

// The start, with its handle in an optional (a handle has no empty state of its own).
asio::awaitable<std::optional<InterfaceHandle>> air_test_start(asio::any_io_executor io, MeshContext* mesh,
                                                               BlePeerStartRequest request, TransportInbox inbox,
                                                               uint64_t id) {
  auto starting = start_ble_peer_mesh_interface(std::move(io), *mesh, std::move(request), std::move(inbox), id);
  co_return co_await std::move(starting);
}

struct MeshAirNode {
  std::optional<MeshContext> mesh;
  std::pair<base::Sender<transport::TransportCommand>, base::Receiver<transport::TransportCommand>> inbox =
      base::channel<transport::TransportCommand>(4096);
  std::pair<base::Sender<BlePeerEvent>, base::Receiver<BlePeerEvent>> event_channel =
      base::channel<BlePeerEvent>(kBlePeerEventCapacity);
  std::vector<BlePeerEvent> events;
  std::vector<base::ByteVec> received;
  std::optional<InterfaceHandle> handle;

  void collect() {
    while (auto e = event_channel.second.try_recv()) events.push_back(std::move(*e));
    while (auto command = inbox.second.try_recv())
      if (auto* inbound = std::get_if<transport::cmd::Inbound>(&*command))
        received.push_back(inbound->frame.raw.to_vec());
  }
  template <typename Kind>
  std::vector<Kind> of_kind() const {
    return testing::events_of_kind<Kind>(events);
  }
  size_t links_to(const std::string& address) const {
    return std::ranges::count_if(of_kind<peer_event::Connected>(), [&](const auto& c) { return c.address == address; });
  }
  bool got(const base::ByteVec& packet) const { return std::ranges::find(received, packet) != received.end(); }
};

class BleMeshAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    air.emplace(FAKE_BLUEZ_PATH, dir.path());
    ASSERT_TRUE(air->ready());
    for (int i = 0; i < 2; ++i)
      nodes[i].mesh.emplace(bluez::system_bus_gatt_server_factory(air->address(i)), base::steady_timers(),
                            bluez::system_bus_client_factory(air->address(i)).open_manager);
  }
  void TearDown() override {
    for (auto& node : nodes)
      if (node.mesh && node.mesh->running()) base::async_test::run_to_end(io, stop_ble_peer_interface(*node.mesh), 60s);
    base::async_test::run_ready(io);
    // The meshes' buses go while the io_context still runs: a D-Bus call that their close
    // completes wakes its waiter through it.
    for (auto& node : nodes) node.mesh.reset();
    base::async_test::run_ready(io);
  }

  void start(int i) {
    BlePeerStartRequest request{.name = "Bluetooth Peer", .seed_addresses = {}, .events = nodes[i].event_channel.first};
    nodes[i].handle = base::async_test::run_to_end(
        io, air_test_start(io.get_executor(), &*nodes[i].mesh, std::move(request), nodes[i].inbox.first,
                           static_cast<uint64_t>(10 + i)),
        60s);
    ASSERT_TRUE(nodes[i].handle);
  }
  void stop(int i) { base::async_test::run_to_end(io, stop_ble_peer_interface(*nodes[i].mesh), 60s); }
  // Runs the io_context until `done` holds, collecting what the nodes got.
  template <typename Done>
  bool until(Done done, base::MonoDuration limit = kAirTestLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& node : nodes) node.collect();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      base::async_test::run_until(io, [] { return false; }, 20ms);
    }
  }
  void send(int i, const base::ByteVec& packet) { ASSERT_TRUE(nodes[i].handle->transmit.try_send(base::Bytes(packet))); }
  // The packets node `i` wrote as a central to the other node.
  std::vector<base::ByteVec> written_by(int i) {
    auto frames = nlohmann::json::parse(air->query(i, "AirWritten", "'" + other(i) + "'")).get<std::vector<std::string>>();
    BlePartialTable partials;
    std::vector<base::ByteVec> packets;
    for (const auto& hex : frames) {
      auto frame = base::from_hex(hex);
      if (!frame || frame->empty() || (frame->size() == 1 && (*frame)[0] == kBleKeepalive)) continue;
      if (auto packet = reassemble_ble_frame(partials, base::Bytes(*frame), base::MonoInstant{}))
        packets.push_back(packet->to_vec());
    }
    return packets;
  }
  static std::string other(int i) { return FakeAir::kAdapterAddress[1 - i]; }
  bool linked_both_ways(size_t times = 1) {
    return nodes[0].links_to(other(0)) >= times && nodes[1].links_to(other(1)) >= times;
  }

  base::TempDir dir{"mesh_air"};
  std::optional<FakeAir> air;
  asio::io_context io;
  MeshAirNode nodes[2];
};

// A packet of `size` bytes that no receiver takes for an announce.
base::ByteVec air_test_packet(size_t size, uint8_t tag, uint8_t index) {
  base::ByteVec packet(size, tag);
  packet[0] = 0x10;
  packet[1] = index;
  return packet;
}

TEST_F(BleMeshAirTest, TwoNodesLinkBothWaysAndPacketsCrossWithoutComingBackAsWrites) {
  start(0);
  start(1);
  ASSERT_TRUE(until([&] { return linked_both_ways(); }));

  // A's announce names A's destination at B.
  const auto identity = rns::identity::identity_generate();
  send(0, testing::mesh_test_announce(identity));
  ASSERT_TRUE(until([&] {
    return std::ranges::any_of(nodes[1].of_kind<peer_event::IdentityResolved>(), [&](const auto& r) {
      return r.address == other(1) && r.identity == testing::mesh_test_destination_hex(identity);
    });
  }));

  // 400-byte packets, fragmented on both paths, reach the other side whole.
  std::vector<base::ByteVec> from[2];
  for (uint8_t n = 0; n < 20; ++n)
    for (int i = 0; i < 2; ++i) {
      from[i].push_back(air_test_packet(400, static_cast<uint8_t>(0xA0 + i), n));
      send(i, from[i].back());
    }
  ASSERT_TRUE(until([&] {
    return std::ranges::all_of(from[0], [&](const auto& p) { return nodes[1].got(p); }) &&
           std::ranges::all_of(from[1], [&](const auto& p) { return nodes[0].got(p); });
  }));

  // B hands A's packets back to its interface, as a transport relaying them would, then one of
  // its own: its writes to A carry only the new one.
  for (const auto& packet : from[0]) send(1, packet);
  const base::ByteVec fresh = air_test_packet(400, 0xB7, 99);
  send(1, fresh);
  ASSERT_TRUE(until([&] { return std::ranges::count(written_by(1), fresh) == 1; }));
  const auto written = written_by(1);
  for (const auto& packet : from[0]) EXPECT_EQ(std::ranges::count(written, packet), 0);
  for (const auto& packet : from[1]) EXPECT_EQ(std::ranges::count(written, packet), 1);
}

TEST_F(BleMeshAirTest, ACutAirLinkEndsBothLinksAndTheyComeBackAndAStopReachesThePeer) {
  start(0);
  start(1);
  ASSERT_TRUE(until([&] { return linked_both_ways(); }));
  ASSERT_TRUE(air->control(0, "Cut", "'" + other(0) + "'"));
  ASSERT_TRUE(until([&] {
    return !nodes[0].of_kind<peer_event::Disconnected>().empty() && !nodes[1].of_kind<peer_event::Disconnected>().empty();
  }));
  ASSERT_TRUE(until([&] { return linked_both_ways(2); }));

  stop(0);
  const size_t before = nodes[1].of_kind<peer_event::Disconnected>().size();
  ASSERT_TRUE(until([&] { return nodes[1].of_kind<peer_event::Disconnected>().size() > before; }));
  nodes[0].collect();
  const auto status = nodes[0].of_kind<peer_event::StatusChanged>();
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().status, 0);
}

}  // namespace
}  // namespace rns::iface::ble::peer
