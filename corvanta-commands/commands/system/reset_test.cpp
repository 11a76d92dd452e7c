/*
 * Checks both resets end to end on a live node: what is deleted, what stays, which events go out
 * and whether a node can start afterwards. The fixture class plants rows and files and reads back
 * tables, runtime slots, events and warnings. The first test follows a factory reset through a
 * repeat and a new setup, the second checks a configuration folder taken from the environment, and
 * the third resets two identities in turn. Events and logs are captured only after the planting,
 * so the counts belong to the reset.
 */
#include "corvanta-commands/commands/system/reset.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/setup.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/files_dir.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands::reset_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::write_text;

// Written out separately because the list in reset.cpp is private to that file. A newly wiped
// table needs an entry in both lists and a row in fill_every_table, or its check passes on an
// empty table.
constexpr std::array kTables = {"messages",  "contacts",          "identities",     "settings",
                                "connection_history", "reactions", "games",         "app_sessions",
                                "app_actions", "hidden_conversations", "blocked_contacts", "identity_activity",
                                "pending_blackholes"};

class ResetCommandTest : public testing::IdentityCommandTest {
 protected:
  fs::path app_dir() { return fx_.data_dir() / ".corvanta"; }
  fs::path files() { return runtime::files_dir(app_dir()); }
  int64_t rows(const std::string& table, const std::string& where = "1") {
    // The counting helper is given one value to bind, so the query carries a placeholder. ?1 = ?1
    // holds for the empty text and leaves the result to the where clause.
    return count("SELECT COUNT(*) FROM " + table + " WHERE " + where + " AND ?1 = ?1", "");
  }
  // Plants a row and the file it names together, so a test can tell whether both went. identity_id
  // decides whose message it is; the 32-character addresses are mere filler.
  void add_message(const std::string& id, const std::string& identity, const std::string& stored) {
    fx_.exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, attachment_stored_name) "
             "VALUES ('" + id + "', '" + std::string(32, '9') + "', '" + std::string(32, '8') + "', 1, '" + identity +
             "', '" + stored + "')");
    write_text(files() / stored, "data");
  }
  void add_contact(const std::string& identity) {
    fx_.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('" + std::string(32, '7') + "', '" + identity +
             "')");
  }
  // Covers every table of the list but identities, which make_identity has filled already. Order
  // matters for rows that refer to others: message "m1" precedes its reaction and session "s" its
  // action.
  void fill_every_table(const std::string& identity) {
    add_message("m1", identity, "a.bin");
    add_contact(identity);
    for (const char* sql : {
             "INSERT INTO settings (key, value) VALUES ('peers_sort', 'name')",
             "INSERT INTO connection_history (host, port, last_used) VALUES ('h', 1, 1)",
             "INSERT INTO reactions (message_id, sender, emoji, timestamp) VALUES ('m1', 's', 'x', 1)",
             "INSERT INTO games (game_id, game, contact_hash, challenger, created_at, updated_at) "
             "VALUES ('g', 'chess', 'c', 'c', 1, 1)",
             "INSERT INTO app_sessions (session_id, app_id, contact_hash) VALUES ('s', 'chess', 'c')",
             "INSERT INTO app_actions (session_id, action_num, command, sender) VALUES ('s', 1, 'move', 'c')",
             "INSERT INTO hidden_conversations (dest_hash) VALUES ('c')",
             "INSERT INTO blocked_contacts (dest_hash) VALUES ('c')",
             "INSERT INTO identity_activity (dest_hash, last_seen, first_seen) VALUES ('c', 1, 1)",
             "INSERT INTO pending_blackholes (dest_hash, queued_at) VALUES ('c', 1)"})
      fx_.exec(sql);
  }
  bool lxmf_slot_empty() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return !fx_.state().lxmf.value;
  }
  bool rns_slot_empty() {
    std::shared_lock lock(fx_.state().rns.mutex);
    return !fx_.state().rns.value;
  }
  // Keeps two kinds of event and joins name and payload into one text, so a single comparison
  // covers order and content. Other events are left out, as they would make the list unstable.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& event : fx_.emitter().events()) {
      if (event.name == "system_status" || event.name == "identity_reset")
        out.push_back(event.name + ":" + event.payload.dump());
    }
    return out;
  }
  size_t reset_file_warnings(const base::log::Capture& logs) {
    size_t n = 0;
    // Each match adds 1. The prefix covers every warning of the factory reset, the one about the
    // database log included.
    for (const auto& record : logs.records()) n += record.message.starts_with("Factory reset");
    return n;
  }

  testing::CommandCaller system_{fx_, system_commands()};
};

