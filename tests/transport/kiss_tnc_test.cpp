// Two transport actors joined by the KISS and AX.25 KISS interfaces through a pair of
// simulated TNCs on pseudo-terminals: set-up, announces and data both ways, READY pacing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "rns-interface/serial/ax25kiss.hpp"
#include "rns-interface/serial/kiss_iface.hpp"
#include "rns-interface/serial/termios.hpp"
#include "rns-interface/unique_fd.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/live.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"
#include "tests/serial_fixtures/kiss_tnc_sim.hpp"

// POSIX leaves the declaration of environ to the program. The spawn test below passes it on, so
// the simulator runs with this process's environment.
extern char** environ;

namespace rns::harness {
namespace kiss_tnc_test {
namespace {

using serial_fixtures::KissTncSim;
using serial_fixtures::ReadyScript;
using serial_fixtures::TncMode;
using transport::InboundPacket;

struct ModemCase {
  const char* name;
  TncMode mode;
};

// Nodes a and b have no connection in the network itself, so whatever they hear from each other
// went through the simulator. The parameter picks the simulator's mode and, in start(), the
// matching interface kind; the two have to agree.
class KissTncTest : public ::testing::TestWithParam<ModemCase> {
 protected:
  // The interfaces got a pointer to the pool through runtime(), so the network is shut down before
  // the pool is joined. Joined first, the pool could wait on work that a running interface still
  // holds.
  void TearDown() override {
    net.shutdown();
    pool.join();
  }

  iface::SerialRuntime runtime() { return {net.executor(), &pool, &net.timers()}; }

  // Starts the interface of `node` on TNC `side` of the simulator.
  void start(Node& node, int side, uint32_t speed) {
    // The two modes need different config types but give the same kind of handle, so a lambda
    // called on the spot lets the lines after it treat both alike.
    auto handle = [&] {
      if (GetParam().mode == TncMode::Kiss) {
        iface::KissConfig config{.name = "tnc", .port = sim.device(side), .speed = speed};
        config.txdelay = iface::kiss_time_units(350);
        config.persistence = 64;
        config.slottime = iface::kiss_time_units(20);
        config.txtail = iface::kiss_time_units(20);
        config.flow_control = true;
        return iface::start_kiss_interface(runtime(), std::move(config), live.next_id(node), node.inbox());
      }
      // Side 1 gives its callsign in lower case on purpose. The header check tested further down
      // refuses lower-case letters, so an empty rejected() list needs the interface to have raised
      // them to capitals.
      auto config = iface::new_ax25kiss_interface_config("tnc", sim.device(side), side == 0 ? "N0CALL" : "n1abc", 3);
      config.speed = speed;
      config.flow_control = true;
      return iface::start_ax25_kiss_interface(runtime(), std::move(config), live.next_id(node), node.inbox());
    }();
    // A fatal assertion in a helper ends the helper, not the test that called it.
    ASSERT_TRUE(handle) << handle.error().message();
    // The reader task and the online flag are copied out here because the handle is moved away two
    // lines below. The unplug test watches both by side number.
    readers[side] = handle->driver_task;
    online[side] = handle->online;
    live.attach(node, std::move(*handle));
  }

  void exchange_both_ways(uint8_t round) {
    // Both watches are set before the first announce goes out, so neither announce can pass
    // unseen. The data packets wait until both were heard, since a sender learns the way to a
    // destination from its announce.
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
    // The vectors live outside the predicate because it runs repeatedly and take() hands packets
    // over: one that came for a in an early round must still be there when b's arrives later.
    std::vector<InboundPacket> at_a, at_b;
    ASSERT_TRUE(net.run_until([&] {
      for (auto& p : dest_a.take<InboundPacket>()) at_a.push_back(std::move(p));
      for (auto& p : dest_b.take<InboundPacket>()) at_b.push_back(std::move(p));
      return !at_a.empty() && !at_b.empty();
    }));
    EXPECT_EQ(base::ByteVec(payload_of(at_a[0].raw).begin(), payload_of(at_a[0].raw).end()), to_a);
    EXPECT_EQ(base::ByteVec(payload_of(at_b[0].raw).begin(), payload_of(at_b[0].raw).end()), to_b);
  }

