/*
 * Runs the start of a multi-radio device against a pseudo-terminal, with the test playing the
 * device on the master side. The fixture opens the pty, starts the interface on it and reads off
 * the start's bytes, so whatever a test reads next was written afterwards. Tests then send KISS
 * frames as the device and look at the inbound commands, the handles' flags and counters, and the
 * log. Time is a manual clock: a test waits until the tasks sleep on it before moving it. The last
 * test drives its own one-thread context by hand, because it has to see whether the start gives up
 * its thread.
 */
#include "rns-interface/serial/rnode/multi.hpp"

#include "rns-interface/iface_testing.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/pty_testing.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>

namespace rns::iface::rnode_multi_start_test {
namespace {

using namespace std::chrono_literals;
using testing::open_test_pty;
using testing::read_master;
using testing::TestPty;
using testing::write_master;

// Two different ids, so a frame credited to the wrong radio shows up in the comparison.
constexpr uint64_t kIdA = 21;
constexpr uint64_t kIdB = 22;

// Two radios on ports 0 and 1 that differ in frequency as well, so swapped configuration blocks
// would not compare equal. Tests may pass an empty path, because start_on_pty puts the pty's path
// in its place.
RNodeMultiConfig multi_on(const std::string& path) {
  auto config = new_rnode_multi_config("Multi", path);
  RNodeSubInterfaceConfig a;
  a.name = "A";
  a.vport = 0;
  RNodeSubInterfaceConfig b;
  b.name = "B";
  b.vport = 1;
  b.radio.frequency = 915000000;
  config.subinterfaces = {a, b};
  return config;
}

// Summed per radio through the real frame builder, since a block's length depends on the radio's
// settings and on how many bytes need escaping.
size_t config_block_size(const RNodeMultiConfig& config) {
  size_t n = 0;
  for (const auto& sub : config.subinterfaces) n += rnode_multi_config_frames(sub.vport, sub).size();
  return n;
}

// Descriptors of this process open on `path`.
size_t open_descriptors_on(const std::string& path) {
  // Each entry there is a symlink to what the descriptor is open on. The error_code form matters:
  // an entry may vanish between listing and reading, and such an entry then just does not match
  // instead of throwing.
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// Spins (without sleeping) until `done` or 10 s of real time.
template <typename Done>
bool eventually(Done done) {
  // Real time, not the fixture's manual clock: the awaited events happen on other threads or in
  // the kernel.
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The pty is a member so that its master side stays open for the whole test, after start_on_pty
// has returned.
class RNodeMultiStartTest : public testing::InterfaceFixture, public ::testing::Test {
 protected:
  // Starts `config` on a fresh pty and reads the detect and configuration blocks.
  std::vector<InterfaceHandle> start_on_pty(RNodeMultiConfig config) {
    pty = open_test_pty();
    EXPECT_TRUE(pty);
    config.port = pty->path;
    // The exact length of the start's output. Reading more would wait for bytes that do not come,
    // and reading less would leave a rest in front of the next expected frame.
    const size_t expected = rnode_multi_detect_frames().size() + config_block_size(config);
    // Two ids are passed whatever the configuration holds, so it must have exactly two records.
    auto started = testing::finish_on(
        runtime, start_rnode_multi_interface(runtime.executor(), config, {kIdA, kIdB}, *inbox, timers));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return {};
    start_bytes = read_master(pty->master.get(), expected);
    return std::move(*started);
  }

  // The next Inbound the interface handed to the transport.
  std::optional<rns::transport::InboundFrame> next_frame() {
    // Empty both when no command came and when the command is of another kind, so a caller's
    // ASSERT covers either case.
    auto command = next_command();
    if (!command) return std::nullopt;
    auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&*command);
    if (!inbound) return std::nullopt;
    return inbound->frame;
  }

  // A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
  void device_sends(const base::ByteVec& bytes) { ASSERT_TRUE(write_master(pty->master.get(), bytes)); }

  std::optional<TestPty> pty;
  base::ByteVec start_bytes;
};

TEST_F(RNodeMultiStartTest, StartWritesDetectThenEveryRadiosConfigurationAndReturnsOneHandlePerRadio) {
  const RNodeMultiConfig config = multi_on("");
  auto handles = start_on_pty(config);
  ASSERT_EQ(handles.size(), 2u);
  base::ByteVec want = rnode_multi_detect_frames();
  // The blocks must follow in record order behind a single detect block.
  for (const auto& sub : config.subinterfaces) {
    auto frames = rnode_multi_config_frames(sub.vport, sub);
    want.insert(want.end(), frames.begin(), frames.end());
  }
  EXPECT_EQ(start_bytes, want);
  // On Linux the master reports the line settings of the terminal side, so this shows the speed
  // the start has set there.
  auto line = read_serial_termios(pty->master.get());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->ospeed, 115200u);
  EXPECT_EQ(handles[0].name, "Multi[A]");
  EXPECT_EQ(handles[1].name, "Multi[B]");
  EXPECT_EQ(handles[0].id, kIdA);
  EXPECT_EQ(handles[1].id, kIdB);
  // Both radios expect the same bitrate although B has another frequency: frequency plays no part
  // in it.
  for (const auto& h : handles) {
    EXPECT_EQ(h.bitrate, 5468u);
    EXPECT_EQ(h.mtu, 500u);
    EXPECT_TRUE(h.online->load());
  }
  EXPECT_EQ(logs.count("RNodeMulti interface opened"), 1u);
  EXPECT_EQ(logs.count("RNodeMulti sub-interface configured"), 2u);
}

// The cases also fix the order of the checks. The last two have a path that does not exist either,
// yet report their own fault, so the records and the id count are checked before the device is
// opened.
TEST_F(RNodeMultiStartTest, FailedStartsCarryTheirStepsText) {
  auto valid_but_missing = multi_on("/nonexistent/corvanta-rnode-multi");
  auto invalid = valid_but_missing;
  invalid.subinterfaces[1].radio.spreading_factor = 13;
  // Holds pointers, so both configurations must outlive the table.
  struct Case {
    const RNodeMultiConfig* config;
    std::vector<uint64_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {&valid_but_missing, {kIdA, kIdB}, "send failed: RNodeMulti open: No such file or directory"},
      {&invalid, {kIdA, kIdB}, "send failed: RNodeMulti config: Invalid spreading factor 13 for sub-interface B"},
      {&valid_but_missing, {kIdA}, "send failed: RNodeMulti: 1 IDs provided but 2 sub-interfaces configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto started = testing::finish_on(
        runtime, start_rnode_multi_interface(runtime.executor(), *c.config, c.ids, *inbox, timers));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.text);
  }
  EXPECT_EQ(logs.count("RNodeMulti interface opened"), 0u);
}

TEST_F(RNodeMultiStartTest, EachRadiosDataReachesItsSubInterfaceWithItsSignal) {
  auto handles = start_on_pty(multi_on(""));
  // Select port 1, then its RSSI byte 0x64 and its SNR byte 0xF8. The next line does the same for
  // port 0 with 0x50 and 0x10.
  base::ByteVec stream{0xC0, 0x1F, 0x01, 0xC0, 0xC0, 0x23, 0x64, 0xC0, 0xC0, 0x24, 0xF8, 0xC0};
  stream.insert(stream.end(), {0xC0, 0x1F, 0x00, 0xC0, 0xC0, 0x23, 0x50, 0xC0, 0xC0, 0x24, 0x10, 0xC0});
  stream.insert(stream.end(), {0xC0, 0x90, 0x55, 0xC0});  // port 5: nobody
  // Command 0x10 is data for port 1 and 0x00 data for port 0. Port 0 is still the selected one
  // when B's packet comes, so the data command alone decides the radio, and the signals must have
  // been kept per radio.
  stream.insert(stream.end(), {0xC0, 0x10, 0xB1, 0xB2, 0xC0, 0xC0, 0x00, 0xA1, 0xC0});
  device_sends(stream);
  auto b = next_frame();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->interface_id, kIdB);
  EXPECT_EQ(b->raw.to_vec(), (base::ByteVec{0xB1, 0xB2}));
  // 0x64 is 100, and 100 - 157 = -57. 0xF8 read as a signed byte is -8, and a quarter of that is
  // -2.
  EXPECT_EQ(b->rssi, -57.0f);
  EXPECT_EQ(b->snr, -2.0f);
  auto a = next_frame();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->interface_id, kIdA);
  EXPECT_EQ(a->raw.to_vec(), (base::ByteVec{0xA1}));
  // 0x50 is 80, giving 80 - 157 = -77; 0x10 is 16 quarters, giving 4.
  EXPECT_EQ(a->rssi, -77.0f);
  EXPECT_EQ(a->snr, 4.0f);
  // The counters take payload bytes without framing, and the dropped packet for port 5 counts
  // nowhere.
  EXPECT_EQ(handles[1].rx_bytes->load(), 2u);
  EXPECT_EQ(handles[0].rx_bytes->load(), 1u);
}

