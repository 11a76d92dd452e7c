// Multi-radio RNode interfaces against the simulated device: each radio talks to single-radio
// RNodes on its own channel.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/log.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/serial/rnode/multi.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "tests/harness/rnode_sim.hpp"
#include "tests/harness/rnode_sim_multi.hpp"

namespace rns::harness {
namespace rnode_multi_interface_test {
namespace {

using base::ByteVec;

// One simulated device with three radios is driven by a single multi-radio interface that yields a
// separate handle for each configured port. Single-radio RNodes in the same simulator act as the
// far ends, one on each of two frequencies. Each handle has its own interface id, and an inbound
// frame carries the id of the interface that heard it, which is how the tests tell a correct
// crossing from a stray one. The other tests compare the bytes the device received and follow its
// online state through a reset.
constexpr uint64_t kMultiA = 1;
constexpr uint64_t kMultiB = 2;
constexpr uint64_t kSingleA = 3;
constexpr uint64_t kSingleB = 4;
constexpr uint32_t kChannelB = 869525000;

iface::RNodeSubInterfaceConfig sub(std::string name, uint8_t vport, uint32_t frequency) {
  iface::RNodeSubInterfaceConfig config;
  config.name = std::move(name);
  config.vport = vport;
  config.radio.frequency = frequency;
  return config;
}

class RNodeMultiFixture : public ::testing::Test, public iface::testing::InterfaceFixture {
 protected:
  // Aborts the drivers while the device and the simulator, both members, still exist.
  ~RNodeMultiFixture() override {
    for (auto& handle : handles) handle.driver_task.abort();
  }

  // Multi[A] on port 0 at 868 MHz, Multi[B] on port 2 at 869.525 MHz.
  void start_multi() {
    // Ids and sub-interfaces are matched by position: the first id belongs to A on port 0, the
    // second to B on port 2. The handles come back in the same order, so handles[0] is A and
    // handles[1] is B.
    auto config = iface::new_rnode_multi_config("Multi", device.pty_path());
    config.subinterfaces = {sub("A", 0, 868000000), sub("B", 2, kChannelB)};
    auto started = iface::testing::finish_on(
        runtime, iface::start_rnode_multi_interface(runtime.executor(), config, {kMultiA, kMultiB}, *inbox, timers));
    ASSERT_TRUE(started) << started.error().message();
    for (auto& handle : *started) handles.push_back(std::move(handle));
  }

  // Throws on failure, as ASSERT cannot be used in a function that returns a reference.
  iface::InterfaceHandle& start_single(const std::string& name, size_t radio, uint32_t frequency, uint64_t id) {
    iface::RNodeConfig config{.name = name, .port = sim.pty_path(radio)};
    config.radio.frequency = frequency;
    auto started = iface::testing::finish_on(
        runtime, iface::start_rnode_interface(runtime.executor(), config, *inbox, id, timers));
    if (!started) throw std::runtime_error(started.error().message());
    handles.push_back(std::move(*started));
    return handles.back();
  }

  // The next frame the transport got: its interface, bytes and signal.
  std::optional<rns::transport::InboundFrame> next_frame() {
    auto command = next_command();
    if (!command) return std::nullopt;
    auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&*command);
    // A command of another kind also gives an empty result, so the caller's check fails on it.
    if (!inbound) return std::nullopt;
    return inbound->frame;
  }

  void expect_crossing(iface::InterfaceHandle& from, uint64_t to, float rssi, float snr) {
    // The sender's id is part of the packet, so a frame from an earlier crossing cannot pass for
    // this one: id 3 sends 51 03 C0. The last byte is the KISS delimiter and must survive
    // escaping.
    const ByteVec packet{0x51, static_cast<uint8_t>(from.id), 0xC0};
    ASSERT_TRUE(from.transmit.try_send(base::Bytes(packet)));
    auto got = next_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->interface_id, to);
    EXPECT_EQ(got->raw.to_vec(), packet);
    // Exact comparison works because these values, whole numbers in the tests, have exact float
    // representations.
    EXPECT_EQ(got->rssi, rssi);
    EXPECT_EQ(got->snr, snr);
  }

