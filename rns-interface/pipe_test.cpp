/*
 * Runs the pipe interface against real programs such as cat, printf and sleep, while the respawn
 * clock moves when a test calls `timers.advance`. A test starts an interface through the fixture,
 * puts packets into `handle.transmit` and takes the echoes from the inbox. Log records and the
 * shared `child_pid` slot show how far the pipe task has got. The task runs while the test body
 * does, so a test first waits for a packet, a log record, a respawn sleep or the task's end, and
 * then reads counters and pids. The word splitter is tested directly, without a subprocess.
 */
#include "rns-interface/pipe.hpp"

#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace rns::iface {
namespace pipe_test {

using base::ByteVec;
using namespace std::chrono_literals;

constexpr uint64_t kId = 9;

// Neither running nor a zombie: kill() finds no such process at all.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

class PipeTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  // Every subprocess of every test has been reaped once the tests' runtimes are gone:
  // this process has no child left, neither running nor a zombie.
  static void TearDownTestSuite() {
    siginfo_t info{};
    // With WNOHANG, a child still running would give 0, and WNOWAIT leaves a zombie unreaped, so
    // -1 with ECHILD means that no child exists at all.
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  void TearDown() override {
    for (auto& h : started) h.driver_task.abort();
  }

  // The reference points into `started`, so a later call may invalidate it when the vector grows.
  // Use one handle before starting the next.
  InterfaceHandle& start(std::string command, double respawn_delay = 5) {
    PipeConfig config{
        .name = "pipe", .command = std::move(command), .respawn_delay = respawn_delay};
    started.push_back(
        start_pipe_interface(runtime.executor(), config, kId, *inbox, timers, child_pid));
    return started.back();
  }

  // The pid of a running cat, once it has echoed a probe packet: its pid is published before
  // its output is read.
  pid_t echoing_child(InterfaceHandle& handle) {
    const ByteVec probe{0x3F};
    EXPECT_TRUE(handle.transmit.try_send(base::Bytes(probe)));
    EXPECT_EQ(next_inbound(), (std::pair{probe, kId}));
    return child_pid->load();
  }

  // Waits until the pipe task sleeps before respawning, after `respawns` respawn logs.
  bool sleeping_after_respawn(size_t respawns) {
    return sleeping_after("PipeInterface: respawning subprocess", respawns, logs);
  }

  // False after 10 s without an end. How the task ended is not told apart here; the abort test
  // compares the `wait_for` result itself.
  static bool ended(const InterfaceHandle& handle) {
    return handle.driver_task.wait_for(10s).has_value();
  }

  // Takes a waiting packet out of the inbox, so a second call can give a different answer.
  bool no_inbound_waiting() { return !inbox_rx->try_recv().has_value(); }

  // Text of the first record with this message. With no such record the result is empty, and the
  // `find` checks on it then fail.
  std::string text_of(const std::string& message) {
    for (const auto& r : logs.records())
      if (r.message == message) return r.text;
    return {};
  }

  SharedPid child_pid = std::make_shared<std::atomic<pid_t>>(0);
  std::vector<InterfaceHandle> started;
};

TEST(PipeWords, SplitsAtRunsOfUnicodeWhiteSpaceWithoutQuoting) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  // Leading, repeated and trailing spaces give no empty words, because a word is stored only if it
  // has bytes. U+200B is E2 80 8B in UTF-8, one past the accepted range that ends at 8A, so it
  // stays inside its word; 0x1C lies above the ASCII range 0x09 to 0x0D.
  const std::vector<Case> cases = {
      {"cat", {"cat"}},
      {"a b", {"a", "b"}},
      {"a  b", {"a", "b"}},
      {" \ta\t\tb\r\n\v\f", {"a", "b"}},
      {"echo 'a b' \"c\"", {"echo", "'a", "b'", "\"c\""}},
      {"a\\ b", {"a\\", "b"}},
      {"a\u0085b\u00A0c\u1680d", {"a", "b", "c", "d"}},
      {"a\u2000b\u200Ac\u2028d\u2029e", {"a", "b", "c", "d", "e"}},
      {"a\u202Fb\u205Fc\u3000d", {"a", "b", "c", "d"}},
      // Not white space: zero-width space, an accented letter, the ASCII separator controls.
      {"a\u200Bb \u00E9 x\x1Cy", {"a\u200Bb", "\u00E9", "x\x1Cy"}},
      {"", {}},
      {" \t\u3000 ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.command), c.words) << c.command;
}

TEST_F(PipeTest, PacketsThroughCatComeBackAndCountersGrowByFramedLengths) {
  auto& handle = start("cat");
  EXPECT_EQ(handle.parent_id, std::nullopt);
  EXPECT_EQ(handle.name, "pipe");
  EXPECT_TRUE(handle.online->load());
  EXPECT_EQ(handle.id, kId);
  EXPECT_EQ(handle.bitrate, 1000000u);
  EXPECT_EQ(handle.mtu, 1064u);
  EXPECT_TRUE(handle.can_receive);
  EXPECT_TRUE(handle.can_transmit);
  EXPECT_EQ(handle.transmit.capacity(), 256u);

  // These payloads hold the HDLC flag 0x7E and escape 0x7D, so both must be escaped on the way out
  // and restored on the way back. With byte stuffing, `a` takes 6 bytes and `b` takes 4, 10 in
  // total.
  const ByteVec a{0x01, 0x7E, 0x02}, b{0x7D};
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(a)));
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(b)));
  EXPECT_EQ(next_inbound(), (std::pair{a, kId}));
  EXPECT_EQ(next_inbound(), (std::pair{b, kId}));
  const uint64_t framed = hdlc_frame(a).size() + hdlc_frame(b).size();
  // The writer adds to this counter before it writes, so a packet that has come back is already
  // included.
  EXPECT_EQ(handle.tx_bytes->load(), framed);
  EXPECT_EQ(handle.rx_bytes->load(), framed);  // counted before the packets were handed on
  EXPECT_EQ(logs.count("PipeInterface: subprocess spawned"), 1u);
  EXPECT_NE(text_of("PipeInterface: subprocess spawned").find("cmd=cat"), std::string::npos);
}

