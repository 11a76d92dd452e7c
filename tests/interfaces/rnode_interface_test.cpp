// RNode interfaces against the simulated radios: over ptys and loopback TCP, between transport
// actors, and the connection's life on a manual clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "tests/harness/live.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"
#include "tests/harness/rnode_sim.hpp"

namespace rns::harness {
namespace rnode_interface_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using transport::InboundPacket;

// RNode interfaces run against simulated radios and are judged by the bytes the radios received,
// the packets that reached the inbox and the log. The fixture tests move a manual clock, so
// back-off and polling happen when the test advances it, while real waiting is kept for work done
// on its own time by the simulator and the drivers. The last test leaves the fixture and joins two
// transport nodes on a TestNetwork, one radio reached by pty and the other by TCP. In each test a
// radio is set up before the interface that opens it is started.
iface::RNodeConfig radio_config(std::string name, std::string port, uint8_t spreading_factor = 7) {
  iface::RNodeConfig config{.name = std::move(name), .port = std::move(port)};
  config.radio.spreading_factor = spreading_factor;
  return config;
}

// Adds the simulated radios and a store of started handles to the interface fixture, which brings
// the runtime, inbox, timers and logs used below.
class RNodeFixture : public ::testing::Test, public iface::testing::InterfaceFixture {
 protected:
  // The body runs before the members and the base are destroyed, so the drivers are told to end
  // while the simulator and the runtime still exist.
  ~RNodeFixture() override {
    for (auto& handle : handles) handle.driver_task.abort();
  }

  // Blocks until the start has finished. A failure is thrown because ASSERT needs a function
  // returning void; gtest turns the exception into a test failure.
  iface::InterfaceHandle& start(iface::RNodeConfig config, uint64_t id) {
    auto started = iface::testing::finish_on(runtime, iface::start_rnode_interface(runtime.executor(), config,
                                                                                   *inbox, id, timers));
    if (!started) throw std::runtime_error(started.error().message());
    handles.push_back(std::move(*started));
    return handles.back();
  }

  void send(iface::InterfaceHandle& handle, const ByteVec& packet) {
    ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec(packet))));
  }

  // Measures its deadline on the real clock, since the manual one stands still while other work
  // proceeds. The condition is tested before the deadline, so one that already holds succeeds
  // without sleeping.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = iface::testing::event_deadline();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);  // polling real state, not time under test
    }
    return true;
  }

  RNodeSimulator sim;
  // A deque because push_back leaves existing elements in place, where a growing vector may move
  // them; tests hold one handle by reference while starting the next.
  std::deque<iface::InterfaceHandle> handles;  // references stay valid
};

TEST_F(RNodeFixture, FramesCrossOnlyToRadiosOnTheSameChannelWithRssiAndSnr) {
  for (int i = 0; i < 3; ++i) sim.add_pty_radio();
  // The RSSI byte is offset by 157 and the SNR byte counts quarter decibels: 0x50 is 80, 80 - 157
  // = -77, and -12 / 4 = -3.
  sim.set_signal(0, 0x50, -12);  // -77 dBm, -3 dB
  auto& a = start(radio_config("A", sim.pty_path(0)), 1);
  // Spreading factor 8 against the default 7 of the other two puts this radio on a different
  // channel, although its frequency is the same.
  start(radio_config("B", sim.pty_path(1), 8), 2);
  auto& c = start(radio_config("C", sim.pty_path(2)), 3);
  // Detect and configuration make 11 frames. The receiving radio must have them all before the
  // first packet is aired, or it might not be listening yet.
  ASSERT_TRUE(sim.wait_for_frames(2, 11));

  // 0xC0 is the KISS frame delimiter, so this packet arrives whole only if the byte is escaped on
  // the way out and restored on the way in.
  send(a, ByteVec{0x01, 0xC0, 0x02});
  auto first = next_command();
  ASSERT_TRUE(first);
  auto* inbound = std::get_if<transport::cmd::Inbound>(&*first);
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->frame.interface_id, 3u);
  EXPECT_EQ(inbound->frame.raw.to_vec(), (ByteVec{0x01, 0xC0, 0x02}));
  EXPECT_EQ(inbound->frame.rssi, -77.0f);
  EXPECT_EQ(inbound->frame.snr, -3.0f);

  send(c, ByteVec{0x03});
  auto second = next_inbound();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, 1u);  // the other SF heard neither
  EXPECT_FALSE(inbox_rx->try_recv());
  // Counts the three packet bytes, without the extra byte that escaping 0xC0 adds on the line. The
  // byte this interface sent itself is not included.
  EXPECT_EQ(c.rx_bytes->load(), 3u);
}

