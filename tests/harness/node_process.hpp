#pragma once
// corvanta-node as a child process for tests: its own configuration directory, its merged
// output read line by line, a kill when the test ends without stopping it. Also the small
// helpers that write interface sections and pick loopback ports.
//
//   NodeProcess hub("  share_instance = No\n", tcp_server("Hub", port));
//   ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir_testing.hpp"

namespace corvanta::harness {

inline constexpr std::chrono::milliseconds kLineLimit{30'000};

// The [reticulum] settings of a node of its own, with transport and without.
inline constexpr std::string_view kStandaloneTransportNode = "  share_instance = No\n  enable_transport = Yes\n";
inline constexpr std::string_view kStandaloneNode = "  share_instance = No\n";

// A loopback port kept for this process, which no one else is handed before its listener binds
// it (base/loopback_port_testing.hpp).
uint16_t free_port();
// A Reticulum instance name no other test process uses.
std::string unique_instance_name();
// Interface subsections on loopback.
std::string tcp_server(std::string_view name, uint16_t port);
std::string tcp_client(std::string_view name, uint16_t port);
// The text after "field=" up to the next space.
std::string field_of(std::string_view line, std::string_view field);

// This process's environment for a child, with SPDLOG_LEVEL set to `log_level` whatever this
// process was given: tests wait for the child's info lines.
std::vector<std::string> child_environment(std::string_view log_level = "info");

// One corvanta-node child with its own configuration directory; killed when the test ends
// without having stopped it. Its standard input stays open until then. It logs at info.
class NodeProcess {
 public:
  // `launcher` runs the program (for example "ip netns exec NAME"); empty starts it directly.
  NodeProcess(const std::string& reticulum, const std::string& interfaces, std::vector<std::string> args = {},
              std::vector<std::string> launcher = {}, std::string_view log_level = "info");
  // The program with exactly `args`, nothing written for it.
  explicit NodeProcess(std::vector<std::string> args);
  // The same logging at `log_level` (for example "info,some::target=debug").
  NodeProcess(std::vector<std::string> args, std::string_view log_level);
  // Another program (a test tool) with exactly `args`.
  struct Program {
    std::string path;
  };
  NodeProcess(Program program, std::vector<std::string> args);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The first log line holding every one of `parts`, waiting for it until `limit`.
  std::optional<std::string> wait_for_line(std::initializer_list<std::string_view> parts,
                                           std::chrono::milliseconds limit = kLineLimit) {
    return wait_for_parts(std::vector<std::string_view>(parts), limit);
  }
  std::optional<std::string> wait_for_parts(const std::vector<std::string_view>& parts,
                                            std::chrono::milliseconds limit = kLineLimit);
  // How many lines read so far hold every one of `parts` (reads what is there, waiting a few
  // milliseconds when nothing has come).
  size_t count_lines(std::initializer_list<std::string_view> parts);
  // The same without waiting at all: for callers that read on every turn of a busy loop.
  size_t count_lines_now(std::initializer_list<std::string_view> parts);
  // The lines one by one in their order, each once, whatever the calls above have matched: the
  // next one, waiting for it until `limit` (zero takes only what has come).
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  // True once the output has ended (the process closed it or exited).
  bool output_ended() const { return eof_; }

  void signal(int number) const;
  pid_t pid() const { return pid_; }
  // Writes `line` and a line end to the program's standard input; false once it is closed.
  bool write_line(std::string_view line) const;
  // Reads the output to its end (the process has exited) and returns the exit status; nothing
  // when it has not ended before `limit`, or ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kLineLimit);
  std::string log() const;
  // The log after reading whatever output has come, without waiting.
  std::string drained_log();
  // The configuration directory written for it (its storage folder is inside).
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  using Clock = std::chrono::steady_clock;
  // False once the deadline passed or the output ended.
  bool read_more(Clock::time_point deadline);
  // Reads one chunk that has come, without waiting; false when none had or the output ended.
  bool read_arrived();
  // Reads one chunk that poll reported; false at the end of the output.
  bool read_chunk();
  size_t count_read(std::initializer_list<std::string_view> parts) const;
  void spawn(std::vector<std::string> all, std::string_view log_level = "info");
  int reap();

  base::TempDir dir_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_fd_ = -1;  // a socket, so that a write to a gone child fails instead of raising SIGPIPE
  bool eof_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;  // lines next_line has returned
};

}  // namespace corvanta::harness