TEST_F(PipeTest, WordsBecomeTheProgramsArguments) {
  // The backslash and octal 176 reach printf as text, and printf turns them into the flag byte
  // 0x7E. Splitting ignores the quotes, so the three `%s` receive 'a, then b', then "c" with its
  // quotes.
  start("printf   \\176%s|%s|%s\\176 'a b' \"c\"");
  auto got = next_inbound();
  ASSERT_TRUE(got);
  const std::string text(got->first.begin(), got->first.end());
  EXPECT_EQ(text, "'a|b'|\"c\"");
}

TEST_F(PipeTest, EmptyFrameFromTheSubprocessGivesNoPacket) {
  auto& handle = start("printf \\176\\176");
  // The respawn sleep starts after the output was read to its end, so the checks below cannot run
  // ahead of the reader. The two flag bytes count as received although they enclose nothing.
  ASSERT_TRUE(sleeping_after_respawn(1));
  EXPECT_EQ(handle.rx_bytes->load(), 2u);
  EXPECT_TRUE(no_inbound_waiting());
}

TEST_F(PipeTest, ExitingSubprocessIsRespawnedAfterTheDelay) {
  // The fraction matters: a delay cut to 2 s would leave no sleeper after the first advance below,
  // while 2 s plus 500 ms reaches exactly 2.5 s.
  auto& handle = start("true", 2.5);
  for (size_t generation = 1; generation <= 3; ++generation) {
    ASSERT_TRUE(sleeping_after_respawn(generation));
    EXPECT_EQ(logs.count("PipeInterface: subprocess spawned"), generation);
    EXPECT_EQ(logs.count("PipeInterface: subprocess stdout EOF"), generation);
    timers.advance(2s);
    EXPECT_EQ(timers.sleepers(), 1u) << "respawned before the delay";
    timers.advance(500ms);
  }
  EXPECT_NE(text_of("PipeInterface: respawning subprocess").find("delay=2.5"), std::string::npos);
  EXPECT_NE(text_of("PipeInterface: respawning subprocess").find("name=pipe"), std::string::npos);

  ASSERT_TRUE(sleeping_after_respawn(4));
  // The flag does not wake the sleeping task. It is read at the top of the loop, so the delay must
  // pass before the task can end, and the spawn count stays at 4.
  handle.online->store(false);
  timers.advance(2500ms);
  EXPECT_TRUE(ended(handle));
  EXPECT_EQ(logs.count("PipeInterface: subprocess spawned"), 4u);
}

