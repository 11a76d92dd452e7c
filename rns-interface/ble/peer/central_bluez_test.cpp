// The central role against a fake BlueZ on a private bus, with scripted mesh devices that
// report their UUIDs in forms of their own: what the daemon hands over as text must still be
// recognised, linked and written to.

#include "base/async_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/interface.hpp"
#include "rns-interface/ble/peer/mesh_testing.hpp"
#include "rns-interface/ble/peer/state.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::optional<InterfaceHandle>> bluez_test_start(asio::any_io_executor io, MeshContext* mesh,
                                                                 BlePeerStartRequest request, TransportInbox inbox) {
  auto starting = start_ble_peer_mesh_interface(std::move(io), *mesh, std::move(request), std::move(inbox), 7);
  co_return co_await std::move(starting);
}

// Family A advertised and served in capitals; family B only in service data, in capitals too.
constexpr const char* kCapitalDevices = R"([
  {"address": "C0:00:00:00:00:0A", "uuids": ["A1B2C3D4-E5F6-4A5B-8C9D-0E1F2A3B4C5D"],
   "gatt": {"service": "A1B2C3D4-E5F6-4A5B-8C9D-0E1F2A3B4C5D", "rx": "A1B2C3D4-E5F6-4A5B-8C9D-0E1F2A3B4C5E",
            "tx": "A1B2C3D4-E5F6-4A5B-8C9D-0E1F2A3B4C5F"}},
  {"address": "C0:00:00:00:00:0B", "service_data": {"37145B00-442D-4A94-917F-8F42C5DA28E3": "01"},
   "gatt": {"service": "37145B00-442D-4A94-917F-8F42C5DA28E3", "rx": "37145B00-442D-4A94-917F-8F42C5DA28E5",
            "tx": "37145B00-442D-4A94-917F-8F42C5DA28E4"}}])";

TEST(BleMeshCentralBluezTest, UuidsInCapitalsAreLinkedWrittenToAndHeard) {
  base::TempDir dir{"mesh_central_bluez"};
  testing::FakeBluez fake(FAKE_BLUEZ_PATH, kCapitalDevices, dir.path());
  ASSERT_TRUE(fake.ready());
  asio::io_context io;
  base::ManualTimers timers;
  MeshContext mesh(bluez::system_bus_gatt_server_factory(fake.address()), timers,
                   bluez::system_bus_client_factory(fake.address()).open_manager);
  auto [inbox, inbound] = base::channel<transport::TransportCommand>(64);
  auto [events, event_queue] = base::channel<BlePeerEvent>(kBlePeerEventCapacity);
  std::vector<BlePeerEvent> seen;
  std::vector<base::ByteVec> received;
  // Bus traffic runs in real time; the mesh's own waits move on the manual clock.
  auto until = [&](auto done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      while (auto e = event_queue.try_recv()) seen.push_back(std::move(*e));
      while (auto command = inbound.try_recv())
        if (auto* packet = std::get_if<transport::cmd::Inbound>(&*command))
          received.push_back(packet->frame.raw.to_vec());
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      base::async_test::run_until(io, [] { return false; }, 10ms);
      timers.advance(100ms);
    }
  };
  BlePeerStartRequest request{.name = "Bluetooth Peer", .seed_addresses = {}, .events = events};
  auto handle =
      base::async_test::run_to_end(io, bluez_test_start(io.get_executor(), &mesh, std::move(request), inbox), 60s);
  ASSERT_TRUE(handle);

  ASSERT_TRUE(until([&] { return testing::events_of_kind<peer_event::Connected>(seen).size() == 2; }));
  auto connected = testing::events_of_kind<peer_event::Connected>(seen);
  std::ranges::sort(connected, {}, &peer_event::Connected::address);
  EXPECT_EQ(connected[0].address, "C0:00:00:00:00:0A");
  EXPECT_EQ(connected[0].protocol, kMeshFamilyA);
  EXPECT_EQ(connected[1].address, "C0:00:00:00:00:0B");
  EXPECT_EQ(connected[1].protocol, kMeshFamilyB);

  // A packet out reaches both RX characteristics; one notified on a TX reaches the transport.
  const base::ByteVec out{0x10, 0x51, 0x52, 0x53};
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(out)));
  auto written = [&](const char* address) {
    const auto values = nlohmann::json::parse(fake.query("WrittenValues", std::string("'") + address + "'"))
                            .get<std::vector<std::string>>();
    return std::ranges::count(values, "10515253") == 1;
  };
  EXPECT_TRUE(until([&] { return written("C0:00:00:00:00:0A") && written("C0:00:00:00:00:0B"); }));
  ASSERT_TRUE(fake.control("Notify", "C0:00:00:00:00:0A \"[byte 0x10, 0x61, 0x62]\""));
  ASSERT_TRUE(fake.control("Notify", "C0:00:00:00:00:0B \"[byte 0x10, 0x71, 0x72]\""));
  EXPECT_TRUE(until([&] {
    return std::ranges::count(received, base::ByteVec{0x10, 0x61, 0x62}) == 1 &&
           std::ranges::count(received, base::ByteVec{0x10, 0x71, 0x72}) == 1;
  }));
  EXPECT_TRUE(testing::events_of_kind<peer_event::Disconnected>(seen).empty());
  base::async_test::run_to_end(io, stop_ble_peer_interface(mesh), 60s);
  base::async_test::run_ready(io);
}

}  // namespace
}  // namespace rns::iface::ble::peer
