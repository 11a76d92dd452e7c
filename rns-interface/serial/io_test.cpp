#include "rns-interface/serial/io.hpp"

#include "base/async_testing.hpp"
#include "rns-interface/serial/pty_testing.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace rns::iface::serial_io_test {
namespace {

using base::async_test::run_until;
using base::async_test::start;
using testing::open_test_pty;
using testing::read_master;
using testing::write_master;

TEST(SerialLineSettings, MapsConfiguredValues) {
  struct Case {
    uint8_t data_bits;
    const char* parity;
    uint8_t stop_bits;
    SerialLineSettings want;
  };
  const Case cases[] = {
      {5, "EVEN", 1, {5, SerialParity::Even, 1}}, {6, "e", 2, {6, SerialParity::Even, 2}},
      {7, "Odd", 0, {7, SerialParity::Odd, 1}},   {4, "O", 3, {8, SerialParity::Odd, 1}},
      {8, "N", 1, {8, SerialParity::None, 1}},    {9, "none", 2, {8, SerialParity::None, 2}},
      {0, "mark", 1, {8, SerialParity::None, 1}}, {8, "", 1, {8, SerialParity::None, 1}},
      {8, "evens", 1, {8, SerialParity::None, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.data_bits) << " '" << c.parity << "' " << int(c.stop_bits));
    EXPECT_EQ(serial_line_settings(c.data_bits, c.parity, c.stop_bits), c.want);
  }
}

TEST(SerialTermios, BuildsRawLineWithFramingAndAnySpeed) {
  struct Case {
    SerialLineSettings line;
    uint32_t speed;
    uint32_t size;
    uint32_t parity_bits;
    bool two_stop_bits;
  };
  const Case cases[] = {
      {{5, SerialParity::None, 1}, 9600, CS5, 0, false},
      {{6, SerialParity::Even, 2}, 115200, CS6, PARENB, true},
      {{7, SerialParity::Odd, 1}, 250000, CS7, PARENB | PARODD, false},
      {{8, SerialParity::None, 2}, 1200, CS8, 0, true},
  };
  // A terminal as a login line leaves it: cooked, echoing, with flow control and 7E1.
  SerialTermios cooked;
  cooked.iflag = ICRNL | IXON | IXOFF | ISTRIP;
  cooked.oflag = OPOST | ONLCR;
  cooked.lflag = ICANON | ECHO | ISIG | IEXTEN;
  cooked.cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | B38400 | HUPCL;
  cooked.cc[VMIN] = 0;
  cooked.cc[VTIME] = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    const SerialTermios t = serial_termios(cooked, c.speed, c.line);
    EXPECT_EQ(t.cflag & CSIZE, c.size);
    EXPECT_EQ(t.cflag & (PARENB | PARODD), c.parity_bits);
    EXPECT_EQ((t.cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(t.cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.cflag & (CLOCAL | CREAD), uint32_t(CLOCAL | CREAD));
    EXPECT_EQ(t.cflag & HUPCL, uint32_t(HUPCL)) << "modem-control settings are left alone";
    EXPECT_EQ(t.cflag & CBAUD, uint32_t(CBAUDEX)) << "the speed is a number of baud";
    EXPECT_EQ(t.ospeed, c.speed);
    EXPECT_EQ(t.ispeed, c.speed);
    EXPECT_EQ(t.iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.oflag & OPOST, 0u);
    EXPECT_EQ(t.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.cc[VMIN], 1) << "so that an empty line reads EAGAIN, not 0 bytes";
    EXPECT_EQ(t.cc[VTIME], 0);
  }
}

class SerialPortTest : public ::testing::Test {
 protected:
  SerialRuntime runtime() { return {io.get_executor(), &pool, &timers}; }

  std::expected<SerialPort, SerialError> open(const std::string& path, uint32_t speed = 9600,
                                              SerialLineSettings line = {}) {
    return SerialPort::open({path, speed, line}, runtime());
  }

  template <typename T>
  T finish(asio::awaitable<T> task) {
    auto pending = start(io, std::move(task));
    EXPECT_TRUE(run_until(io, [&] { return pending.ready(); }));
    return pending.get();
  }

  asio::io_context io;
  base::BlockingPool pool{1};
  base::ManualTimers timers;
};

TEST_F(SerialPortTest, PtySeesSpeedAndStopBits) {
  struct Case {
    uint32_t speed;
    uint8_t stop_bits;
  };
  for (const Case c : {Case{9600, 1}, Case{115200, 2}, Case{250000, 1}, Case{250000, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.speed << " baud, stop bits " << int(c.stop_bits));
    auto pty = open_test_pty();
    ASSERT_TRUE(pty);
    auto port = open(pty->path, c.speed, {8, SerialParity::None, c.stop_bits});
    ASSERT_TRUE(port) << port.error().text;
    auto seen = read_serial_termios(pty->master.get());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ospeed, c.speed);
    EXPECT_EQ(seen->ispeed, c.speed);
    EXPECT_EQ((seen->cflag & CSTOPB) != 0, c.stop_bits == 2);
    EXPECT_EQ(seen->lflag & ICANON, 0u);
  }
}

TEST_F(SerialPortTest, BadDevicesFailAtOpen) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("serial_io_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "not a port";
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  struct Case {
    std::string path;
    uint32_t speed;
    SerialError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {(dir / "missing").string(), 9600, SerialError::Kind::NoDevice, "No such file or directory"},
      {(dir / "file").string(), 9600, SerialError::Kind::InvalidInput, "not a terminal: " + (dir / "file").string()},
      {dir.string(), 9600, SerialError::Kind::Io, "Is a directory"},
      {pty->path, 0, SerialError::Kind::InvalidInput, "invalid speed 0 (a terminal takes speed 0 as a hang-up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto port = open(c.path, c.speed);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, c.kind);
    EXPECT_EQ(port.error().message(), c.text);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SerialPortTest, ReadsWhatArrivesAndTimesOutOnSilence) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto port = open(pty->path);
  ASSERT_TRUE(port);
  std::array<uint8_t, 4096> buffer{};

  ASSERT_TRUE(write_master(pty->master.get(), std::vector<uint8_t>(3000, 0x55)));
  auto first = finish(serial_read_chunk(*port, buffer));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kSerialReadChunk) << "a read takes at most 1024 bytes";

  auto pending = start(io, serial_read_chunk(*port, buffer));
  ASSERT_TRUE(run_until(io, [&] { return pending.ready() || timers.sleepers() == 1; }));
  // Drain what is left, then wait on a silent line.
  while (pending.ready()) {
    ASSERT_TRUE(pending.get());
    pending = start(io, serial_read_chunk(*port, buffer));
    ASSERT_TRUE(run_until(io, [&] { return pending.ready() || timers.sleepers() == 1; }));
  }
  timers.advance(kSerialReadTimeout - std::chrono::milliseconds(1));
  base::async_test::run_ready(io);
  EXPECT_FALSE(pending.ready());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io, [&] { return pending.ready(); }));
  auto silent = pending.get();
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, 0u);

  auto direct = start(io, port->read_some(buffer));
  ASSERT_TRUE(run_until(io, [&] { return timers.sleepers() == 1; }));
  timers.advance(kSerialReadTimeout);
  ASSERT_TRUE(run_until(io, [&] { return direct.ready(); }));
  auto timed_out = direct.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, SerialError::Kind::TimedOut);
  EXPECT_TRUE(port->is_open());
}