  // Declared first, so it is built before the other members and destroyed after them; messages
  // from set-up and teardown fall inside the capture.
  base::log::Capture logs;
  base::BlockingPool pool{2};
  KissTncSim sim{{.mode = GetParam().mode, .ready = ReadyScript::Ready}};
  TestNetwork net;
  LiveInterfaces live{net};
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.kiss.a");
  Endpoint& dest_b = b.add_destination("harness.kiss.b");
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
    const uint8_t setup_count = GetParam().mode == TncMode::Kiss ? 4 : 5;
    // Set-up commands come first and data, command 0x00, follows directly. In KISS mode frames 0
    // to 3 are set-up and frame 4 is data; in AX.25 mode frames 0 to 4 are set-up and frame 5 is
    // data.
    for (uint8_t i = 0; i < setup_count; ++i) EXPECT_NE(frames[i].command, 0x00);
    EXPECT_EQ(frames[setup_count].command, 0x00);
    auto line = sim.line_settings(side);
    ASSERT_TRUE(line);
    // The speed is compared as a plain number of baud, not as a termios B constant. The sides were
    // started at different speeds, so settings that reached the wrong line would show.
    EXPECT_EQ(line->ospeed, side == 0 ? 9600u : 115200u);
    EXPECT_TRUE(sim.rejected(side).empty()) << "every UI header was well formed";
  }
  // With READY scripted after data, a sender under flow control should be released by the TNC and
  // not by its own timeout. Both messages are checked in both modes, though one interface kind
  // runs at a time.
  EXPECT_EQ(logs.count("AX.25 KISS flow control timeout, unlocking"), 0u);
  EXPECT_EQ(logs.count("KISS flow control timeout, proceeding anyway"), 0u);
}

TEST_P(KissTncTest, UnpluggedTncLeavesTheInterfaceOfflineAfterOneReadError) {
  ASSERT_TRUE(sim.ok());
  start(a, 0, 9600);
  start(b, 1, 9600);
  exchange_both_ways(1);
  sim.unplug(0);
  const char* read_error = GetParam().mode == TncMode::Kiss ? "KISS read error" : "AX.25 KISS read error";
  // Waiting for the task to end first makes the count below final: a reader that has finished
  // can't log a second error.
  ASSERT_TRUE(net.run_until([&] { return readers[0].is_finished(); })) << "the reader ends: no spinning";
  EXPECT_EQ(logs.count(read_error), 1u);
  EXPECT_FALSE(online[0]->load());
  EXPECT_TRUE(online[1]->load());
}

TEST(KissTncSimHeaderCheck, PassesOnlyWellFormedUiHeaders) {
  const base::ByteVec packet = {0x01};
  // The callsign N0C fills bytes 7 to 9 of the header, which leaves bytes 10 to 12 as fill before
  // the SSID byte at 13. The case that puts an X at 12 therefore makes a letter follow the fill.
  const base::ByteVec good = iface::ax25_ui_frame(iface::new_ax25kiss_interface_config("a", "p", "N0C", 15), packet);
  struct Case {
    const char* what;
    size_t at;  // the byte changed, or past the end for none
    uint8_t value;
    bool valid;
  };
  // AX.25 carries address characters shifted left by one, hence the shifts. Bit 0 of an SSID byte
  // marks the last address: it must be clear at byte 6 (0x61 sets it) and set at byte 13 (0x60
  // clears it).
  const Case cases[] = {
      {"as encoded", 99, 0, true},
      {"another destination", 0, 'B' << 1, false},
      {"destination end-of-address bit", 6, 0x61, false},
      {"source without end-of-address bit", 13, 0x60, false},
      {"lower-case source", 7, 'n' << 1, false},
      {"character after the fill", 12, 'X' << 1, false},
      {"not UI", 14, 0x13, false},
      {"layer 3 protocol", 15, 0xCC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ByteVec frame = good;
    if (c.at < frame.size()) frame[c.at] = c.value;
    EXPECT_EQ(serial_fixtures::ax25_header_valid(frame), c.valid);
  }
  // Fifteen bytes end just before the protocol byte at index 15, so the header is incomplete
  // although what is there is right.
  EXPECT_FALSE(serial_fixtures::ax25_header_valid(base::ByteVec(good.begin(), good.begin() + 15)));
}

// Reads what arrives on `fd` until `count` bytes came or nothing came for 10 s.
base::ByteVec read_some_within(int fd, size_t count) {
  base::ByteVec got;
  while (got.size() < count) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    // The 10 s apply to a single wait and start again after each chunk. A timeout or an error ends
    // the loop with what has come so far, and the result can exceed `count`, as a read takes up to
    // 256 bytes.
    if (::poll(&entry, 1, 10000) <= 0) break;
    uint8_t buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// A device of the simulator program, opened raw as a modem interface would.
iface::UniqueFd open_raw(const std::string& path) {
  iface::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  auto current = iface::read_serial_termios(fd.get());
  EXPECT_TRUE(current);
  if (current) {
    EXPECT_TRUE(iface::write_serial_termios(fd.get(), iface::serial_termios(*current, 9600, {})));
  }
  return fd;
}

TEST(KissTncSimProgram, PassesDataFramesBetweenItsTwoDevicesAndEndsWithItsInput) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 don't
  // inherit the flag. If the child kept a copy of in[1], closing `input` later would not give it
  // an end of input.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = TOOL_KISS_TNC_SIM_PATH, ready = "--ready", one = "one";
  char* argv[] = {program.data(), ready.data(), one.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  iface::UniqueFd input(in[1]), output(out[0]);

  std::string text;
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const base::ByteVec got = read_some_within(output.get(), 1);
    if (got.empty()) break;
    text.append(got.begin(), got.end());
  }
  // For "tnc0 /dev/pts/5\ntnc1 /dev/pts/6\n", `second` is 15. The first path is the 10 characters
  // from 5, the second starts at 21 and ends before the newline at 31, again 10 characters.
  const size_t first = text.find("tnc0 "), second = text.find("\ntnc1 ");
  ASSERT_TRUE(first == 0 && second != std::string::npos) << text;
  iface::UniqueFd tnc0 = open_raw(text.substr(5, second - 5));
  iface::UniqueFd tnc1 = open_raw(text.substr(second + 6, text.find('\n', second + 1) - second - 6));

  // The payload holds 0xC0, the KISS frame delimiter, so the frame passes whole only if the
  // escaped form survives the trip.
  const base::ByteVec frame = iface::kiss_frame(base::ByteVec{0x41, 0xC0, 0x42});
  ASSERT_EQ(::write(tnc0.get(), frame.data(), frame.size()), ssize_t(frame.size()));
  EXPECT_EQ(read_some_within(tnc1.get(), frame.size()), frame);
  EXPECT_EQ(read_some_within(tnc0.get(), 4), (base::ByteVec{0xC0, 0x0F, 0x01, 0xC0})) << "READY as scripted";

  // Closing the write end is the program's signal to stop. It has to come before waitpid, which
  // blocks until the child has ended.
  input.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Modems, KissTncTest,
                         ::testing::Values(ModemCase{"Kiss", TncMode::Kiss}, ModemCase{"Ax25", TncMode::Ax25}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiss_tnc_test
}  // namespace rns::harness
