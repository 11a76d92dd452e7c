/*
 * Drives a hub process and messenger tool processes, and measures how a queue of messages gets
 * through a hub restart. Commands go to a tool as text lines; pump() reads its output and note()
 * sorts that into the public counters and maps which the waits test. Nothing reads in the
 * background, so pump_until() is the loop that keeps the pipes moving and the values current
 * during a wait. A runtime must be started before commands are sent to it. Directories and
 * collected results outlive a process, so totals run on across restarts.
 */
#include "tests/harness/restart_hub.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <deque>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace corvanta::harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int64_t monotonic_us() {
  const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since_boot).count();
}

// The port is drawn once, when the object is made, and written here, so a restarted hub listens
// where the clients already reconnect. The temporary stream closes at the end of its statement, so
// the file is complete before start() can run.
RestartableHub::RestartableHub(std::string log_level) : log_level_(std::move(log_level)) {
  std::ofstream(dir_.path() / "config") << "[reticulum]\n  share_instance = No\n  enable_transport = Yes\n\n"
                                        << "[interfaces]\n"
                                        << tcp_server("Hub", port);
}

bool RestartableHub::start() {
  process_.reset();
  process_.emplace(std::vector<std::string>{"--config", dir_.path().string()}, log_level_);
  return process_->wait_for_line({"Reticulum instance started"}).has_value();
}

// Keeps process_ after the exit, so log() still has the ended process to read until start()
// replaces it. Does nothing before the first start.
void RestartableHub::stop(int signal) {
  if (!process_) return;
  process_->signal(signal);
  (void)process_->wait_exit();
}

// Call it while the hub is stopped, as restart_hub() does: a running process could save these
// files again. Missing files and failed removals are passed over through the error code instead of
// throwing a filesystem error.
void RestartableHub::forget_saved_routing() const {
  std::error_code ignored;
  for (const char* name : {"path_table.msgpack", "destination_table", "announce_cache.msgpack", "tunnel_table.msgpack",
                           "tunnels"}) {
    fs::remove(dir_.path() / "storage" / name, ignored);
  }
  fs::remove_all(dir_.path() / "storage" / "cache", ignored);
}

void RestartableHub::drain() {
  if (process_) (void)process_->count_lines_now({"\n"});
}

size_t RestartableHub::count_lines(std::initializer_list<std::string_view> parts) {
  return process_ ? process_->count_lines_now(parts) : 0;
}

// dir_ is named from the member `name`, since the parameter has been moved from by then; this
// relies on `name` being declared before dir_. The data directory and the configuration are
// written here once and used again by each start(). Throws std::runtime_error when they cannot be
// set up.
ToolRuntime::ToolRuntime(std::string program, std::string runtime_name, uint16_t hub_port,
                         const std::string& more_interfaces)
    : name(std::move(runtime_name)), program_(std::move(program)), dir_("tool_runtime_" + name) {
  auto made = prepare_runtime_data_dir(data_dir(), identity);
  if (!made) throw std::runtime_error(made.error());
  fs::create_directories(dir_.path() / "config");
  const std::string config =
      "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + tcp_client("Hub", hub_port) + more_interfaces;
  if (!base::write_private_file(dir_.path() / "config" / "config", base::as_span(config)))
    throw std::runtime_error("runtime configuration not written");
}

void ToolRuntime::start() {
  process_.reset();
  // A true left by the previous process would end a wait for readiness at once. The counters and
  // maps are not reset.
  ready = false;
  // env sets the variable and then becomes the tool by exec, so the process id stays the same:
  // signals and the /proc readings reach the tool itself, not a wrapper.
  process_.emplace(NodeProcess::Program{"env"},
                   std::vector<std::string>{"SPDLOG_LEVEL=" + log_level, program_,
                                            "--data-dir", data_dir().string(), "--config",
                                            (dir_.path() / "config").string()});
}

bool ToolRuntime::quit() {
  if (!process_) return true;
  if (!process_->write_line("quit")) return false;
  // Lines that have already come are taken off the pipe without going through note(), so they do
  // not reach the counters; pump first when they matter.
  while (process_->next_line(0ms)) {
  }
  const bool ended = process_->wait_exit(60s).has_value();
  return ended;
}

// The last pump() comes after the exit, so it also records lines printed between the signal and
// the end.
void ToolRuntime::stop(int signal) {
  if (!process_) return;
  process_->signal(signal);
  (void)process_->wait_exit();
  (void)pump();
}

