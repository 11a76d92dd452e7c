// Two transport actors joined by the KISS and AX.25 KISS interfaces through a pair of
// simulated TNCs on pseudo-terminals: set-up, announces and data both ways, READY pacing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "rns-interface/ax25kiss.hpp"
#include "rns-interface/kiss_iface.hpp"
#include "tests/serial_fixtures/kiss_tnc_sim.hpp"
#include "tests/harness/live.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace kiss_tnc_test {
namespace {

using serial_fixtures::KissTncSim;
using serial_fixtures::ReadyScript;
using serial_fixtures::TncMode;
using transport::InboundPacket;

// The same tests run once with the KISS interface and once with the AX.25 KISS interface, chosen
// by the test parameter. Each of two nodes opens one side of a simulated TNC pair, and announces
// and data cross between them with flow control on. The simulator records the frames, line
// settings and rejected headers of each side, which the tests check after the exchange. Starting a
// side also stores its driver task and online flag, since the handle itself moves into `live`.
struct ModemCase {
  const char* name;
  TncMode mode;
};

class KissTncTest : public ::testing::TestWithParam<ModemCase> {
 protected:
  // The network goes first, so its interfaces are shut down before the pool is joined.
  void TearDown() override {
    net.shutdown();
    pool.join();
  }

  iface::SerialRuntime runtime() { return {net.executor(), &pool, &net.timers()}; }

  // Starts the interface of `node` on TNC `side` of the simulator.
  void start(Node& node, int side, uint32_t speed) {
    // Called on the spot, so each branch can build its own kind of configuration and return early.
    // Both start functions must have the same return type, or the lambda would not compile.
    auto handle = [&] {
      if (GetParam().mode == TncMode::Kiss) {
        iface::KissConfig config{.name = "tnc", .port = sim.device(side), .speed = speed};
        // KISS carries these times in units of 10 ms, so 350 ms becomes 35 and 20 ms becomes 2.
        config.txdelay = iface::kiss_time_units(350);
        // KISS reads persistence P as a chance of (P + 1) / 256 to transmit in a slot, here 65 /
        // 256 or about a quarter.
        config.persistence = 64;
        config.slottime = iface::kiss_time_units(20);
        config.txtail = iface::kiss_time_units(20);
        config.flow_control = true;
        return iface::start_kiss_interface(runtime(), std::move(config), live.next_id(node), node.inbox());
      }
      // One callsign is given in lower case, so the later check for rejected headers covers that
      // spelling too.
      auto config = iface::new_ax25kiss_interface_config("tnc", sim.device(side), side == 0 ? "N0CALL" : "n1abc", 3);
      config.speed = speed;
      config.flow_control = true;
      return iface::start_ax25_kiss_interface(runtime(), std::move(config), live.next_id(node), node.inbox());
    }();
    ASSERT_TRUE(handle) << handle.error().message();
    // Copied before the move below empties the handle.
    readers[side] = handle->driver_task;
    online[side] = handle->online;
    live.attach(node, std::move(*handle));
  }

  // The round number ends each payload, so packets of different rounds cannot be taken for each
  // other: round 1 sends "to a" followed by the byte 1. The watches open before the announces go
  // out.
  void exchange_both_ways(uint8_t round) {
    auto heard_by_b = b.watch_announces();
    auto heard_by_a = a.watch_announces();
    a.announce(dest_a);
    b.announce(dest_b);
    ASSERT_TRUE(net.run_until([&] { return heard_by_b.try_recv().has_value(); }))
        << "frames at tnc0: " << sim.frames(0).size() << ", at tnc1: " << sim.frames(1).size();
    ASSERT_TRUE(net.run_until([&] { return heard_by_a.try_recv().has_value(); }));
    const base::ByteVec to_a{'t', 'o', ' ', 'a', round};
    const base::ByteVec to_b{'t', 'o', ' ', 'b', round};
    b.send_packet(data_packet(dest_a.hash(), to_a));
    a.send_packet(data_packet(dest_b.hash(), to_b));
    std::vector<InboundPacket> at_a, at_b;
    ASSERT_TRUE(net.run_until([&] {
      for (auto& p : dest_a.take<InboundPacket>()) at_a.push_back(std::move(p));
      for (auto& p : dest_b.take<InboundPacket>()) at_b.push_back(std::move(p));
      return !at_a.empty() && !at_b.empty();
    }));
    EXPECT_EQ(base::ByteVec(payload_of(at_a[0].raw).begin(), payload_of(at_a[0].raw).end()), to_a);
    EXPECT_EQ(base::ByteVec(payload_of(at_b[0].raw).begin(), payload_of(at_b[0].raw).end()), to_b);
  }