TEST_F(RNodeFixture, StartSendsDetectThenConfigurationAndAwaitsNoReply) {
  struct Case {
    const char* what;
    iface::RNodeRadio radio;
    uint8_t firmware_minor;
    bool silent;
  };
  iface::RNodeRadio f915;
  f915.frequency = 915000000;
  iface::RNodeRadio limited;
  limited.airtime_limit_short = 12.5f;
  const Case cases[] = {
      {"default, firmware 1.51", iface::RNodeRadio{}, 51, false},
      {"915 MHz, firmware 1.52", f915, 52, false},
      {"airtime 12.5 %, silent radio", limited, 52, true},
  };
  uint64_t id = 10;
  // Each pass adds a new radio to the same simulator and takes a new interface id (11, 12, 13), so
  // the interfaces left running by earlier passes do not mix with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A capture for each pass, so the counts below start from zero.
    base::log::Capture capture;
    sim.set_firmware(1, c.firmware_minor);
    const size_t radio = sim.add_pty_radio();
    if (c.silent) sim.set_mode(radio, SimRadioMode::Silent);
    iface::RNodeConfig config{.name = "R", .port = sim.pty_path(radio), .radio = c.radio};
    start(config, ++id);
    const ByteVec configuration = iface::rnode_config_frames(c.radio);
    ByteVec expected = iface::rnode_detect_frames();
    expected.insert(expected.end(), configuration.begin(), configuration.end());
    // Waits for at least the expected length and then compares exactly: surplus bytes show up as a
    // mismatch instead of a timeout.
    ASSERT_TRUE(wait_until([&] { return sim.transcript(radio).size() >= expected.size(); }));
    EXPECT_EQ(sim.transcript(radio), expected);
    // The configuration names no speed, so this is the default.
    EXPECT_EQ(sim.line_speed(radio), 115200u);
    if (c.silent) {
      // The whole configuration was written although the radio answered nothing, which shows that
      // the start does not wait for the detect reply.
      EXPECT_EQ(capture.count("RNode detected"), 0u);
      continue;
    }
    ASSERT_TRUE(capture.wait_for("RNode firmware version 1." + std::to_string(c.firmware_minor), 1));
    EXPECT_EQ(capture.count("RNode detected"), 1u);
    // The warning follows the version line: wait for it rather than race it.
    if (c.firmware_minor == 51) {
      // 1.51 lies just below the required version and 1.52 is equal to it, so the two cases cover
      // both sides of the limit.
      EXPECT_TRUE(capture.wait_for("RNode firmware 1.51 below required 1.52", 1));
    } else {
      EXPECT_EQ(capture.count("RNode firmware 1.51 below required 1.52"), 0u);
    }
  }
}

TEST_F(RNodeFixture, UnplugReconnectsEveryFiveSecondsUntilReplugged) {
  base::TempDir dir("rnode-link");
  const size_t radio = sim.add_pty_radio();
  const std::filesystem::path link = dir.path() / "rnode";
  // The interface keeps opening the same path while the test changes what the link points to.
  std::filesystem::create_symlink(sim.pty_path(radio), link);
  auto& handle = start(radio_config("R", link.string()), 1);
  ASSERT_TRUE(sim.wait_for_frames(radio, 11));

  sim.hang_up(radio);
  // The freed pty's number goes to the next pty any program opens, often a parallel test's:
  // the unplugged radio's path leads nowhere, so the retries cannot reach that one.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir.path() / "unplugged", link);
  // The clock may move only once the driver is in its sleep: a sleep begun after the advance would
  // count its five seconds from the new time and would not wake.
  ASSERT_TRUE(sleeping_after("RNode reconnecting", 1, logs));
  EXPECT_EQ(logs.count("RNode read error"), 1u);
  EXPECT_FALSE(handle.online->load());
  // Each five-second step brings one more failed attempt: the first at 5 s, the second at 10 s.
  // The third, at 15 s, finds the radio again.
  for (size_t failures = 1; failures <= 2; ++failures) {
    timers.advance(5s);
    ASSERT_TRUE(sleeping_after("RNode reconnect failed", failures, logs));
  }

  std::filesystem::remove(link);
  // The link is put back before the next step of the clock, so the coming attempt already finds
  // the path that replug returned.
  std::filesystem::create_symlink(sim.replug(radio), link);
  timers.advance(5s);
  // The count goes on across the replug: 11 frames from the first connection and 11 from this one.
  ASSERT_TRUE(sim.wait_for_frames(radio, 22));  // detect and configuration again
  ASSERT_TRUE(wait_until([&] { return handle.online->load(); }));
  EXPECT_EQ(logs.count("RNode reconnect failed"), 2u);
}