TEST_F(RNodeMultiStartTest, PacketsGoOutBehindTheirRadiosSelectFrame) {
  auto handles = start_on_pty(multi_on(""));
  // The middle byte is the KISS frame delimiter, so it must go out escaped. The counter below
  // still expects 3, the length before escaping.
  const base::ByteVec packet{0x01, 0xC0, 0x02};
  ASSERT_TRUE(handles[1].transmit.try_send(base::Bytes(packet)));
  const base::ByteVec want = rnode_multi_select_frame(1, packet);
  EXPECT_EQ(read_master(pty->master.get(), want.size()), want);
  EXPECT_EQ(handles[1].tx_bytes->load(), 3u);
}

TEST_F(RNodeMultiStartTest, DeviceResetTakesBothOffline) {
  auto handles = start_on_pty(multi_on(""));
  // A reset frame with another argument must be ignored. The detect answer behind it is a marker:
  // frames are handled in order, so once it is logged the reader is past the reset frame.
  device_sends({0xC0, 0x55, 0x00, 0xC0, 0xC0, 0x08, 0x46, 0xC0});
  ASSERT_TRUE(logs.wait_for("RNodeMulti device detected", 1));
  EXPECT_TRUE(handles[0].online->load());
  device_sends({0xC0, 0x55, 0xF8, 0xC0});
  ASSERT_TRUE(logs.wait_for("RNodeMulti device reset detected", 1));
  // No wait is needed, because the handler clears the flags before it writes the log line.
  EXPECT_FALSE(handles[0].online->load());
  EXPECT_FALSE(handles[1].online->load());
  // The watchers look at the flags only between sleeps on the manual clock, so it has to move
  // before they can end.
  timers.advance(500ms);
  for (auto& h : handles) EXPECT_TRUE(h.driver_task.wait_for(testing::kEventLimit)) << "watcher still running";
}