  RNodeSimulator sim;
  // Built on `sim`, so it is declared after it and destroyed before it. It has ports 0 to 2, of
  // which the tests configure 0 and 2.
  RNodeMultiSimulator device{sim, 3};
  std::deque<iface::InterfaceHandle> handles;
};

TEST_F(RNodeMultiFixture, EachRadioExchangesPacketsWithASingleRadioOnItsOwnChannel) {
  const size_t single_a = sim.add_pty_radio();
  const size_t single_b = sim.add_pty_radio();
  // A signal belongs to the radio that receives. RSSI is the byte less 157 (0x64 is 100, giving
  // -57) and SNR the value divided by 4 (-8 gives -2).
  sim.set_signal(single_a, 0x50, -12);          // -77 dBm, -3 dB
  sim.set_signal(single_b, 0x64, -8);           // -57 dBm, -2 dB
  sim.set_signal(device.radio(0), 0x40, 20);    // -93 dBm, 5 dB
  sim.set_signal(device.radio(2), 0x30, 4);     // -109 dBm, 1 dB
  start_multi();
  auto& a = handles[0];
  auto& b = handles[1];
  auto& x = start_single("X", single_a, 868000000, kSingleA);
  auto& y = start_single("Y", single_b, kChannelB, kSingleB);
  // Packets may be sent only after all four radios are configured, since one not yet on its
  // channel would hear nothing.
  ASSERT_TRUE(sim.wait_for_frames(device.radio(0), 6));
  ASSERT_TRUE(sim.wait_for_frames(device.radio(2), 6));
  ASSERT_TRUE(sim.wait_for_frames(single_a, 11));
  ASSERT_TRUE(sim.wait_for_frames(single_b, 11));
  EXPECT_FALSE(sim.state(device.radio(1)).on) << "port 1 is not configured";

  expect_crossing(a, kSingleA, -93.0f, 5.0f);
  expect_crossing(x, kMultiA, -77.0f, -3.0f);
  expect_crossing(y, kMultiB, -57.0f, -2.0f);
  expect_crossing(b, kSingleB, -109.0f, 1.0f);
  // Each crossing took one frame from the inbox, so anything left over was heard by a radio that
  // should not have.
  EXPECT_FALSE(inbox_rx->try_recv()) << "a packet crossed to another channel";
  EXPECT_EQ(a.rx_bytes->load(), 3u);
  EXPECT_EQ(b.tx_bytes->load(), 3u);
}

TEST_F(RNodeMultiFixture, DeviceSeesDetectThenEachRadiosConfigurationAndItsAnswersAreLogged) {
  base::log::Capture capture;
  start_multi();
  // The order matters as much as the bytes: detect first, then the complete configuration of A,
  // then that of B.
  ByteVec expected = iface::rnode_multi_detect_frames();
  for (const auto& s : {sub("A", 0, 868000000), sub("B", 2, kChannelB)}) {
    const ByteVec frames = iface::rnode_multi_config_frames(s.vport, s);
    expected.insert(expected.end(), frames.begin(), frames.end());
  }
  // 5 detect frames and 7 for each of the two sub-interfaces, 19 in all.
  ASSERT_TRUE(device.wait_for_frames(5 + 2 * 7));
  EXPECT_EQ(device.transcript(), expected);
  // Three modules are reported although two are configured: the device names every radio it has.
  ASSERT_TRUE(capture.wait_for("RNodeMulti radio module reported", 3));
  EXPECT_EQ(capture.count("RNodeMulti device detected"), 1u);
  EXPECT_EQ(capture.count("RNodeMulti firmware version 1.74"), 1u);
  // The firmware is equal to the required version, which is enough to avoid the warning.
  EXPECT_EQ(capture.count("RNodeMulti firmware 1.74 below required 1.74"), 0u);
  EXPECT_TRUE(capture.wait_for("RNodeMulti sub-interface radio online", 2));
}

TEST_F(RNodeMultiFixture, DeviceResetTakesBothRadiosOffline) {
  base::log::Capture capture;
  start_multi();
  // The interface must have detected the device before the reset, so that the flags have an online
  // state to leave.
  ASSERT_TRUE(capture.wait_for("RNodeMulti device detected", 1));
  EXPECT_TRUE(handles[0].online->load());
  device.reset();
  // The log line is awaited first, because the reset is read on the driver's own time and the
  // flags might still be up before then.
  ASSERT_TRUE(capture.wait_for("RNodeMulti device reset detected", 1));
  EXPECT_FALSE(handles[0].online->load());
  EXPECT_FALSE(handles[1].online->load());
}

}  // namespace
}  // namespace rnode_multi_interface_test
}  // namespace rns::harness