// With prefix "m" and count 200 the eighth command ends in "m7 message 7 of 200". The first word
// differs for each message and note() counts received texts by it, so a lost or doubled message
// can be told by name. start() must have run: process_ is not tested here or in the next two
// methods.
void ToolRuntime::send_many(const std::string& destination_hex, size_t count, const std::string& prefix) {
  for (size_t i = 0; i < count; ++i) {
    (void)process_->write_line("send " + destination_hex + " " + prefix + std::to_string(i) + " message " +
                               std::to_string(i) + " of " + std::to_string(count));
    // The answers are read on the way, so that neither pipe fills while the other is written.
    (void)pump();
  }
}

void ToolRuntime::send_text(const std::string& destination_hex, const std::string& text) {
  (void)process_->write_line("send " + destination_hex + " " + text);
  (void)pump();
}

void ToolRuntime::run_command(const std::string& name_and_args) {
  (void)process_->write_line("command " + name_and_args);
  (void)pump();
}

// Only the first line is waited for. After it the timeout drops to 0 ms, so a burst is read in one
// call and a quiet process costs one wait.
bool ToolRuntime::pump(std::chrono::milliseconds wait) {
  if (!process_) return false;
  bool any = false;
  while (auto line = process_->next_line(any ? 0ms : wait)) {
    note(*line);
    any = true;
  }
  return any;
}

void ToolRuntime::note(const std::string& line) {
  // With exceptions turned off, text that is no JSON gives a discarded value, which is no object
  // and so takes the log branch. An object without "mono_us" goes there too.
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("mono_us")) {
    if (line.find("reconnecting in ") != std::string::npos) ++connection_losses;
    // Log lines get the time they are read at, which lags behind the event by as long as the
    // caller went without pumping. A line that matches several keys is recorded under each.
    for (auto& [key, seen] : watched) {
      if (line.find(key) != std::string::npos) seen.push_back(monotonic_us());
    }
    for (auto& [key, lines] : kept) {
      if (line.find(key) != std::string::npos) lines.emplace_back(monotonic_us(), line);
    }
    if (line.find("TCP client connected") != std::string::npos) connected_at.push_back(monotonic_us());
    return;
  }
  const int64_t stamp = parsed["mono_us"].get<int64_t>();
  if (parsed.value("command", "") == "send") {
    const auto& id = parsed["id"];
    if (id.is_string()) {
      queued.push_back(id.get<std::string>());
      queued_at.emplace(id.get<std::string>(), stamp);
    } else {
      // Counted so that queued.size() + not_queued tells how many send commands were answered.
      ++not_queued;
    }
    return;
  }
  const std::string event = parsed.value("event", "");
  if (event.empty() || !parsed.contains("payload") || !parsed["payload"].is_object()) return;
  const auto& payload = parsed["payload"];
  if (event == "system_status" && payload.value("status", "") == "ready") ready = true;
  if (event == "announce_received" && payload.contains("hash") && payload["hash"].is_string()) {
    announced.emplace(payload["hash"].get<std::string>(), stamp);
  }
  if (event == "lxmf_step" && payload.contains("msg_id") && payload["msg_id"].is_string()) {
    const std::string step = payload.value("step", "");
    const std::string id = payload["msg_id"].get<std::string>();
    // emplace() keeps the first stamp of an id, so a repeated step does not move it; failed_reason
    // takes the latest reason instead.
    if (step == "delivered") delivered.emplace(id, stamp);
    if (step == "failed") {
      failed.emplace(id, stamp);
      if (payload.contains("reason") && payload["reason"].is_string()) failed_reason[id] = payload["reason"];
    }
    if (step == "rejected") rejected.emplace(id, stamp);
  }
  if (event == "lxmf_message" && payload.contains("content") && payload["content"].is_string()) {
    const std::string_view content = payload["content"].get_ref<const std::string&>();
    // "m7 message 7 of 200" counts under "m7". A text without a space counts whole, because find()
    // then gives npos.
    ++received[std::string(content.substr(0, content.find(' ')))];
  }
}

// Computed from the identity alone, so the address is known before the process runs.
std::string ToolRuntime::delivery_hex() const {
  return base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
}

std::string ToolRuntime::log_tail() const {
  if (!process_) return {};
  const std::string all = process_->log();
  // The last lines that are no JSON: the process's own log.
  std::deque<std::string> tail;
  size_t begin = 0;
  // Walks the lines that end in a newline; an unfinished last line is left out.
  for (size_t end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line(all.data() + begin, end - begin);
    if (line.starts_with("{")) continue;
    tail.emplace_back(line.substr(0, 400));
    if (tail.size() > 60) tail.pop_front();
  }
  std::string out = name + ":\n";
  for (const auto& line : tail) out += line + "\n";
  return out;
}