TEST_F(SerialPortTest, HangUpIsAReadErrorThatClosesThePort) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto port = open(pty->path);
  ASSERT_TRUE(port);
  std::array<uint8_t, kSerialReadChunk> buffer{};
  auto pending = start(io, serial_read_chunk(*port, buffer));
  ASSERT_TRUE(run_until(io, [&] { return timers.sleepers() == 1; }));
  pty->master.reset();  // unplugged
  ASSERT_TRUE(run_until(io, [&] { return pending.ready(); }));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SerialError::Kind::Io);
  EXPECT_FALSE(port->is_open());
  auto again = finish(serial_read_chunk(*port, buffer));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "serial port closed");
}

TEST_F(SerialPortTest, DuplicateWritesWhileOriginalReads) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto reader = open(pty->path);
  ASSERT_TRUE(reader);
  auto writer = reader->duplicate();
  ASSERT_TRUE(writer) << writer.error().text;
  EXPECT_NE(writer->native_handle(), reader->native_handle());
  EXPECT_NE(::fcntl(writer->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  std::array<uint8_t, kSerialReadChunk> buffer{};
  auto reading = start(io, serial_read_chunk(*reader, buffer));
  ASSERT_TRUE(run_until(io, [&] { return timers.sleepers() == 1; }));
  std::vector<uint8_t> big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  auto writing = start(io, serial_write_frame(*writer, big));
  // The pty holds only a few kilobytes: the write waits until the far end reads.
  std::vector<uint8_t> seen;
  ASSERT_TRUE(run_until(io, [&] {
    auto part = read_master(pty->master.get(), big.size() - seen.size(), std::chrono::milliseconds(1));
    seen.insert(seen.end(), part.begin(), part.end());
    return writing.ready() && seen.size() == big.size();
  }));
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(seen, big);

  ASSERT_TRUE(write_master(pty->master.get(), {1, 2, 3}));
  ASSERT_TRUE(run_until(io, [&] { return reading.ready(); }));
  auto got = reading.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *got), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(SerialPortTest, WriteAfterUnplugFailsAndCloses) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto port = open(pty->path);
  ASSERT_TRUE(port);
  pty->master.reset();
  const std::vector<uint8_t> bytes{0x7E, 1, 0x7E};
  auto written = finish(serial_write_frame(*port, bytes));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SerialError::Kind::Io);
  EXPECT_EQ(written.error().text, "Input/output error");
  EXPECT_FALSE(port->is_open());
}

// The radio kinds drain on a pool of their own that outlives every runtime: a drain that ends
// after the port's runtime has gone must neither resume nor destroy the writer there.
TEST(SerialPortDrain, EndingAfterTheRuntimeHasGoneTouchesNothingOfIt) {
  base::BlockingPool pool{1};
  base::ManualTimers timers;
  std::promise<void> release;
  asio::post(pool, [held = release.get_future()] { held.wait(); });  // the pool's only thread
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  {
    asio::io_context io;
    auto port = SerialPort::open({pty->path, 9600, {}}, {io.get_executor(), &pool, &timers});
    ASSERT_TRUE(port) << port.error().text;
    const std::vector<uint8_t> bytes{0x7E, 1, 0x7E};
    // The writer owns the port, as the interfaces' writers do.
    auto write_owning = [](SerialPort owned,
                           std::vector<uint8_t> frame) -> asio::awaitable<std::expected<void, SerialError>> {
      co_return co_await serial_write_frame(owned, frame);
    };
    auto writing = start(io, write_owning(std::move(*port), bytes));
    io.poll();
    EXPECT_EQ(read_master(pty->master.get(), bytes.size()), bytes);
    EXPECT_FALSE(writing.ready()) << "the writer waits for the drain queued behind the held thread";
  }
  release.set_value();
  pool.join();
}

}  // namespace
}  // namespace rns::iface::serial_io_test