TEST_F(RNodeFixture, StopWhileConnectedDetachesAndDuringBackOffSendsNothing) {
  const size_t connected = sim.add_pty_radio();
  const size_t unplugged = sim.add_pty_radio();
  auto& first = start(radio_config("R1", sim.pty_path(connected)), 1);
  auto& second = start(radio_config("R2", sim.pty_path(unplugged)), 2);
  ASSERT_TRUE(sim.wait_for_frames(connected, 11));
  ASSERT_TRUE(sim.wait_for_frames(unplugged, 11));

  iface::request_rnode_stop(1);
  ASSERT_TRUE(first.driver_task.wait_for(10s));
  // The frames are compared from the back, because the transcript begins with the detect and
  // configuration bytes. The size test comes first, as std::equal would otherwise read past the
  // start of a short transcript.
  const ByteVec detach = iface::rnode_detach_frames();
  // The driver ends once the frames are written; the simulator reads them a moment later.
  EXPECT_TRUE(wait_until([&] {
    const ByteVec transcript = sim.transcript(connected);
    return transcript.size() >= detach.size() && std::equal(detach.rbegin(), detach.rend(), transcript.rbegin());
  })) << "the transcript does not end with the detach frames";
  EXPECT_EQ(logs.count("RNode detach sequence sent"), 1u);

  sim.hang_up(unplugged);
  ASSERT_TRUE(sleeping_after("RNode reconnecting", 1, logs));
  // Taken after the hang-up, so any byte written from here on would show as growth.
  const size_t before = sim.transcript(unplugged).size();
  iface::request_rnode_stop(2);
  // The clock is not advanced here, so the driver ends because the stop request interrupts the
  // back-off, not because the five seconds ran out.
  ASSERT_TRUE(second.driver_task.wait_for(10s));
  EXPECT_EQ(logs.count("RNode stop requested during reconnect backoff"), 1u);
  EXPECT_EQ(sim.transcript(unplugged).size(), before);
  iface::request_rnode_stop(2);
  EXPECT_EQ(logs.count("RNode stop signal sent"), 2u);  // the second found no entry
}

TEST_F(RNodeFixture, ReadyZeroHoldsPacketsUntilReadyOneButNotTheDetach) {
  const size_t sender = sim.add_pty_radio();
  const size_t receiver = sim.add_pty_radio();
  // Set before the start, so the radio holds from its first frame on.
  sim.set_mode(sender, SimRadioMode::HoldReady);
  iface::RNodeConfig config = radio_config("R", sim.pty_path(sender));
  config.flow_control = true;
  auto& handle = start(config, 1);
  start(radio_config("Other", sim.pty_path(receiver)), 2);
  ASSERT_TRUE(sim.wait_for_frames(receiver, 11));

  // The radio reports READY 0 for every frame it airs, and that report is read on its own time:
  // a packet sent before it was read still goes out. Sends packets from `first` until one is
  // held (the writer sleeps, polling the ready flag); those that went out are taken from the
  // inbox. Returns the held one.
  auto send_until_held = [&](uint8_t first) -> std::optional<uint8_t> {
    // At most five tries. If 0x22 goes out and 0x23 is held, the result is 0x23; if all five go
    // out, it is empty and the caller's ASSERT fails.
    for (uint8_t packet = first; packet < first + 5; ++packet) {
      // Counted before the send; a count taken afterwards could already include this packet, and
      // the wait would not see it go out.
      const size_t written = sim.frames(sender).size();
      send(handle, ByteVec{packet});
      bool held = false;
      if (!wait_until([&] {
            // Either outcome ends the wait: a sleeping writer means the packet is held, a new
            // frame at the radio means it went out. The short limit lets both be checked in turn.
            held = timers.wait_for_sleepers(1, std::chrono::milliseconds(20));
            return held || sim.frames(sender).size() > written;
          }))
        return std::nullopt;
      if (held) return packet;
      auto went = next_inbound();
      // The packet that arrives must be the one just sent; anything else means that the order was
      // lost.
      if (!went || went->first != ByteVec{packet}) return std::nullopt;
    }
    return std::nullopt;
  };

  // This first packet passes, and airing it makes the radio report READY 0.
  send(handle, ByteVec{0x11});
  ASSERT_TRUE(next_inbound());
  const auto held = send_until_held(0x22);
  ASSERT_TRUE(held);
  // Ten times the step used below, yet the packet stays put: time alone does not release it.
  timers.advance(100ms);
  ASSERT_TRUE(timers.wait_for_sleepers(1));  // still polling
  EXPECT_FALSE(inbox_rx->try_recv());

  // READY 1 as a KISS frame: command 0x0F with the value 1 between two 0xC0 delimiters.
  sim.inject(sender, ByteVec{0xC0, 0x0F, 0x01, 0xC0});
  // Every check also moves the clock by 10 ms, because the writer sees the changed flag only when
  // its polling sleep ends.
  auto late = [&] {
    timers.advance(10ms);
    return !sim.frames(receiver).empty() && inbox_rx->len() > 0;
  };
  ASSERT_TRUE(wait_until(late));
  auto delivered = next_inbound();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->first, ByteVec{*held});

  // Held again after the frame READY 1 let out; the detach is written all the same.
  ASSERT_TRUE(send_until_held(0x33));
  iface::request_rnode_stop(1);
  // No READY 1 is injected this time. The clock still has to move so that the sleeping writer
  // wakes and finds the stop request.
  ASSERT_TRUE(wait_until([&] {
    timers.advance(10ms);
    return handle.driver_task.is_finished();
  }));
  EXPECT_EQ(logs.count("RNode detach sequence sent"), 1u);
}

