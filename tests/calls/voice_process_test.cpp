// Calls between runtime processes through a corvanta-node: A calls B, a contact of B's, and B,
// in the background, rings and notifies; B answers, A hangs up and B reports the end. C, a
// stranger whose announces B has not heard lately, is refused without an event on B and receives the
// notice in its own database. Calls run on the recording audio port: no sound devices.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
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

namespace voice_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::harness::NodeProcess;

// One runtime node tool on a data directory of its own, a TCP client of the hub.
class Caller {
 public:
  Caller(std::string name, uint16_t hub_port) : name_(std::move(name)), hub_port_(hub_port) {}

  void prepare() {
    auto made = corvanta::harness::prepare_runtime_data_dir(dir_ / "data", identity);
    ASSERT_TRUE(made) << made.error();
    fs::create_directories(dir_ / "config");
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" +
                               corvanta::harness::tcp_client("Hub", hub_port_);
    ASSERT_TRUE(base::write_private_file(dir_ / "config" / "config", base::as_span(config)));
  }

  // One telephony announce only, so that a runtime started later never hears this one.
  void start(std::string_view more_logs = "") {
    process.emplace(NodeProcess::Program{"env"},
                    std::vector<std::string>{"SPDLOG_LEVEL=warn,corvanta_runtime::voice=info" + std::string(more_logs),
                                             TOOL_RUNTIME_NODE_PATH,
                                             "--data-dir", (dir_ / "data").string(), "--config",
                                             (dir_ / "config").string(), "--announce-burst", "0"});
  }
  bool ready() {
    return process->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}).has_value();
  }
  // The voice command `name` called as the page calls it; its answer line, parsed (null when
  // none came).
  nlohmann::json run(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    if (!process->write_line("command " + name + " " + args.dump())) return nullptr;
    const std::string marker = R"("command":")" + name + "\"";
    auto line = next({marker});
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }
  // The first output line not matched here before that holds every one of `parts`, waiting
  // for it until `limit`: each line is matched at most once, whatever order the lines came in.
  std::optional<std::string> next(std::initializer_list<std::string_view> parts,
                                  std::chrono::milliseconds limit = corvanta::harness::kLineLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t i = 0;
    for (;;) {
      for (; i < read_.size(); ++i) {
        if (matched_[i]) continue;
        bool all = true;
        for (auto part : parts) all = all && read_[i].find(part) != std::string::npos;
        if (!all) continue;
        matched_[i] = true;
        return read_[i];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process->next_line(left);
      if (!line) return std::nullopt;
      read_.push_back(std::move(*line));
      matched_.push_back(false);
    }
  }
  bool command(const std::string& line, std::string_view answer) {
    return process->write_line(line) && process->wait_for_line({answer, R"("ok":true)"});
  }
  std::string identity_hex() const { return base::to_hex(identity.hash()); }
  std::string lxmf_hex() const {
    return base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
  }
  std::string telephony_hex() const {
    return base::to_hex(rns::identity::destination_hash("lxst.telephony", identity.hash()));
  }
  fs::path data_dir() const { return dir_ / "data"; }
  std::string log() const { return name_ + ":\n" + (process ? process->log() : std::string()); }

  const rns::identity::Identity identity = rns::identity::identity_generate();
  std::optional<NodeProcess> process;

 private:
  std::string name_;
  uint16_t hub_port_;
  std::vector<std::string> read_;  // what next() has read, in order
  std::vector<bool> matched_;
  base::TempDir dir_{"voice_process_test"};
};