TEST_F(ResetCommandTest, FactoryResetStopsTheNodeThenEmptiesEverythingAndSetupStartsAFreshOne) {
  const uint16_t port = listen_on_loopback();
  const Made ana = make_identity("Ana");
  const Made bea = make_identity("Bea");
  fx_.start_runtime();
  ASSERT_EQ(runtime::system_status(fx_.state()), "ready");
  ASSERT_TRUE(accepts_connections(port));
  // Asked while the node runs, since the reset prefers the running instance's folder and the
  // checks below must look at the same one.
  const fs::path config_dir = runtime::rns_config_dir(fx_.state());
  fs::create_directories(config_dir / "storage");
  fill_every_table(ana.hash);
  fs::create_directories(app_dir() / "ratchets");
  write_text(app_dir() / "ratchets" / "r", "r");
  struct Entry {
    std::string name;
    bool folder;
    bool removed;
  };
  // Both sides of the file rule: "a.key" and "identity" go, ".key" has no name before its suffix,
  // and two others do not match. "b.key" matches by name but is a folder, so it stays and causes
  // the single warning expected below.
  const std::vector<Entry> entries = {{"a.key", false, true},     {"identity", false, true},
                                      {".key", false, false},     {"identity.enc", false, false},
                                      {"notes.txt", false, false}, {"b.key", true, false}};
  for (const auto& e : entries) {
    if (e.folder) {
      fs::create_directories(app_dir() / e.name);
    } else {
      write_text(app_dir() / e.name, "k");
    }
  }
  fx_.emitter().clear();
  base::log::Capture logs;

  auto answer = system_.start("api_factory_reset", "{}");
  // Stops at the first status event, "stopping", when rows, folders and the pending answer must
  // all be untouched.
  fx_.drive_until([&] { return fx_.emitter().count("system_status") > 0; });
  // "stopping" comes before anything is deleted.
  EXPECT_TRUE(fs::exists(folder(ana.hash)));
  EXPECT_EQ(rows("messages"), 1);
  EXPECT_FALSE(answer->has_value());
  fx_.drive_until([&] { return answer->has_value(); }, 60s);
  ASSERT_TRUE((*answer)->resolved);
  EXPECT_EQ(json::parse((*answer)->json), (json{{"message", "Factory reset complete. Returning to setup..."}}));
  // The stored status ends as "ready", yet no such event appears: the page hears "stopped" and
  // then "identity_reset".
  EXPECT_EQ(event_names(), (std::vector<std::string>{"system_status:{\"status\":\"stopping\"}",
                                                     "system_status:{\"status\":\"stopped\"}",
                                                     "identity_reset:{\"restarting\":true}"}));
  EXPECT_EQ(fx_.emitter().events().back().name, "identity_reset");

  for (const char* table : kTables) EXPECT_EQ(rows(table), 0) << table;
  for (const char* gone : {"identities", "ratchets", "files", "reticulum"})
    EXPECT_FALSE(fs::exists(app_dir() / gone)) << gone;
  for (const auto& e : entries) EXPECT_EQ(fs::exists(app_dir() / e.name), !e.removed) << e.name;
  // The one warning is for the folder named "b.key"; the missing or deleted entries add none.
  EXPECT_EQ(reset_file_warnings(logs), 1u);
  EXPECT_FALSE(fs::exists(config_dir / "storage"));
  // Gives leftovers of the old run two seconds in which a late save could bring the storage folder
  // back.
  fx_.advance(2s);
  fx_.run_ready();
  EXPECT_FALSE(fs::exists(config_dir / "storage"));

  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");
  EXPECT_FALSE(fx_.state().run_active.load());
  EXPECT_TRUE(lxmf_slot_empty());
  EXPECT_TRUE(rns_slot_empty());
  EXPECT_FALSE(runtime::current_run_shutdown(fx_.state()).is_triggered());
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_EQ(system_.ok("api_setup_status", "{}"), (json{{"needs_setup", true}}));
  EXPECT_FALSE(runtime::active_identity_hashes(fx_.state()).has_value()) << "no cached identity survives";
  (void)bea;

  // A second reset finds nothing to delete and says nothing about files.
  fs::remove(app_dir() / "b.key");
  // The "b.key" folder had to go first, because it would cause its warning again on every reset.
  base::log::Capture second_logs;
  EXPECT_TRUE(system_.call("api_factory_reset", "{}").resolved);
  EXPECT_EQ(reset_file_warnings(second_logs), 0u);

  // A new setup starts one fresh node.
  const uint16_t next_port = listen_on_loopback();
  const Made cleo = make_identity("Cleo");
  testing::CommandCaller setup{fx_, setup_commands()};
  EXPECT_EQ(setup.ok("api_setup_restart", "{}"), (json{{"message", "Initializing..."}}));
  // Both conditions are needed: the reset already left the status at "ready", so the status alone
  // would end the wait before any node had started.
  fx_.drive_until([&] { return fx_.state().run_active.load() && runtime::system_status(fx_.state()) == "ready"; },
                  60s);
  EXPECT_EQ(session_hash(), cleo.hash);
  EXPECT_TRUE(accepts_connections(next_port));
}