// Two transport actors joined by the simulated air: one radio on a pty, one over "tcp://".
TEST(RNodeNetwork, TwoNodesExchangeAnnouncesAndDataBothWays) {
  TestNetwork net;
  LiveInterfaces live{net};
  RNodeSimulator sim;
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.rnode.a");
  Endpoint& dest_b = b.add_destination("harness.rnode.b");
  const size_t pty_radio = sim.add_pty_radio();
  const uint16_t port = sim.listen_tcp();

  // The coroutine refers to locals of this lambda, so the network is run until `started` is filled
  // before the lambda goes on. The outer optional tells whether the start has finished, the inner
  // expected whether it succeeded.
  auto start = [&](Node& node, iface::RNodeConfig config) {
    std::optional<std::expected<iface::InterfaceHandle, iface::InterfaceError>> started;
    asio::co_spawn(
        net.executor(),
        [&]() -> asio::awaitable<void> {
          auto starting = iface::start_rnode_interface(net.executor(), config, node.inbox(), live.next_id(node),
                                                       net.timers());
          started = co_await std::move(starting);
        },
        asio::detached);
    ASSERT_TRUE(net.run_until([&] { return started.has_value(); }));
    ASSERT_TRUE(*started) << started->error().message();
    live.attach(node, std::move(**started));
  };
  start(a, radio_config("radio-a", sim.pty_path(pty_radio)));
  start(b, radio_config("radio-b", "tcp://127.0.0.1:" + std::to_string(port)));
  // The TCP radio is counted once its connection exists, so the count is tested before radio 1 is
  // asked for its state.
  ASSERT_TRUE(net.run_until([&] { return sim.radio_count() == 2 && sim.state(1).on && sim.state(0).on; }));

  auto heard_by_b = b.watch_announces();
  auto heard_by_a = a.watch_announces();
  a.announce(dest_a);
  b.announce(dest_b);
  ASSERT_TRUE(net.run_until([&] { return heard_by_b.try_recv().has_value(); }));
  ASSERT_TRUE(net.run_until([&] { return heard_by_a.try_recv().has_value(); }));

  const ByteVec to_a{'t', 'o', ' ', 'a'};
  const ByteVec to_b{'t', 'o', ' ', 'b'};
  b.send_packet(data_packet(dest_a.hash(), to_a));
  a.send_packet(data_packet(dest_b.hash(), to_b));
  std::vector<InboundPacket> at_a, at_b;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& p : dest_a.take<InboundPacket>()) at_a.push_back(std::move(p));
    for (auto& p : dest_b.take<InboundPacket>()) at_b.push_back(std::move(p));
    return !at_a.empty() && !at_b.empty();
  }));
  EXPECT_EQ(ByteVec(payload_of(at_a[0].raw).begin(), payload_of(at_a[0].raw).end()), to_a);
  EXPECT_EQ(ByteVec(payload_of(at_b[0].raw).begin(), payload_of(at_b[0].raw).end()), to_b);
  // The simulator is declared after `net` and `live` and so is destroyed first; the interfaces are
  // removed and the network stopped while it still exists.
  for (auto& [id, name] : live.attached_interfaces(a)) live.remove(a, id);
  for (auto& [id, name] : live.attached_interfaces(b)) live.remove(b, id);
  net.shutdown();
}

}  // namespace
}  // namespace rnode_interface_test
}  // namespace rns::harness