TEST_F(RNodeMultiStartTest, OneBeaconWriteCarriesASelectAndDataPairPerRadio) {
  auto config = multi_on("");
  config.id_callsign = "N0CALL";
  config.id_interval = 600;
  auto handles = start_on_pty(config);
  // A packet goes out first because beacons depend on traffic: the end of this test expects none
  // when nothing was sent since the last one.
  const base::ByteVec packet{0x42};
  ASSERT_TRUE(handles[0].transmit.try_send(base::Bytes(packet)));
  const base::ByteVec sent = rnode_multi_select_frame(0, packet);
  ASSERT_EQ(read_master(pty->master.get(), sent.size()), sent);

  const base::ByteVec callsign{'N', '0', 'C', 'A', 'L', 'L'};
  // Expected bytes: the callsign as a packet for each radio in record order, each behind its own
  // select frame.
  base::ByteVec beacon = rnode_multi_select_frame(0, callsign);
  const base::ByteVec second = rnode_multi_select_frame(1, callsign);
  beacon.insert(beacon.end(), second.begin(), second.end());
  // Watchers and the writer's one-second check sleep on the manual clock.
  ASSERT_TRUE(timers.wait_for_sleepers(3));
  timers.advance(599s);
  EXPECT_TRUE(read_master(pty->master.get(), 1, 50ms).empty()) << "beacon before the interval";
  // Without this wait a task that has not gone back to sleep would count its next sleep from the
  // moved clock and miss the step. 599 s plus 1 s then lands exactly on the interval.
  ASSERT_TRUE(timers.wait_for_sleepers(3));
  timers.advance(1s);
  EXPECT_EQ(read_master(pty->master.get(), beacon.size()), beacon);
  ASSERT_TRUE(timers.wait_for_sleepers(3));
  timers.advance(600s);
  EXPECT_TRUE(read_master(pty->master.get(), 1, 50ms).empty()) << "a second beacon without traffic";
}

