// The clearing commands and the factory reset end to end: runtimes A and B, each on its own data
// directory and corvanta.db, TCP clients of one corvanta-node over loopback, with a third
// runtime C that A hears only by its announce. Commands go by name as JSON text through each
// runtime's dispatcher; rows, files and routing storage are checked on disk.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text/base64.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/attachments.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/network/network_commands.hpp"
#include "corvanta-commands/commands/setup.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-transport/actor/persistence/load.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace clearing_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kWait = 120s;
const std::string kInbox = "0123456789abcdef0123456789abcdef";
const std::string kSecond(32, 'e');

std::vector<corvanta::commands::CommandWrapper> commands() {
  std::vector<corvanta::commands::CommandWrapper> out = corvanta::commands::send_commands();
  for (auto list : {corvanta::commands::attachment_commands(), corvanta::commands::network_commands(),
                    corvanta::commands::system_commands(), corvanta::commands::setup_commands()}) {
    for (auto& wrapper : list) out.push_back(std::move(wrapper));
  }
  return out;
}

json answer_of(const Answer& answer) {
  EXPECT_TRUE(answer.resolved) << answer.json;
  return answer.resolved && !answer.json.empty() ? json::parse(answer.json) : json();
}

int64_t count(RuntimeFixture& fx, const std::string& sql, const std::string& arg = "") {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  if (sql.find("?1") != std::string::npos) stmt->bind(1, arg);
  return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
}

bool has_activity(RuntimeFixture& fx, const std::string& dest) {
  return count(fx, "SELECT COUNT(*) FROM identity_activity WHERE dest_hash = ?1", dest) == 1;
}

// The stored file names of the identity's rows.
std::vector<std::string> stored_names(RuntimeFixture& fx, const std::string& identity) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(
      "SELECT COALESCE(attachment_stored_name, '') FROM messages WHERE identity_id = ?1 "
      "AND COALESCE(attachment_stored_name, '') <> ''");
  stmt->bind(1, identity);
  std::vector<std::string> names;
  while (stmt->step().value_or(false)) names.push_back(stmt->column_text(0).value_or(""));
  return names;
}

fs::path app_dir(CommandRuntime& side) { return side.fx->data_dir() / ".corvanta"; }

fs::path files_dir(CommandRuntime& side) {
  std::lock_guard lock(side.fx->state().lxmf.mutex);
  return corvanta::runtime::identity_files_dir(*side.fx->state().lxmf.value);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Asks `check` (which may call commands) until it holds, letting the runtimes run a little
// between two asks; false past kWait.
bool poll(LoopbackHub& hub, const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    int looks = 0;
    hub.run_until([&] { return ++looks > 50; }, 5s);
  }
  return false;
}

bool has_path(LoopbackHub& hub, CommandRuntime& from, CommandRuntime& to) {
  return answer_of(hub.invoke(from, "api_path_query", json{{"destHash", to.delivery_hex()}})).value("has_path", false);
}

// When `from`'s path to `to` expires; nothing without a path.
std::optional<double> path_expiry(LoopbackHub& hub, CommandRuntime& from, CommandRuntime& to) {
  const json path = answer_of(hub.invoke(from, "api_path_query", json{{"destHash", to.delivery_hex()}}));
  if (!path.value("has_path", false) || !path["expires"].is_number()) return std::nullopt;
  return path["expires"].get<double>();
}

// `from` sends `to` a file; its id once `to` has stored it.
std::string send_file(LoopbackHub& hub, CommandRuntime& from, CommandRuntime& to, const std::string& name) {
  const json args = {{"dest_hash", to.delivery_hex()},
                     {"content", "here is " + name},
                     {"file_name", name},
                     {"file_data", base::base64_encode(base::as_span(std::string(2000, 'x')))}};
  const json sent = answer_of(hub.invoke(from, "send_lxmf_with_attachment", json{{"args", args}}, kWait));
  if (!sent.contains("msg_id")) return "";
  const std::string id = sent["msg_id"];
  EXPECT_TRUE(hub.run_until(
      [&] { return count(*to.fx, "SELECT COUNT(*) FROM messages WHERE id = ?1 AND direction = 'inbound'", id) == 1; },
      kWait));
  return id;
}