TEST(VoiceProcess, AContactRingsIsAnsweredAndEndsWhileAStrangerIsRefusedWithANotice) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  Caller a("A", port), b("B", port), c("C", port);
  for (auto* side : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(side->prepare());
  {
    auto pool = corvanta::db::open_database(b.data_dir());
    ASSERT_TRUE(pool) << pool.error();
    corvanta::db::upsert_contact(**pool, a.lxmf_hex(), "Ann", std::nullopt, b.identity_hex());
  }

  // B is on the hub before C starts, so that it hears each of C's announces as it goes out; A
  // comes last.
  b.start(",rns_transport::actor::inbound=debug");
  ASSERT_TRUE(b.ready()) << b.log();
  ASSERT_TRUE(b.process->wait_for_line({R"({"event":"stats_update")", R"("name":"Hub","online":true)"})) << b.log();
  c.start();
  ASSERT_TRUE(c.ready()) << c.log();
  a.start();
  ASSERT_TRUE(a.ready()) << a.log();
  ASSERT_TRUE(b.process->write_line("background") && b.process->wait_for_line({R"({"command":"background")"})) << b.log();

  ASSERT_TRUE(a.command("call " + b.identity_hex(), R"({"command":"call",)")) << a.log();
  ASSERT_TRUE(b.process->wait_for_line({R"({"event":"voice_incoming_call")", a.identity_hex()}, 60s))
      << a.log() << b.log();
  EXPECT_TRUE(b.process->wait_for_line({R"("notification":{"body":"Tap to open Corvanta")",
                                        R"("kind":2,"tag":"lxst:)", R"("title":"Incoming call from Ann"})"}))
      << b.log();
  EXPECT_TRUE(b.process->wait_for_line({R"("type":"incoming")", a.identity_hex()})) << b.log();
  ASSERT_TRUE(b.command("answer", R"({"command":"answer",)")) << b.log();
  EXPECT_TRUE(b.process->wait_for_line({R"("status":"established")"}, 30s)) << b.log();
  EXPECT_TRUE(a.process->wait_for_line({R"("status":"established")"}, 30s)) << a.log();
  ASSERT_TRUE(a.command("hangup", R"({"command":"hangup",)")) << a.log();
  EXPECT_TRUE(b.process->wait_for_line({R"("type":"terminated")"}, 30s)) << b.log();

  // B forgets C's announces before C calls; one heard after that would let C ring. C sends
  // three: its voice service's at the start, then its delivery and telephony announces of the
  // start-up announce two seconds later. B then reads them in a pass of its own, so that it can
  // write back to C.
  const auto within = [](std::chrono::seconds limit, const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;  // each count waits for output
    }
    return true;
  };
  const auto learnt = [&](const std::string& hex) {
    return b.process->count_lines({"path learned from announce", "dest=" + hex});
  };
  ASSERT_TRUE(within(60s, [&] { return learnt(c.telephony_hex()) >= 2 && learnt(c.lxmf_hex()) >= 1; })) << b.log();
  const size_t passes = b.process->count_lines({R"({"event":"stats_update")", c.lxmf_hex()});
  ASSERT_TRUE(within(30s, [&] { return b.process->count_lines({R"({"event":"stats_update")", c.lxmf_hex()}) > passes; }))
      << b.log();
  ASSERT_TRUE(b.command("forget-announces", R"({"command":"forget-announces",)")) << b.log();
  const size_t rings = b.process->count_lines({"voice_incoming_call"});
  const size_t calls_shown = b.process->count_lines({R"("active_call":{)"});
  ASSERT_TRUE(c.command("call " + b.identity_hex(), R"({"command":"call",)")) << c.log();
  EXPECT_TRUE(b.process->wait_for_line({"silently rejecting LXST incoming call", "reason=contacts_only"}, 60s))
      << b.log() << c.log();
  EXPECT_TRUE(c.process->wait_for_line({R"("type":"terminated")"}, 30s)) << c.log();
  EXPECT_TRUE(c.process->wait_for_line({R"({"event":"lxmf_message")", "only accepting calls from contacts"}, 60s))
      << c.log() << b.log();
  EXPECT_EQ(b.process->count_lines({"voice_incoming_call"}), rings);
  // Nothing of the refused call is shown: snapshots name no call, only links not yet identified.
  EXPECT_EQ(b.process->count_lines({R"("active_call":{)"}), calls_shown) << b.log();
  EXPECT_EQ(b.process->count_lines({R"("type":"incoming")"}), 2u) << "A's ring, as its two events";

  for (auto* side : {&a, &b, &c}) ASSERT_TRUE(side->process->write_line("quit"));
  for (auto* side : {&a, &b, &c}) EXPECT_EQ(side->process->wait_exit(), 0) << side->log();
  auto pool = corvanta::db::open_database(c.data_dir());
  ASSERT_TRUE(pool) << pool.error();
  auto conn = (*pool)->get();
  auto stmt = (*conn)->prepare("SELECT content FROM messages WHERE source = ?1");
  stmt->bind(1, base::to_hex(rns::identity::destination_hash("lxmf.delivery", b.identity.hash())));
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value_or(""), "I'm only accepting calls from contacts.");
}