TEST_F(RNodeMultiStartTest, HugeBeaconIntervalNeverComesDue) {
  auto config = multi_on("");
  config.id_callsign = "N0CALL";
  // The largest value overflows when turned into a signed clock duration, and a wrapped result
  // could look like a time already past.
  config.id_interval = std::numeric_limits<uint64_t>::max();
  auto handles = start_on_pty(config);
  const base::ByteVec packet{0x42};
  ASSERT_TRUE(handles[0].transmit.try_send(base::Bytes(packet)));
  const base::ByteVec sent = rnode_multi_select_frame(0, packet);
  ASSERT_EQ(read_master(pty->master.get(), sent.size()), sent);
  // 200 years in total still fit a signed 64-bit count of nanoseconds, which ends at about 292
  // years.
  for (auto step : {std::chrono::hours(24 * 365 * 100), std::chrono::hours(24 * 365 * 100)}) {
    ASSERT_TRUE(timers.wait_for_sleepers(3));
    timers.advance(step);
  }
  EXPECT_TRUE(read_master(pty->master.get(), 1, 50ms).empty());
}

TEST_F(RNodeMultiStartTest, WithoutReadyAPacketWaitsAboutFiveSeconds) {
  auto config = multi_on("");
  config.flow_control = true;
  auto handles = start_on_pty(config);
  // READY with 0x00 clears the ready flag; the detect answer behind it again marks the point where
  // the reader has taken it.
  device_sends({0xC0, 0x0F, 0x00, 0xC0, 0xC0, 0x08, 0x46, 0xC0});
  ASSERT_TRUE(logs.wait_for("RNodeMulti device detected", 1));
  const base::ByteVec packet{0x42};
  ASSERT_TRUE(handles[0].transmit.try_send(base::Bytes(packet)));
  // Two watchers and the writer's ready poll.
  for (int poll = 0; poll < 500; ++poll) {
    // Waiting for the sleepers at each step makes each advance count as one poll: 500 polls of 10
    // ms are 5 s.
    ASSERT_TRUE(timers.wait_for_sleepers(3));
    timers.advance(10ms);
  }
  EXPECT_TRUE(read_master(pty->master.get(), 1, 50ms).empty()) << "written before 5 s";
  ASSERT_TRUE(timers.wait_for_sleepers(3));
  // The next poll passes the limit, and the packet is written although READY never came.
  timers.advance(10ms);
  const base::ByteVec want = rnode_multi_select_frame(0, packet);
  EXPECT_EQ(read_master(pty->master.get(), want.size()), want);

  // The second packet has to wait as well, as the flag is still clear. READY comes during its
  // wait, so a single 10 ms step releases it.
  ASSERT_TRUE(handles[1].transmit.try_send(base::Bytes(packet)));
  ASSERT_TRUE(timers.wait_for_sleepers(3));
  device_sends({0xC0, 0x0F, 0x01, 0xC0, 0xC0, 0x08, 0x46, 0xC0});
  // Two lines, because the first marker of this test has already been logged once.
  ASSERT_TRUE(logs.wait_for("RNodeMulti device detected", 2));
  timers.advance(10ms);
  const base::ByteVec released = rnode_multi_select_frame(1, packet);
  EXPECT_EQ(read_master(pty->master.get(), released.size()), released);
}