TEST(ClearingEndToEnd, PathsAnnouncesAndMessagesGoOnlyAsFarAsEachCommandSays) {
  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = commands()});
  CommandRuntime& b = hub.add("B", {.commands = commands()});
  CommandRuntime& c = hub.add("C");
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));
  ASSERT_NO_FATAL_FAILURE(hub.hear(b, a, kWait));
  // C is heard by A through its announce alone, then leaves.
  ASSERT_NO_FATAL_FAILURE(hub.start({&c}, kWait));
  ASSERT_NO_FATAL_FAILURE(hub.hear(a, c, kWait));
  hub.stop(c);

  // A's two sends leave A a copy of each file (B's reply with a file: the disabled case below).
  ASSERT_FALSE(send_file(hub, a, b, "to-b.bin").empty());
  ASSERT_FALSE(send_file(hub, a, b, "photo.bin").empty());
  const std::vector<std::string> a_names = stored_names(*a.fx, a.hash());
  ASSERT_EQ(a_names.size(), 2u);
  for (const auto& name : a_names) ASSERT_TRUE(fs::exists(files_dir(a) / name)) << name;
  // An inbox node chosen by A, known only by its activity row.
  a.fx->exec("INSERT INTO identity_activity (dest_hash, last_seen, first_seen) VALUES ('" + kInbox + "', 1, 1)");
  a.fx->exec("UPDATE identities SET propagation_node = '" + kInbox + "' WHERE hash = '" + a.hash() + "'");
  const std::optional<double> held = path_expiry(hub, a, b);
  ASSERT_TRUE(held);
  // Whether what A's transport saved, which a restart loads, holds that path (one learnt later
  // expires later). The transport saves at most every five minutes.
  const fs::path storage = corvanta::runtime::rns_config_dir(a.fx->state()) / "storage";
  const auto saved_held_path = [&] {
    const auto saved = rns::transport::read_persisted_state({.storage_dir = storage});
    return std::ranges::any_of(saved.paths, [&](const auto& path) {
      return std::ranges::equal(path.destination_hash, b.delivery) && path.expires <= *held;
    });
  };
  a.fx->advance(5min);
  ASSERT_TRUE(poll(hub, saved_held_path));

  // Paths: the one A held goes from its transport and from what it saved. The hub passes B's
  // last announce on once more some seconds after it came, which may teach A a newer path at
  // any moment, also after a restart: only the held one is looked for.
  a.fx->emitter().clear();
  const json paths = answer_of(hub.invoke(a, "api_clear_paths", json::object()));
  EXPECT_GE(paths.value("cleared", 0), 1) << paths;
  // The status without paths before "paths_cleared". The state task's own passes may come
  // before and after, and what other tasks emit may come between the two.
  const auto events = a.fx->emitter().events();
  const auto cleared_at = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "paths_cleared"; });
  ASSERT_NE(cleared_at, events.end());
  EXPECT_EQ(cleared_at->payload, paths);
  EXPECT_TRUE(std::any_of(events.begin(), cleared_at, [](const auto& e) {
    return e.name == "stats_update" && e.payload.value("path_table", json()) == json::array();
  }));
  const std::optional<double> after = path_expiry(hub, a, b);
  EXPECT_TRUE(!after || *after > *held) << "the cleared path is still there";
  EXPECT_TRUE(poll(hub, [&] { return !saved_held_path(); })) << "the emptied table was what the transport saved";
  hub.stop(a);
  ASSERT_NO_FATAL_FAILURE(hub.start({&a}, kWait));
  EXPECT_EQ(answer_of(hub.invoke(b, "trigger_announce", json::object())).value("success", false), true);
  EXPECT_TRUE(poll(hub, [&] { return has_path(hub, a, b); }));

  // Announces: C's activity row goes; B's (it has messages) and the inbox node's stay.
  ASSERT_TRUE(has_activity(*a.fx, c.delivery_hex()));
  a.fx->emitter().clear();
  const json announces = answer_of(hub.invoke(a, "api_clear_announces", json::object()));
  EXPECT_GE(announces.value("recent_cleared", 0), 1) << announces;
  EXPECT_GE(announces.value("peers_cleared", 0), 1) << announces;
  EXPECT_EQ(a.fx->emitter().named("announces_cleared").at(0).payload, announces);
  EXPECT_FALSE(has_activity(*a.fx, c.delivery_hex()));
  EXPECT_TRUE(has_activity(*a.fx, b.delivery_hex()));
  EXPECT_TRUE(has_activity(*a.fx, kInbox));

  // Messages: A's rows and files go; a second identity's and B's stay.
  corvanta::db::upsert_identity(a.fx->db(), kSecond, std::string(32, 'f'), "Second", "");
  a.fx->exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, attachment_stored_name) "
             "VALUES ('second-1', '" + std::string(32, '9') + "', '" + kSecond + "', 1, '" + kSecond +
             "', 'theirs.bin')");
  const fs::path second_file = app_dir(a) / "identities" / kSecond / "files" / "theirs.bin";
  write_text(second_file, "theirs");
  const int64_t b_rows = count(*b.fx, "SELECT COUNT(*) FROM messages");
  EXPECT_EQ(answer_of(hub.invoke(a, "api_clear_messages", json::object())), json(nullptr));
  EXPECT_EQ(count(*a.fx, "SELECT COUNT(*) FROM messages WHERE identity_id = ?1", a.hash()), 0);
  for (const auto& name : a_names) EXPECT_FALSE(fs::exists(files_dir(a) / name)) << name;
  EXPECT_EQ(count(*a.fx, "SELECT COUNT(*) FROM messages WHERE identity_id = ?1", kSecond), 1);
  EXPECT_TRUE(fs::exists(second_file));
  EXPECT_EQ(count(*b.fx, "SELECT COUNT(*) FROM messages"), b_rows);
  EXPECT_GE(b_rows, 2);

  // With no active identity, every identity's rows and files go.
  a.fx->exec("UPDATE identities SET is_active = 0");
  corvanta::db::bump_identity_generation();
  EXPECT_EQ(answer_of(hub.invoke(a, "api_clear_messages", json::object())), json(nullptr));
  EXPECT_EQ(count(*a.fx, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(second_file));

  // With A's node stopped the transport's count is 0; B's row, now in no message, goes.
  hub.stop(a);
  const json stopped = answer_of(
      corvanta::harness::call_command(a.dispatcher, {a.fx.get()}, "api_clear_announces", json::object(), kWait));
  EXPECT_EQ(stopped["recent_cleared"], 0) << stopped;
  EXPECT_GE(stopped.value("peers_cleared", 0), 1) << stopped;
  EXPECT_FALSE(has_activity(*a.fx, b.delivery_hex()));
  EXPECT_TRUE(has_activity(*a.fx, kInbox));
}