TEST(VoiceProcess, TheVoiceCommandsPlaceAnswerMuteAndEndACallBetweenTwoRuntimes) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  Caller a("A", port), b("B", port);
  for (auto* side : {&a, &b}) ASSERT_NO_FATAL_FAILURE(side->prepare());
  {
    auto pool = corvanta::db::open_database(b.data_dir());
    ASSERT_TRUE(pool) << pool.error();
    corvanta::db::upsert_contact(**pool, a.lxmf_hex(), "Ann", std::nullopt, b.identity_hex());
  }
  // A is up first and hears B's delivery announce, so that it resolves B's address.
  a.start();
  ASSERT_TRUE(a.ready()) << a.log();
  b.start();
  ASSERT_TRUE(b.ready()) << b.log();
  // The peers list, not "announce_received": that event is only for addresses first heard after
  // the announce cache was seeded, and B's announce may come before.
  ASSERT_TRUE(a.process->wait_for_line({R"({"event":"peers_updated")", b.lxmf_hex(), "lxmf.delivery"}, 60s))
      << a.log() << b.log();

  // B's delivery address as a user may paste it.
  std::string pasted = b.lxmf_hex();
  std::transform(pasted.begin(), pasted.end(), pasted.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto placed = a.run("voice_call", {{"args", {{"hash", "  " + pasted + "\t"}}}});
  ASSERT_TRUE(placed.value("resolved", false)) << placed.dump() << a.log();
  EXPECT_EQ(placed["answer"]["requested_hash"], b.lxmf_hex());
  EXPECT_EQ(placed["answer"]["hash_was_resolved"], true);
  EXPECT_EQ(placed["answer"]["remote_identity"], b.identity_hex());

  ASSERT_TRUE(b.next({R"({"event":"voice_incoming_call")", a.identity_hex()}, 60s)) << a.log() << b.log();
  const auto answered = b.run("voice_answer");
  ASSERT_TRUE(answered.value("resolved", false)) << answered.dump() << b.log();
  for (auto* side : {&a, &b}) {
    EXPECT_TRUE(side->next({R"("active_call":{)", R"("status":"established")"}, 30s)) << side->log();
    EXPECT_EQ(side->run("voice_status")["answer"],
              (nlohmann::json{{"enabled", true}, {"running", true}, {"microphone_muted", false}}));
  }

  const auto muted = a.run("voice_set_microphone_muted", {{"args", nlohmann::json::array({true})}});
  EXPECT_EQ(muted["answer"], (nlohmann::json{{"ok", true}, {"microphone_muted", true}})) << muted.dump();
  EXPECT_TRUE(a.process->wait_for_line({R"({"event":"voice_call_update")", R"("type":"audio_control")",
                                        R"("microphone_muted":true)"}))
      << a.log();
  EXPECT_EQ(a.run("voice_status")["answer"]["microphone_muted"], true);

  const auto hung = a.run("voice_hangup");
  EXPECT_EQ(hung["answer"], (nlohmann::json{{"ok", true}})) << hung.dump();
  for (auto* side : {&a, &b}) {
    EXPECT_TRUE(side->next({R"("type":"terminated")"}, 30s)) << side->log();
    EXPECT_TRUE(side->next({R"("type":"snapshot")", R"("active_call":null)"}, 30s)) << side->log();
  }

  EXPECT_EQ(a.run("voice_stop_service")["answer"], (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(a.run("voice_status")["answer"],
            (nlohmann::json{{"enabled", true}, {"running", false}, {"microphone_muted", false}}));
  for (auto* side : {&a, &b}) ASSERT_TRUE(side->process->write_line("quit"));
  for (auto* side : {&a, &b}) EXPECT_EQ(side->process->wait_exit(), 0) << side->log();
}

}  // namespace
}  // namespace voice_process_test
