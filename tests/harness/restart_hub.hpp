#pragma once
// A corvanta-node hub whose configuration and storage outlive its processes, so that it can be
// stopped with a signal and started again, and messenger runtimes as runtime node tool processes
// that are its TCP clients. Free of GoogleTest, so that the benchmarks use it too.
//
//   RestartableHub hub;
//   ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port), b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
//   ... hub.start(), a.start(), b.start(), pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)
//   a.send_many(b.delivery_hex(), 200);
//   hub.stop(SIGKILL); hub.start();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/node_process.hpp"

namespace corvanta::harness {

// Microseconds of the machine's monotonic clock, the clock of the tool's "mono_us" stamps.
int64_t monotonic_us();

class RestartableHub {
 public:
  // `log_level` as SPDLOG_LEVEL takes it; tests that wait for the hub's own lines raise a target.
  explicit RestartableHub(std::string log_level = "info");
  // Starts a process on the kept directory and waits for its start line; false when it never came.
  bool start();
  // Signals the process and waits for its exit.
  void stop(int signal);
  // Removes the routing state the hub saved, as if it had never saved any.
  void forget_saved_routing() const;
  // Reads what the process printed, so that its pipe never fills.
  void drain();
  // How many lines of the running process hold every one of `parts`, read without waiting.
  size_t count_lines(std::initializer_list<std::string_view> parts);
  std::string log() const { return process_ ? process_->log() : std::string(); }

  const uint16_t port = free_port();

 private:
  std::string log_level_;
  base::TempDir dir_{"restart_hub"};
  std::optional<NodeProcess> process_;
};

// One runtime node tool process on a data directory of its own, the hub's TCP client "Hub". It
// logs warnings and its TCP interface's connection lines.
class ToolRuntime {
 public:
  // `program` is the runtime node tool's path (TOOL_RUNTIME_NODE_PATH); `more_interfaces` are
  // interface subsections after the hub's.
  ToolRuntime(std::string program, std::string name, uint16_t hub_port, const std::string& more_interfaces = "");
  void start();
  // Writes "quit" and waits for the exit; false when it did not end in time.
  bool quit();
  // Signals the process and waits for its exit, reading what it printed up to then.
  void stop(int signal);
  // Queues `count` Direct messages to `destination_hex`, texts "<prefix><i> ..."; the answers
  // come through pump().
  void send_many(const std::string& destination_hex, size_t count, const std::string& prefix);
  // Queues one Direct message of `text` to `destination_hex`; the answer comes through pump().
  void send_text(const std::string& destination_hex, const std::string& text);
  // Runs one of the shell's commands by name ("command NAME ..."); the answer comes through pump().
  void run_command(const std::string& name_and_args);
  // Reads every line that has come, waiting up to `wait` for the first; true when there was one.
  bool pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  std::string delivery_hex() const;
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::string log_tail() const;
  // Whether a line of the process's own log (not its JSON) holds `text`.
  bool log_has(std::string_view text) const;
  // The resident memory of the process in bytes, from /proc; 0 when it is not running.
  uint64_t resident_bytes() const;
  // The part of it that is the process's own heap and stacks (no mapped files).
  uint64_t anonymous_bytes() const;

  const std::string name;
  const rns::identity::Identity identity = rns::identity::identity_generate();

  // What this process and its predecessors printed.
  bool ready = false;
  std::vector<std::string> queued;             // ids of the messages queued, in order
  size_t not_queued = 0;                       // send commands that queued nothing
  std::map<std::string, int64_t> delivered;    // id -> stamp of its "delivered" step
  std::map<std::string, int64_t> failed;       // id -> stamp of its "failed" step
  std::map<std::string, int64_t> rejected;     // id -> stamp of its "rejected" step
  std::map<std::string, int64_t> queued_at;    // id -> stamp of its send command's answer
  std::map<std::string, int> received;         // first word of a received text -> times received
  size_t connection_losses = 0;                // "reconnecting in" lines of its TCP client
  std::map<std::string, int64_t> announced;    // destination hex of an "announce_received" -> its stamp
  // Log lines holding one of the keys put here before they come -> the monotonic instants they
  // were read at; the keys need the lines' level in `log_level`.
  std::map<std::string, std::vector<int64_t>> watched;
  // The same with the lines' text, for keys put in `kept` before they come.
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> kept;
  std::map<std::string, std::string> failed_reason;  // id -> the "reason" of its "failed" step
  std::string log_level = "warn,rns_interface::tcp=info";
  std::vector<int64_t> connected_at;           // when its TCP client's "connected" lines were read

 private:
  void note(const std::string& line);

  std::string program_;
  base::TempDir dir_;
  std::optional<NodeProcess> process_;
};

// Pumps the runtimes (and drains the hub) until `done` holds; false when `limit` passed first.
bool pump_until(std::initializer_list<ToolRuntime*> runtimes, RestartableHub& hub, const std::function<bool()>& done,
                std::chrono::milliseconds limit);

// Starts the hub and both runtimes and waits until both are ready; the step that failed, or nothing.
std::optional<std::string> start_hub_and_runtimes(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b);

// Stops the hub with `signal` and starts it again once both clients have seen their connection
// go (they reconnect on their own back-off from then on, so a longer gap costs them nothing
// more), with no saved routing state when `forget_routing`. The failed step, or nothing.
std::optional<std::string> restart_hub(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b, int signal,
                                       bool forget_routing);

// One run of a queue through a hub restart: the hub and both runtimes started, A queues
// `messages` Direct messages to B, the hub is restarted with `signal` once `before_stop` are
// delivered, and the run waits until every message has ended or `limit` passed.
struct QueueRestartRun {
  std::string error;         // the step that failed; empty when the run went through
  bool all_ended = false;
  double recovery_s = 0;     // from the hub's return to the last "delivered"
  double first_s = 0;        // from the hub's return to the first "delivered" after it
  int64_t returned_us = 0;   // the hub's return on the monotonic clock
};
QueueRestartRun queue_through_hub_restart(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b, int signal,
                                          size_t messages, size_t before_stop, std::chrono::milliseconds limit);

// The ids of the inbound messages in the database of the data directory, with their count.
std::expected<std::map<std::string, int>, std::string> stored_inbound_ids(const std::filesystem::path& data_dir);

}  // namespace corvanta::harness