// Once every sub-interface is removed, the reader lets go of the port, and a new start of the
// device gets all of its bytes.
TEST_F(RNodeMultiStartTest, RemovingEverySubInterfaceReleasesThePort) {
  auto handles = start_on_pty(multi_on(""));
  const std::string path = pty->path;
  // A freed pty number is handed out again at once: an earlier test's port on the same number
  // may still be closing on the drain pool.
  EXPECT_TRUE(eventually([&] { return open_descriptors_on(path) == 2u; })) << "reader and writer";
  // Ending a radio's task clears its online flag. The reader keeps the port as long as another
  // radio is online.
  handles[0].driver_task.abort();
  ASSERT_TRUE(handles[0].driver_task.wait_for(testing::kEventLimit));
  EXPECT_FALSE(handles[0].online->load());
  EXPECT_TRUE(handles[1].online->load());
  EXPECT_EQ(open_descriptors_on(path), 2u) << "one sub-interface is still there";
  handles[1].driver_task.abort();
  ASSERT_TRUE(handles[1].driver_task.wait_for(testing::kEventLimit));
  // The device sends nothing here, so the reader has to notice without any incoming data. The
  // descriptor that is left belongs to the writer.
  EXPECT_TRUE(eventually([&] { return open_descriptors_on(path) == 1; })) << "the reader still holds the port";
  handles.clear();  // the transmit channels close: forwarders and then the writer end
  EXPECT_TRUE(eventually([&] { return open_descriptors_on(path) == 0; }));

  auto config = multi_on(path);
  auto again =
      testing::finish_on(runtime, start_rnode_multi_interface(runtime.executor(), config, {31, 32}, *inbox, timers));
  ASSERT_TRUE(again);
  (void)read_master(pty->master.get(), rnode_multi_detect_frames().size() + config_block_size(config));
  // A reader left over from the first start would compete for these bytes, and the frame could be
  // lost or carry the old id 21 instead of 31.
  device_sends({0xC0, 0x00, 0x0A, 0xC0});
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->interface_id, 31u);
}