  base::log::Capture logs;
  base::BlockingPool pool{2};
  // GetParam can be used in a member initialiser because gtest sets the parameter before it
  // constructs the fixture.
  KissTncSim sim{{.mode = GetParam().mode, .ready = ReadyScript::Ready}};
  TestNetwork net;
  LiveInterfaces live{net};
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.kiss.a");
  Endpoint& dest_b = b.add_destination("harness.kiss.b");
  // Both arrays are indexed by the TNC side, 0 for `a` and 1 for `b`.
  base::TaskHandle readers[2];
  iface::SharedFlag online[2];
};

TEST_P(KissTncTest, SetUpThenAnnouncesAndDataBothWays) {
  ASSERT_TRUE(sim.ok());
  start(a, 0, 9600);
  start(b, 1, 115200);
  exchange_both_ways(1);

  // Each TNC got its set-up commands before any data, and saw its line's speed.
  for (int side : {0, 1}) {
    SCOPED_TRACE(side);
    const auto frames = sim.frames(side);
    ASSERT_FALSE(frames.empty());
    // Command 0x00 marks KISS data. With four set-up commands, frames 0 to 3 must be something
    // else and frame 4 the first data; AX.25 has one more, which moves its first data to frame 5.
    const uint8_t setup_count = GetParam().mode == TncMode::Kiss ? 4 : 5;
    for (uint8_t i = 0; i < setup_count; ++i) EXPECT_NE(frames[i].command, 0x00);
    EXPECT_EQ(frames[setup_count].command, 0x00);
    auto line = sim.line_settings(side);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->ospeed, side == 0 ? 9600u : 115200u);
    EXPECT_TRUE(sim.rejected(side).empty()) << "every UI header was well formed";
  }
  // The simulator answers READY, so neither interface should have had to fall back on its flow
  // control timeout.
  EXPECT_EQ(logs.count("AX.25 KISS flow control timeout, unlocking"), 0u);
  EXPECT_EQ(logs.count("KISS flow control timeout, proceeding anyway"), 0u);
}

TEST_P(KissTncTest, UnpluggedTncLeavesTheInterfaceOfflineAfterOneReadError) {
  ASSERT_TRUE(sim.ok());
  start(a, 0, 9600);
  start(b, 1, 9600);
  // A full exchange first proves that both sides work, so the offline state seen later comes from
  // the unplugging.
  exchange_both_ways(1);
  sim.unplug(0);
  const char* read_error = GetParam().mode == TncMode::Kiss ? "KISS read error" : "AX.25 KISS read error";
  // Once the reader has finished it can log nothing more, which makes the count of one below
  // final.
  ASSERT_TRUE(net.run_until([&] { return readers[0].is_finished(); })) << "the reader ends: no spinning";
  EXPECT_EQ(logs.count(read_error), 1u);
  EXPECT_FALSE(online[0]->load());
  // Losing one TNC must not affect the interface on the other.
  EXPECT_TRUE(online[1]->load());
}

// The case name becomes the suffix of the test name, as in
// Modems/KissTncTest.SetUpThenAnnouncesAndDataBothWays/Ax25.
INSTANTIATE_TEST_SUITE_P(Modems, KissTncTest,
                         ::testing::Values(ModemCase{"Kiss", TncMode::Kiss}, ModemCase{"Ax25", TncMode::Ax25}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiss_tnc_test
}  // namespace rns::harness