// B's reply with a file is too large for the link A opened (A takes no resource on it), so it
// goes on a link of B's own.
TEST(ClearingEndToEnd, AReplyWithAFileToThePeerThatWroteFirstArrives) {
  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = commands()});
  CommandRuntime& b = hub.add("B", {.commands = commands()});
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));
  ASSERT_NO_FATAL_FAILURE(hub.hear(b, a, kWait));
  ASSERT_FALSE(send_file(hub, a, b, "to-b.bin").empty());
  EXPECT_FALSE(send_file(hub, b, a, "to-a.bin").empty());
  EXPECT_EQ(stored_names(*a.fx, a.hash()).size(), 2u);
}

TEST(ClearingEndToEnd, AFactoryResetOfARunningRuntimeLeavesAFirstRunThatStartsAFreshNode) {
  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = commands()});
  CommandRuntime& b = hub.add("B", {.commands = commands()});
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));
  ASSERT_FALSE(send_file(hub, a, b, "to-b.bin").empty());
  const fs::path app = app_dir(a);
  const fs::path config_dir = corvanta::runtime::rns_config_dir(a.fx->state());
  // The identity's own copy of the private configuration, made from the one in "reticulum".
  ASSERT_EQ(config_dir, app / "identities" / a.hash() / "reticulum");
  ASSERT_TRUE(fs::exists(config_dir / "storage")) << "the transport keeps its routing storage there";
  write_text(app / "ratchets" / "r", "r");
  struct Entry {
    std::string name;
    bool folder;
    bool removed;
  };
  const std::vector<Entry> entries = {{"a.key", false, true},       {"identity", false, true},
                                      {".key", false, false},       {"identity.enc", false, false},
                                      {"notes.txt", false, false},  {"b.key", true, false}};
  for (const auto& e : entries) {
    if (e.folder) {
      fs::create_directories(app / e.name);
    } else {
      write_text(app / e.name, "k");
    }
  }
  const size_t connections = hub.node.count_lines({"accepted TCP connection"});
  a.fx->emitter().clear();
  base::log::Capture logs;
  const auto reset_messages = [](const base::log::Capture& capture) {
    size_t n = 0;
    for (const auto& record : capture.records()) n += record.message.starts_with("Factory reset");
    return n;
  };

  EXPECT_EQ(answer_of(hub.invoke(a, "api_factory_reset", json::object(), kWait)),
            (json{{"message", "Factory reset complete. Returning to setup..."}}));
  // The answer came after the work: every event is in, the node stopped first.
  std::vector<std::string> events;
  for (const auto& event : a.fx->emitter().events()) {
    if (event.name == "system_status" || event.name == "identity_reset") events.push_back(event.name + event.payload.dump());
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"(system_status{"status":"stopping"})",
                                              R"(system_status{"status":"stopped"})",
                                              R"(identity_reset{"restarting":true})"}));
  EXPECT_EQ(a.fx->emitter().events().back().name, "identity_reset");
  for (const char* table : {"messages", "contacts", "identities", "settings", "connection_history", "reactions",
                            "games", "app_sessions", "app_actions", "hidden_conversations", "blocked_contacts",
                            "identity_activity", "pending_blackholes"})
    EXPECT_EQ(count(*a.fx, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  for (const char* gone : {"identities", "ratchets", "files", "reticulum"}) EXPECT_FALSE(fs::exists(app / gone)) << gone;
  for (const auto& e : entries) EXPECT_EQ(fs::exists(app / e.name), !e.removed) << e.name;
  EXPECT_EQ(reset_messages(logs), 1u) << "one warning, for the folder named like a key file";
  // Nothing of the stopped run brings the routing storage back.
  a.fx->advance(2s);
  a.fx->run_ready();
  EXPECT_FALSE(fs::exists(config_dir / "storage"));
  EXPECT_EQ(corvanta::runtime::system_status(a.fx->state()), "ready");
  EXPECT_FALSE(a.fx->state().run_active.load());
  EXPECT_EQ(answer_of(hub.invoke(a, "api_setup_status", json::object())), (json{{"needs_setup", true}}));
  EXPECT_EQ(count(*b.fx, "SELECT COUNT(*) FROM messages"), 1) << "B keeps what it had";

  // A second reset finds nothing to delete and says nothing about files.
  fs::remove(app / "b.key");
  base::log::Capture second_logs;
  EXPECT_TRUE(hub.invoke(a, "api_factory_reset", json::object(), kWait).resolved);
  EXPECT_EQ(reset_messages(second_logs), 0u);

  // A new setup, with the hub's interface configured again, starts one fresh node.
  write_text(app / "reticulum" / "config", "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + hub.client("Hub A"));
  const json made = answer_of(hub.invoke(a, "api_setup_complete", json{{"args", {{"display_name", "Cleo"}}}}, kWait));
  ASSERT_EQ(made.value("ok", false), true) << made;
  EXPECT_NE(made["identity_hash"], a.hash());
  EXPECT_EQ(answer_of(hub.invoke(a, "api_setup_restart", json::object())), (json{{"message", "Initializing..."}}));
  EXPECT_TRUE(hub.run_until(
      [&] {
        return a.fx->state().run_active.load() && corvanta::runtime::system_status(a.fx->state()) == "ready" &&
               hub.node.count_lines({"accepted TCP connection"}) > connections;
      },
      kWait))
      << hub.log();
  EXPECT_EQ(hub.node.count_lines({"accepted TCP connection"}), connections + 1);
  EXPECT_EQ(answer_of(hub.invoke(a, "api_setup_status", json::object())), (json{{"needs_setup", false}}));
}

}  // namespace
}  // namespace clearing_end_to_end_test