TEST_F(PipeTest, ZeroRespawnDelaySpawnsAgainAtOnce) {
  auto& handle = start("true", 0);
  // The clock is never advanced here, so three spawns show that a zero delay completes without it.
  EXPECT_TRUE(logs.wait_for("PipeInterface: subprocess spawned", 3));
  handle.online->store(false);
  EXPECT_TRUE(ended(handle));
  EXPECT_EQ(timers.sleepers(), 0u);
}

TEST_F(PipeTest, MissingProgramIsTriedAgainEveryRespawnDelay) {
  // The failed lookup comes back from the spawn call as an error, so no generation runs and the
  // task goes straight to its 3 s sleep.
  auto& handle = start("corvanta-no-such-program --flag", 3);
  auto waiting_after = [&](size_t failures) {
    return sleeping_after("PipeInterface: failed to spawn subprocess", failures, logs);
  };
  for (size_t failures = 1; failures <= 3; ++failures) {
    ASSERT_TRUE(waiting_after(failures));
    timers.advance(2s);
    EXPECT_EQ(timers.sleepers(), 1u) << "tried again before the delay";
    timers.advance(1s);
  }
  ASSERT_TRUE(waiting_after(4));
  EXPECT_NE(text_of("PipeInterface: failed to spawn subprocess").find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(logs.count("PipeInterface: subprocess spawned"), 0u);
  handle.online->store(false);
  timers.advance(3s);
  EXPECT_TRUE(ended(handle));
}

TEST_F(PipeTest, EmptyCommandEndsTheTask) {
  for (const char* command : {"", " \t\n ", "\u3000"}) {
    // A fresh capture for each round lets the counts start from zero.
    base::log::Capture local;
    auto& handle = start(command);
    EXPECT_TRUE(ended(handle)) << command;
    EXPECT_EQ(local.count("PipeInterface: empty command"), 1u);
    EXPECT_EQ(local.count("PipeInterface: failed to spawn subprocess"), 0u);
    EXPECT_EQ(timers.sleepers(), 0u);
  }
}

TEST_F(PipeTest, KilledSubprocessIsRespawnedAndGetsThePacketsQueuedMeanwhile) {
  auto& handle = start("cat");
  const pid_t first = echoing_child(handle);
  ::kill(first, SIGTERM);
  ASSERT_TRUE(sleeping_after_respawn(1));
  // The generation kills, reaps and clears the published pid before the task goes to sleep, so
  // both checks hold without more waiting.
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(child_pid->load(), 0);

  // No pump runs between generations. The packet waits in the transmit channel, whose receiver
  // outlives the subprocess, until the next generation's pump takes it.
  const ByteVec queued{0x42, 0x7D};
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(queued)));
  timers.advance(5s);
  EXPECT_EQ(next_inbound(), (std::pair{queued, kId}));
  EXPECT_NE(child_pid->load(), first);
  EXPECT_NE(child_pid->load(), 0);
}

TEST_F(PipeTest, ClearedOnlineDropsTheNextPacketClosesInputAndStopsRespawning) {
  auto& handle = start("cat");
  const ByteVec first{0x01}, dropped{0x02};
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(first)));
  EXPECT_EQ(next_inbound(), (std::pair{first, kId}));
  const pid_t pid = child_pid->load();

  // The writer is waiting on its queue and looks at the flag after it receives a packet, so one
  // more packet is needed to make it stop and close the input.
  handle.online->store(false);
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(dropped)));
  // cat sees its input closed, exits, and the pipe task ends instead of respawning.
  EXPECT_TRUE(ended(handle));
  EXPECT_EQ(logs.count("PipeInterface: subprocess stdout EOF"), 1u);
  EXPECT_EQ(logs.count("PipeInterface: respawning subprocess"), 0u);
  EXPECT_EQ(logs.count("PipeInterface: subprocess spawned"), 1u);
  // The dropped packet is not counted, because the writer leaves its loop before adding the
  // length.
  EXPECT_EQ(handle.tx_bytes->load(), hdlc_frame(first).size());
  EXPECT_TRUE(no_inbound_waiting());
  EXPECT_TRUE(process_gone(pid));
}