// Counts its turns on its executor until `stop` is set.
asio::awaitable<void> count_turns(size_t* turns, const bool* stop) {
  // Both pointers must stay valid until the coroutine ends. They need no lock, since the one
  // thread that runs the context also sets the flag.
  const auto executor = co_await asio::this_coro::executor;
  while (!*stop) {
    ++*turns;
    // Posting puts the task at the back of the queue, so other ready work gets its turn between
    // two counts.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// A device that takes nothing for a while: the start waits for it without holding its thread,
// so another task of the same one-thread context runs on, and the start completes once the
// device reads.
TEST_F(RNodeMultiStartTest, StartWaitingForTheDeviceLeavesItsThreadToOtherTasks) {
  pty = open_test_pty();
  ASSERT_TRUE(pty);
  // Non-blocking, so a full line shows as EAGAIN instead of stopping the test.
  UniqueFd filler(::open(pty->path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(filler.get(), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(filler.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(filler.get(), TCSANOW, &raw), 0);  // as the start sets it: a cooked line takes more
  const base::ByteVec chunk(4096, 'x');
  // Must be exact: it tells later where the filler ends and the start's bytes begin.
  size_t filled = 0;
  // Full once it has taken nothing for a while: the kernel moves bytes on towards the master
  // in the background.
  size_t step = chunk.size();
  // Writes whole chunks until one is refused, then single bytes. Once those are refused too, the
  // line counts as full only if poll sees no room for 200 ms; otherwise writing goes on byte by
  // byte.
  for (;;) {
    const ssize_t n = ::write(filler.get(), chunk.data(), step);
    if (n > 0) {
      filled += size_t(n);
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    if (step > 1) {  // room for fewer bytes than a chunk is room all the same
      step = 1;
      continue;
    }
    pollfd entry{.fd = filler.get(), .events = POLLOUT, .revents = 0};
    if (::poll(&entry, 1, 200) == 0) break;
  }
  // Closed so that the descriptor count at the end sees only what the interface holds.
  filler.reset();

  // No thread runs this context by itself: handlers run only inside the poll calls below, on the
  // test's thread.
  asio::io_context io;
  const RNodeMultiConfig config = multi_on(pty->path);
  std::optional<std::expected<std::vector<InterfaceHandle>, InterfaceError>> started;
  bool done = false;
  asio::co_spawn(io, start_rnode_multi_interface(io.get_executor(), config, {kIdA, kIdB}, *inbox, timers),
                 [&](std::exception_ptr, std::expected<std::vector<InterfaceHandle>, InterfaceError> result) {
                   started = std::move(result);
                   done = true;
                 });
  size_t turns = 0;
  asio::co_spawn(io, count_turns(&turns, &done), asio::detached);
  // Runs one handler at a time with an upper bound, as the counting task keeps the queue from ever
  // becoming empty.
  for (int i = 0; i < 5000 && !done; ++i) io.poll_one();
  // If the start had already finished, the line was not full and the turns counted would prove
  // nothing.
  EXPECT_FALSE(done) << (started && !*started ? started->error().message() : "went through a full line");
  EXPECT_GE(turns, 1000u);

  // The device reads: the start's bytes follow what filled the line.
  const size_t expected = rnode_multi_detect_frames().size() + config_block_size(config);
  base::ByteVec seen;
  std::array<uint8_t, 4096> buffer{};
  // Takes turns between emptying the line and running the start. The inner loop relies on a master
  // that does not block: it ends at the first read that brings nothing.
  EXPECT_TRUE(eventually([&] {
    for (ssize_t n = 0; (n = ::read(pty->master.get(), buffer.data(), buffer.size())) > 0;)
      seen.insert(seen.end(), buffer.begin(), buffer.begin() + n);
    for (int i = 0; i < 100 && !done; ++i) io.poll_one();  // the counting task never lets poll() end
    return done;
  }));
  ASSERT_TRUE(started && *started) << (started ? started->error().message() : "not started");
  EXPECT_EQ((*started)->size(), 2u);
  // The start may complete while its last bytes are still in the line, so the remainder is fetched
  // here.
  const base::ByteVec rest = read_master(pty->master.get(), filled + expected - seen.size());
  seen.insert(seen.end(), rest.begin(), rest.end());
  ASSERT_EQ(seen.size(), filled + expected);
  base::ByteVec want = rnode_multi_detect_frames();
  for (const auto& sub : config.subinterfaces) {
    auto frames = rnode_multi_config_frames(sub.vport, sub);
    want.insert(want.end(), frames.begin(), frames.end());
  }
  // Compares only the tail, which skips the filler in front.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), seen.end() - static_cast<std::ptrdiff_t>(want.size())));

  // The radios' tasks end with their handles and let go of the device.
  for (auto& handle : **started) handle.driver_task.abort();
  // Destroying the handles closes their transmit channels, which lets the forwarders and then the
  // writer end.
  started.reset();
  EXPECT_TRUE(eventually([&] {
    // The tasks can only wind down while the context is polled. poll() returns now, because the
    // counting task stopped with the start.
    io.poll();
    return open_descriptors_on(pty->path) == 0;
  }));
}

}  // namespace
}  // namespace rns::iface::rnode_multi_start_test