TEST_F(ResetCommandTest, FactoryResetKeepsAConfigFolderFromTheEnvironmentWithoutItsStorage) {
  const fs::path outside = fx_.data_dir() / "rns-from-env";
  const char* previous = std::getenv("CORVANTA_RNS_CONFIG_DIR");
  // Copied into a string, because the pointer from getenv may become invalid at the setenv below.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("CORVANTA_RNS_CONFIG_DIR", outside.c_str(), 1);
  {
    // The fixture is built while the variable is set, and the variable is restored straight
    // afterwards so that other tests do not see it. The assertion below confirms that the override
    // was picked up.
    harness::RuntimeFixture fx;
    if (saved) {
      ::setenv("CORVANTA_RNS_CONFIG_DIR", saved->c_str(), 1);
    } else {
      ::unsetenv("CORVANTA_RNS_CONFIG_DIR");
    }
    ASSERT_TRUE(fx.state().reticulum_config_dir_overridden);
    fs::create_directories(outside / "storage");
    write_text(outside / "config", "[reticulum]\n");
    // Stands for old routing state: it must go although the "config" file beside its folder stays.
    write_text(outside / "storage" / "destination_table", "old");
    testing::CommandCaller system{fx, system_commands()};
    EXPECT_TRUE(system.call("api_factory_reset", "{}").resolved);
    EXPECT_TRUE(fs::exists(outside / "config"));
    // Only the storage goes: with the override set, the folder is not passed on as a private
    // configuration.
    EXPECT_FALSE(fs::exists(outside / "storage"));
  }
}

TEST_F(ResetCommandTest, IdentityResetStopsTheRunAndLeavesTheOtherIdentityAbleToStart) {
  listen_on_loopback();
  const Made ana = make_identity("Ana");
  const Made bea = make_identity("Bea");
  fx_.start_runtime();
  // Ana, made first, is the active identity, so the reset below must hit her and not Bea.
  ASSERT_EQ(session_hash(), ana.hash);
  // Each identity gets a message, a file and a contact, so deleting too much shows as clearly as
  // deleting too little.
  add_message("a1", ana.hash, "ana.bin");
  add_message("b1", bea.hash, "bea.bin");
  add_contact(ana.hash);
  add_contact(bea.hash);
  fs::create_directories(app_dir() / "ratchets");
  write_text(app_dir() / "ratchets" / "r", "r");
  // Together with the ratchets this is shared material, which may go only with the last identity
  // row.
  write_text(app_dir() / "identity", "legacy");
  fx_.emitter().clear();

  EXPECT_EQ(system_.ok("api_identity_reset", "{}"), (json{{"message", "Identity deleted. Returning to setup..."}}));
  EXPECT_EQ(fx_.emitter().count("identity_reset"), 1u);
  EXPECT_FALSE(fx_.state().run_active.load());
  EXPECT_TRUE(lxmf_slot_empty());
  EXPECT_TRUE(rns_slot_empty());
  // The stop fired the old signal, so an unfired one here shows that it was replaced; the next
  // start depends on that.
  EXPECT_FALSE(runtime::current_run_shutdown(fx_.state()).is_triggered());
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");

  EXPECT_EQ(rows("identities", "hash = '" + ana.hash + "'"), 0);
  EXPECT_EQ(rows("messages", "identity_id = '" + ana.hash + "'"), 0);
  EXPECT_EQ(rows("contacts", "identity_id = '" + ana.hash + "'"), 0);
  EXPECT_FALSE(fs::exists(files() / "ana.bin"));
  EXPECT_FALSE(fs::exists(folder(ana.hash)));
  EXPECT_EQ(rows("identities", "hash = '" + bea.hash + "'"), 1);
  EXPECT_EQ(rows("messages", "identity_id = '" + bea.hash + "'"), 1);
  EXPECT_EQ(rows("contacts", "identity_id = '" + bea.hash + "'"), 1);
  EXPECT_TRUE(fs::exists(files() / "bea.bin"));
  EXPECT_TRUE(fs::exists(folder(bea.hash) / "identity"));
  // Bea's row is still counted, so the shared files stay.
  EXPECT_TRUE(fs::exists(app_dir() / "ratchets" / "r"));
  EXPECT_TRUE(fs::exists(app_dir() / "identity"));

  // The active identity's row is gone, so another must be made active before the start.
  ASSERT_TRUE(db::set_active_identity(fx_.db(), bea.hash));
  fx_.start_runtime();
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");
  EXPECT_EQ(session_hash(), bea.hash);

  // The last identity takes the shared key material with it.
  EXPECT_TRUE(system_.call("api_identity_reset", "{}").resolved);
  // No row is left now, which is the condition for removing the ratchets and the "identity" file.
  EXPECT_EQ(rows("identities"), 0);
  EXPECT_FALSE(fs::exists(app_dir() / "ratchets"));
  EXPECT_FALSE(fs::exists(app_dir() / "identity"));
}

}  // namespace
}  // namespace corvanta::commands::reset_test
