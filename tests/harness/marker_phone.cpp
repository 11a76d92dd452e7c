/*
 * Runs the node tool as a child process: commands go in as text lines and JSON event lines come
 * back. Construction writes the data directory and configuration, know() adds contacts to that
 * same directory, and start() then launches the program. The process member is empty until
 * start(), so command(), markers() and call_and_answer() need it to have run. Marker instants
 * gather in two vectors, from which marker_delays() works out how long the sound took.
 */
#include "tests/harness/marker_phone.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace corvanta::harness {

namespace fs = std::filesystem;

MarkerPhone::MarkerPhone(std::string name, uint16_t port) : name(std::move(name)) {
  auto made = prepare_runtime_data_dir(dir.path() / "data", identity);
  if (!made) {
    error = made.error();
    return;
  }
  std::error_code ec;
  fs::create_directories(dir.path() / "config", ec);
  const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + tcp_client("Hub", port);
  if (ec || !base::write_private_file(dir.path() / "config" / "config", base::as_span(config)))
    error = "the configuration was not written";
}

void MarkerPhone::start(const std::string& program, uint32_t period_ms) {
  // Going through env sets the log level for the child alone and leaves the test's own environment
  // as it is.
  process.emplace(NodeProcess::Program{"env"},
                  std::vector<std::string>{"SPDLOG_LEVEL=warn", program, "--data-dir", (dir.path() / "data").string(),
                                           "--config", (dir.path() / "config").string(), "--marker-audio",
                                           std::to_string(period_ms)});
}

bool MarkerPhone::command(const std::string& line, std::string_view answer, std::chrono::milliseconds limit) {
  return process->write_line(line) && process->wait_for_line({answer, R"("ok":true)"}, limit);
}

const std::vector<int64_t>& MarkerPhone::markers(std::string_view kind) {
  // The zero wait takes only lines that are already there. Each line is sorted into its own vector
  // whatever `kind` asks for, so reading one kind loses nothing of the other.
  while (auto line = process->next_line(std::chrono::milliseconds(0))) {
    const bool marker = line->find(R"("audio_marker")") != std::string::npos;
    if (!marker && line->find(R"({"event":"voice_call_update")") != 0) continue;
    // Parsing starts at the first brace because a marker line may have text before it. With
    // exceptions off, a malformed line comes back as discarded and is skipped.
    const auto parsed = nlohmann::json::parse(line->substr(line->find('{')), nullptr, false);
    if (parsed.is_discarded()) continue;
    if (marker) {
      (parsed["audio_marker"] == "played" ? played : captured).push_back(parsed["at_us"].get<int64_t>());
      continue;
    }
    const auto& payload = parsed["payload"];
    if (payload.value("type", "") == "error") ++errors;
    if (payload.value("type", "") == "audio" && payload.value("state", "") == "started")
      audio_profile = payload.value("profile", "");
  }
  return kind == "played" ? played : captured;
}

std::expected<void, std::string> MarkerPhone::start_ready(const std::string& program, uint32_t period_ms) {
  start(program, period_ms);
  if (!process->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}))
    return std::unexpected(log());
  return {};
}

std::expected<void, std::string> MarkerPhone::know(const MarkerPhone& other, const std::string& contact_name) {
  auto pool = corvanta::db::open_database(dir.path() / "data");
  if (!pool) return std::unexpected(pool.error());
  // The contact is stored under the other phone's lxmf.delivery destination hash, not its bare
  // identity hash, which is what the call command takes.
  corvanta::db::upsert_contact(**pool,
                               base::to_hex(rns::identity::destination_hash("lxmf.delivery", other.identity.hash())),
                               contact_name, std::nullopt, base::to_hex(identity.hash()));
  return {};
}

std::string MarkerPhone::log() const { return name + ":\n" + (process ? process->log() : std::string()); }

std::expected<void, std::string> call_and_answer(MarkerPhone& caller, MarkerPhone& callee,
                                                 std::optional<uint32_t> profile) {
  using namespace std::chrono_literals;
  std::string call = "call " + base::to_hex(callee.identity.hash());
  if (profile) call += " " + std::to_string(*profile);
  // On a lossy line a lost path request, link request or identification fails the call (an
  // outgoing call not established gives up after 70 s), as it would for a person, who calls
  // again.
  constexpr std::string_view kRung = R"({"event":"voice_incoming_call")";
  constexpr std::string_view kFailed = R"("type":"outgoing_failed")";
  for (int attempt = 1;; ++attempt) {
    // Failures of earlier attempts stay in the count, so only an increase means this attempt
    // failed: after one failure the second attempt waits for a count of 2.
    const size_t failed_before = caller.process->count_lines_now({kFailed});
    if (!caller.command(call, R"({"command":"call",)")) return std::unexpected(caller.log());
    // Longer than the 70 s after which an unestablished call gives up, so its failure can be
    // reported before this deadline.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool rung = false;
    bool failed = false;
    while (!rung && !failed && std::chrono::steady_clock::now() < deadline) {
      rung = callee.process->count_lines({kRung}) > 0;
      failed = caller.process->count_lines_now({kFailed}) > failed_before;
    }
    if (rung) break;
    // Only a reported failure is retried, and at most twice; a call that neither rang nor failed
    // by the deadline ends here at once.
    if (!failed || attempt == 3) return std::unexpected(caller.log() + callee.log());
  }
  if (!callee.command("answer", R"({"command":"answer",)")) return std::unexpected(callee.log());
  for (auto* side : {&caller, &callee})
    if (!side->process->wait_for_line({R"("type":"audio")", R"("state":"started")"}, 30s))
      return std::unexpected(side->log());
  return {};
}

// `captured` must be in ascending order for the binary search. With captured {100, 600} and played
// {50, 130, 600, 640} the result is {30, 0, 40}: 50 has no capture before it and is left out. A
// delay reads true only while it is shorter than the gap between markers.
std::vector<int64_t> marker_delays(const std::vector<int64_t>& captured, const std::vector<int64_t>& played) {
  std::vector<int64_t> delays;
  for (int64_t at : played) {
    auto after = std::upper_bound(captured.begin(), captured.end(), at);
    if (after != captured.begin()) delays.push_back(at - *std::prev(after));
  }
  return delays;
}

}  // namespace corvanta::harness