bool ToolRuntime::log_has(std::string_view text) const {
  if (!process_) return false;
  const std::string all = process_->log();
  size_t begin = 0;
  for (size_t end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line(all.data() + begin, end - begin);
    if (!line.starts_with("{") && line.find(text) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// A "<field> <n> kB" line of /proc/<pid>/status, in bytes; 0 when there is none.
uint64_t status_bytes(const std::optional<NodeProcess>& process, std::string_view field) {
  if (!process) return 0;
  std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoull() skips the blanks after the field name and stops at the unit: "VmRSS:   2048 kB"
    // gives 2048 * 1024 = 2097152.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

}  // namespace

uint64_t ToolRuntime::resident_bytes() const { return status_bytes(process_, "VmRSS:"); }
uint64_t ToolRuntime::anonymous_bytes() const { return status_bytes(process_, "RssAnon:"); }

bool pump_until(std::initializer_list<ToolRuntime*> runtimes, RestartableHub& hub, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The first runtime's next line is waited for a little, so that an idle turn does not spin.
    bool first = true;
    for (ToolRuntime* runtime : runtimes) {
      (void)runtime->pump(first ? 2ms : 0ms);
      first = false;
    }
    hub.drain();
    // Tested before the deadline, so a condition met in the last turn still counts, and a limit of
    // zero gets one full turn.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::optional<std::string> start_hub_and_runtimes(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b) {
  if (!hub.start()) return "hub not started: " + hub.log();
  a.start();
  b.start();
  if (!pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)) {
    return "runtimes not ready\n" + a.log_tail() + b.log_tail();
  }
  return std::nullopt;
}

std::optional<std::string> restart_hub(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b, int signal,
                                       bool forget_routing) {
  // Losses add up over the runtime's life, so only a rise above the counts taken before the stop
  // shows that this stop was seen.
  const size_t a_losses = a.connection_losses;
  const size_t b_losses = b.connection_losses;
  hub.stop(signal);
  if (!pump_until({&a, &b}, hub, [&] { return a.connection_losses > a_losses && b.connection_losses > b_losses; },
                  30s)) {
    return "the clients did not see the hub go";
  }
  if (forget_routing) hub.forget_saved_routing();
  if (!hub.start()) return "the hub did not start again: " + hub.log();
  return std::nullopt;
}

QueueRestartRun queue_through_hub_restart(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b, int signal,
                                          size_t messages, size_t before_stop, std::chrono::milliseconds limit) {
  QueueRestartRun run;
  if (auto failed = start_hub_and_runtimes(hub, a, b)) return {.error = *failed};
  a.send_many(b.delivery_hex(), messages, "m");
  // Both counts run from the construction of `a`, so it must not have sent anything before. One
  // refused message ends the run, because the last wait expects all of them to end.
  if (!pump_until({&a, &b}, hub, [&] { return a.queued.size() + a.not_queued == messages; }, 60s) ||
      a.queued.size() != messages) {
    return {.error = "messages not queued"};
  }
  if (!pump_until({&a, &b}, hub, [&] { return a.delivered.size() >= before_stop; }, 120s)) {
    return {.error = std::to_string(a.delivered.size()) + " delivered before the stop"};
  }
  if (auto failed = restart_hub(hub, a, b, signal, false)) return {.error = *failed};
  run.returned_us = monotonic_us();
  // Passing the limit is not reported in `error`: all_ended stays false and the times below cover
  // the deliveries seen so far.
  run.all_ended =
      pump_until({&a, &b}, hub, [&] { return a.delivered.size() + a.failed.size() == messages; }, limit);
  int64_t last_us = run.returned_us;
  int64_t first_us = INT64_MAX;
  // `delivered` also holds messages from before the stop. With the return at 10 s and deliveries
  // at 9, 12.5 and 15 s, first_s is 2.5 and recovery_s is 5; with none after the return both are
  // 0.
  for (const auto& [id, at] : a.delivered) {
    last_us = std::max(last_us, at);
    if (at > run.returned_us) first_us = std::min(first_us, at);
  }
  run.recovery_s = static_cast<double>(last_us - run.returned_us) / 1e6;
  run.first_s = first_us == INT64_MAX ? 0 : static_cast<double>(first_us - run.returned_us) / 1e6;
  return run;
}

std::expected<std::map<std::string, int>, std::string> stored_inbound_ids(const fs::path& data_dir) {
  auto pool = db::open_database(data_dir);
  if (!pool) return std::unexpected(pool.error());
  std::map<std::string, int> ids;
  auto conn = (*pool)->get();
  auto stmt = (*conn)->prepare("SELECT id FROM messages WHERE direction = 'inbound'");
  if (!stmt) return std::unexpected(std::string("query not prepared"));
  // A count above 1 means that the id is stored in more than one row.
  for (auto row = stmt->step(); row && *row; row = stmt->step()) ++ids[stmt->column_text(0).value_or("")];
  return ids;
}

}  // namespace corvanta::harness
