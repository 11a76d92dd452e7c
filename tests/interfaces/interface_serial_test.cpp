// Two transport actors joined by serial interfaces on the two ends of a null modem: announces
// and data cross in both directions, and pulling one end's cable takes that interface offline.

#include <gtest/gtest.h>

#include <chrono>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "rns-interface/serial/serial.hpp"
#include "tests/harness/live.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"
#include "tests/serial_fixtures/null_modem.hpp"

namespace rns::harness {
namespace interface_serial_test {

using serial_fixtures::NullModem;
using transport::InboundPacket;

// Two nodes share one TestNetwork, and each opens a serial interface on its own side of a null
// modem. The test attaches both interfaces, waits for their online flags, sends announces and then
// one data packet each way, and finally unplugs one side. The flags are copies taken from the
// handles, so they can still be read after the handles have moved into `live`.
class SerialScenario : public ::testing::Test {
 protected:
  // gtest runs this before the members are destroyed, so the network shuts down while the pool and
  // the modem still exist.
  void TearDown() override { net.shutdown(); }

  // Returns the handle unattached, which lets the caller copy its online flag before giving it
  // away.
  iface::InterfaceHandle start_on(Node& node, NullModem::Side side, const char* name) {
    auto config = iface::new_serial_interface_config(name, modem.path(side));
    config.speed = 115200;
    auto started =
        iface::start_serial_interface({net.executor(), &pool, &net.timers()}, std::move(config), live.next_id(node),
                                      node.inbox());
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*started);
  }

  base::ByteVec payload_bytes(const InboundPacket& packet) {
    const base::ByteSpan payload = payload_of(packet.raw);
    return base::ByteVec(payload.begin(), payload.end());
  }

  // Destruction runs in reverse order: `live` and `net` go before the modem and the pool, and the
  // log capture outlasts them all.
  base::log::Capture logs;
  base::BlockingPool pool{2};
  NullModem modem;
  TestNetwork net;
  LiveInterfaces live{net};
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.serial.a");
  Endpoint& dest_b = b.add_destination("harness.serial.b");
};

TEST_F(SerialScenario, AnnouncesAndDataCrossTheNullModemBothWays) {
  iface::InterfaceHandle a_handle = start_on(a, NullModem::Side::A, "Serial A");
  iface::SharedFlag a_online = a_handle.online;
  live.attach(a, std::move(a_handle));
  iface::InterfaceHandle b_handle = start_on(b, NullModem::Side::B, "Serial B");
  iface::SharedFlag b_online = b_handle.online;
  live.attach(b, std::move(b_handle));
  // An announce sent before the other side reads is lost on the line, as on a real cable.
  ASSERT_TRUE(net.run_until([&] { return a_online->load() && b_online->load(); }));

  // Both watches open before either announce is sent, so a quick one cannot slip past its
  // listener.
  auto heard_by_b = b.watch_announces();
  auto heard_by_a = a.watch_announces();
  a.announce(dest_a);
  b.announce(dest_b);
  ASSERT_TRUE(net.run_until([&] { return heard_by_b.try_recv().has_value(); }));
  ASSERT_TRUE(net.run_until([&] { return heard_by_a.try_recv().has_value(); }));

  const base::ByteVec to_a{'t', 'o', ' ', 'a'};
  const base::ByteVec to_b{'t', 'o', ' ', 'b'};
  b.send_packet(data_packet(dest_a.hash(), to_a));
  a.send_packet(data_packet(dest_b.hash(), to_b));
  // These outlive the polling passes: a packet taken in an early pass is kept while the other is
  // still on its way.
  std::vector<InboundPacket> at_a, at_b;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& p : dest_a.take<InboundPacket>()) at_a.push_back(std::move(p));
    for (auto& p : dest_b.take<InboundPacket>()) at_b.push_back(std::move(p));
    return !at_a.empty() && !at_b.empty();
  }));
  EXPECT_EQ(payload_bytes(at_a[0]), to_a);
  EXPECT_EQ(payload_bytes(at_b[0]), to_b);
  EXPECT_GT(modem.carried(NullModem::Side::A), 0u);
  EXPECT_GT(modem.carried(NullModem::Side::B), 0u);

  modem.unplug(NullModem::Side::B);
  // The count must be exactly one, so a reader that kept logging the same error would miss this
  // condition.
  ASSERT_TRUE(net.run_until([&] { return logs.count("serial read error") == 1 && !b_online->load(); }));
}

}  // namespace interface_serial_test
}  // namespace rns::harness
