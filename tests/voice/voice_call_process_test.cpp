// A call between two runtime processes on paced sound devices, through a corvanta-node, with
// A's link to the node through a lossy relay: A calls B, B answers, and the 1 kHz markers each
// microphone plays every 500 ms are heard at the other end while the relay drops frames.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace voice_call_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::harness::NodeProcess;

// A runtime node tool with marker audio, a TCP client of `port`.
struct MarkerPhone {
  MarkerPhone(std::string name, uint16_t port) : name(std::move(name)) {
    auto made = corvanta::harness::prepare_runtime_data_dir(dir.path() / "data", identity);
    EXPECT_TRUE(made) << made.error();
    fs::create_directories(dir.path() / "config");
    const std::string config =
        "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + corvanta::harness::tcp_client("Hub", port);
    EXPECT_TRUE(base::write_private_file(dir.path() / "config" / "config", base::as_span(config)));
  }
  void start() {
    process.emplace(NodeProcess::Program{"env"},
                    std::vector<std::string>{"SPDLOG_LEVEL=warn", TOOL_RUNTIME_NODE_PATH, "--data-dir",
                                             (dir.path() / "data").string(), "--config",
                                             (dir.path() / "config").string(), "--marker-audio", "500"});
  }
  bool command(const std::string& line, std::string_view answer) {
    return process->write_line(line) && process->wait_for_line({answer, R"("ok":true)"});
  }
  // The instants of the markers of that kind ("captured" or "played") printed so far, in
  // microseconds.
  const std::vector<int64_t>& markers(std::string_view kind) {
    while (auto line = process->next_line(0ms)) {
      if (line->find(R"("audio_marker")") == std::string::npos) continue;
      const auto parsed = nlohmann::json::parse(line->substr(line->find('{')), nullptr, false);
      if (parsed.is_discarded()) continue;
      (parsed["audio_marker"] == "played" ? played : captured).push_back(parsed["at_us"].get<int64_t>());
    }
    return kind == "played" ? played : captured;
  }
  std::string log() const { return name + ":\n" + (process ? process->log() : std::string()); }

  std::string name;
  base::TempDir dir{"voice_call_process_test"};
  const rns::identity::Identity identity = rns::identity::identity_generate();
  std::optional<NodeProcess> process;
  std::vector<int64_t> captured;
  std::vector<int64_t> played;
};

// The delay of each played marker after the newest captured one before it.
std::vector<int64_t> marker_delays(const std::vector<int64_t>& captured, const std::vector<int64_t>& played) {
  std::vector<int64_t> delays;
  for (int64_t at : played) {
    auto after = std::upper_bound(captured.begin(), captured.end(), at);
    if (after != captured.begin()) delays.push_back(at - *std::prev(after));
  }
  return delays;
}

TEST(VoiceCallProcess, MarkersCrossBothWaysThroughALossyRelay) {
  const uint16_t hub_port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", hub_port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  NodeProcess relay(NodeProcess::Program{TOOL_LOSSY_RELAY_PATH},
                    {std::to_string(hub_port), "loss", "0.05", "seed", "7"});
  const auto relay_line = relay.wait_for_line({"relay "});
  ASSERT_TRUE(relay_line) << relay.log();
  const auto relay_port = static_cast<uint16_t>(std::stoi(relay_line->substr(relay_line->find("relay ") + 6)));

  MarkerPhone a("A", relay_port), b("B", hub_port);
  {
    auto pool = corvanta::db::open_database(b.dir.path() / "data");
    ASSERT_TRUE(pool) << pool.error();
    corvanta::db::upsert_contact(**pool, base::to_hex(rns::identity::destination_hash("lxmf.delivery", a.identity.hash())),
                                 "Ann", std::nullopt, base::to_hex(b.identity.hash()));
  }
  for (auto* side : {&b, &a}) {
    side->start();
    ASSERT_TRUE(side->process->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}))
        << side->log();
  }
  ASSERT_TRUE(a.command("call " + base::to_hex(b.identity.hash()), R"({"command":"call",)")) << a.log();
  ASSERT_TRUE(b.process->wait_for_line({R"({"event":"voice_incoming_call")"}, 60s)) << a.log() << b.log();
  ASSERT_TRUE(b.command("answer", R"({"command":"answer",)")) << b.log();
  for (auto* side : {&a, &b})
    ASSERT_TRUE(side->process->wait_for_line({R"("type":"audio")", R"("state":"started")"}, 30s)) << side->log();

  // Six markers each way, or a minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && (a.markers("played").size() < 6 || b.markers("played").size() < 6))
    a.process->count_lines({"\"audio_marker\""});
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(from->name + " to " + to->name);
    const std::vector<int64_t> played = to->markers("played");
    ASSERT_GE(played.size(), 6u) << from->log() << to->log();
    auto delays = marker_delays(from->markers("captured"), played);
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    // A marker is heard well within its 500 ms period on an idle line; the bound leaves room
    // for a loaded machine, not for a ring that fills.
    EXPECT_LT(delays[delays.size() / 2], 1'000'000) << "median delay in microseconds";
    std::printf("%s to %s: %zu markers played, median delay %lld us\n", from->name.c_str(), to->name.c_str(),
                played.size(), static_cast<long long>(delays[delays.size() / 2]));
  }
  EXPECT_EQ(a.process->count_lines({R"("type":"terminated")"}), 0u) << "the call stays up";

  ASSERT_TRUE(a.command("hangup", R"({"command":"hangup",)")) << a.log();
  EXPECT_TRUE(b.process->wait_for_line({R"("type":"terminated")"}, 30s)) << b.log();
  for (auto* side : {&a, &b}) ASSERT_TRUE(side->process->write_line("quit"));
  for (auto* side : {&a, &b}) EXPECT_EQ(side->process->wait_exit(), 0) << side->log();
}

}  // namespace
}  // namespace voice_call_process_test