// Splitting knows no quoting, so the script must be one word: `${IFS}` stands in for its spaces.
// The final `exec` replaces the shell, so the published pid becomes that of `sleep` itself.
TEST_F(PipeTest, WriteErrorEndsTheWriterButNotTheNode) {
  // The child closes its input, says so with a packet, and lives on with its output open.
  auto& handle = start("sh -c exec<&-;printf${IFS}'\\176\\001\\176';exec${IFS}sleep${IFS}1000", 0);
  // The script prints after closing its input, so this packet proves that the close has happened.
  EXPECT_EQ(next_inbound(), (std::pair{ByteVec{0x01}, kId}));
  const pid_t pid = child_pid->load();
  // While `sleep` is being loaded, the loader's own files briefly take the lowest free fd, 0:
  // wait until it sleeps, in its sleep's system call, with fd 0 free.
  const auto sleeping = [&] {
    std::ifstream in(proc_path(pid, "syscall"));
    // The file holds a word instead of a number while the process is running, and extraction then
    // stores 0; if the file cannot be opened, -1 stays. Neither matches a sleep call.
    long number = -1;
    in >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!sleeping() || ::access(proc_path(pid, "fd/0").c_str(), F_OK) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_NE(::access(proc_path(pid, "fd/0").c_str(), F_OK), 0);
  // No reader of the pipe is left, so the write fails with EPIPE. Because SIGPIPE is ignored, the
  // test process survives to see the error. The frame is flag, 0x05, flag: 3 bytes.
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x05})));
  ASSERT_TRUE(logs.wait_for("PipeInterface: write error", 1));
  EXPECT_NE(text_of("PipeInterface: write error").find("Broken pipe"), std::string::npos);
  EXPECT_EQ(handle.tx_bytes->load(), 3u);  // counted before the write
  EXPECT_EQ(child_pid->load(), pid);       // the output is still open: no respawn
  // The failed write ends the writer alone; the task is still waiting in its read of the child's
  // output.
  EXPECT_FALSE(handle.driver_task.is_finished());
}

// Removing the interface or losing the transport must not leave the subprocess running or
// unreaped.
TEST_F(PipeTest, AbortedInterfaceKillsAndReapsItsSubprocess) {
  auto& handle = start("cat");
  const pid_t pid = echoing_child(handle);
  EXPECT_EQ(::kill(pid, 0), 0);
  handle.driver_task.abort();
  EXPECT_EQ(handle.driver_task.wait_for(10s), base::TaskEnd::Aborted);
  EXPECT_TRUE(process_gone(pid));  // reaped as the task unwound
  // A zombie would still have its entry under /proc.
  EXPECT_NE(::access(proc_path(pid, "stat").c_str(), F_OK), 0);
}

TEST_F(PipeTest, ClosedInboxClearsOnlineAndKillsAndReapsTheSubprocess) {
  // With no delay, a mistaken respawn would show up without advancing the clock.
  auto& handle = start("cat", 0);
  const pid_t pid = echoing_child(handle);
  // The reader notices the closed inbox when it next delivers, so a packet has to make the round
  // trip through cat. The failed delivery clears `online` and ends the task without a respawn.
  inbox_rx.reset();
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x11})));
  EXPECT_TRUE(ended(handle));
  EXPECT_EQ(logs.count("transport channel closed"), 1u);
  EXPECT_NE(text_of("transport channel closed").find("id=9"), std::string::npos);
  EXPECT_FALSE(handle.online->load());
  EXPECT_EQ(logs.count("PipeInterface: respawning subprocess"), 0u);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace pipe_test
}  // namespace rns::iface
