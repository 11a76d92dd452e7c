#include "corvanta-commands/commands/system/clearing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/files_dir.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::clearing_test {
namespace {

using nlohmann::json;
namespace rt = rns::transport;
namespace fs = std::filesystem;

const std::string kMine(32, 'a');
const std::string kOther(32, 'b');
const std::string kContact(32, 'c');
const std::string kBlocked(32, 'd');
const std::string kSender(32, 'e');
const std::string kRecipient(32, 'f');
const std::string kInbox = "0123456789abcdef0123456789abcdef";
const std::string kHeardOnly = "fedcba9876543210fedcba9876543210";

class ClearingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate_identity(kMine, std::string(32, '1'));
    db::upsert_identity(fx_.db(), kOther, std::string(32, '2'), "Other", "");
  }

  fs::path files() { return runtime::files_dir(fx_.state().app_dir); }
  void touch(const std::string& name) { std::ofstream(files() / name) << "x"; }
  void add_message(const std::string& id, const std::string& identity, const std::string& attachment,
                   const std::string& image = "", const std::string& source = std::string(32, '9')) {
    fx_.exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, attachment_stored_name, "
             "image_stored_name) VALUES ('" + id + "', '" + source + "', '" + std::string(32, '8') + "', 1, '" +
             identity + "', '" + attachment + "', '" + image + "')");
  }
  int64_t count(const std::string& sql) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(sql);
    auto row = stmt->step();
    return row && *row ? stmt->column_int(0).value_or(-1) : -1;
  }
  harness::RuntimeFixture fx_;
  testing::CommandCaller calls_{fx_, system_commands()};
};

TEST_F(ClearingCommandsTest, ClearMessagesTakesTheActiveIdentitysRowsAndFilesOnly) {
  const std::string long_name(300, 'n');
  struct Stored {
    std::string stored;  // as in the row
    std::string on_disk;
    bool removed;
  };
  const std::vector<Stored> mine = {
      {"photo 1.jpg", "photo 1.jpg", true},
      {long_name, long_name.substr(0, 240), false},  // too long for a file name: nothing goes
      {"a/b.png", "ab.png", false},                  // would name another message's file
      {"../x", "..x", false},
      {"...", "", false},
  };
  for (size_t i = 0; i < mine.size(); ++i) {
    add_message("m" + std::to_string(i), kMine, mine[i].stored, i == 0 ? "img.png" : "");
    if (!mine[i].on_disk.empty()) touch(mine[i].on_disk);
  }
  touch("img.png");
  add_message("o1", kOther, "theirs.bin");
  touch("theirs.bin");
  base::log::Capture logs;

  EXPECT_EQ(calls_.ok("api_clear_messages", "{}"), json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE identity_id = '" + kMine + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE identity_id = '" + kOther + "'"), 1);
  for (const auto& s : mine) {
    if (s.on_disk.empty()) continue;
    EXPECT_EQ(fs::exists(files() / s.on_disk), !s.removed) << s.on_disk;
  }
  EXPECT_FALSE(fs::exists(files() / "img.png"));
  EXPECT_TRUE(fs::exists(files() / "theirs.bin"));
  // Each folder that may hold the scope's files warns about each unsafe name.
  EXPECT_EQ(logs.count("skipping unsafe stored attachment path") % 3, 0u);
  EXPECT_GE(logs.count("skipping unsafe stored attachment path"), 3u);

  // With no active identity every identity's rows and files go; an empty table removes nothing.
  fx_.exec("UPDATE identities SET is_active = 0");
  db::bump_identity_generation();
  EXPECT_EQ(calls_.ok("api_clear_messages", "{}"), json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(files() / "theirs.bin"));
  touch("stray.bin");
  EXPECT_EQ(calls_.ok("api_clear_messages", "{}"), json(nullptr));
  EXPECT_TRUE(fs::exists(files() / "stray.bin"));
}

// A message job that throws is logged and answered as if it ran: nothing is deleted, no file
// goes, and the steps after it (the contacts of a database reset) still run.
TEST_F(ClearingCommandsTest, APoisonedMessageJobIsLoggedAndTheCommandStillAnswersNull) {
  add_message("m1", kMine, "kept.bin");
  touch("kept.bin");
  fx_.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('" + kContact + "', '" + kMine + "')");
  std::atomic<size_t> runs = 0;
  ClearMessagesJob poisoned = [&runs](db::DbPool&, const std::string&) -> std::vector<std::string> {
    ++runs;
    throw std::runtime_error("poisoned job");
  };
  testing::CommandCaller poisoned_calls{fx_, clearing_commands(poisoned)};
  base::log::Capture logs;

  EXPECT_EQ(poisoned_calls.ok("api_clear_messages", "{}"), json(nullptr));
  EXPECT_EQ(poisoned_calls.ok("api_reset_database", "{}"), json(nullptr));
  EXPECT_EQ(runs.load(), 2u);
  const auto records = logs.records();
  for (const std::string want : {"clear_messages db task panicked", "reset_database clear_messages panicked"}) {
    const auto it =
        std::find_if(records.begin(), records.end(), [&](const base::log::Record& r) { return r.message == want; });
    ASSERT_NE(it, records.end()) << want;
    EXPECT_EQ(it->level, base::log::Level::error);
    EXPECT_NE(it->text.find("poisoned job"), std::string::npos) << it->text;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_TRUE(fs::exists(files() / "kept.bin"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 0) << "the reset's later steps ran";

  // The pool and the real job are unharmed.
  EXPECT_EQ(calls_.ok("api_clear_messages", "{}"), json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(files() / "kept.bin"));
}

TEST_F(ClearingCommandsTest, ContactsAndResetDatabaseClearTheirTablesOnly) {
  for (const auto& id : {kMine, kOther}) {
    fx_.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('" + kContact + "', '" + id + "')");
    fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('" + kBlocked + "', '" + id + "')");
    add_message("m" + id, id, "");
  }
  fx_.exec("INSERT INTO settings (key, value) VALUES ('peers_sort', 'name')");
  fx_.exec("INSERT INTO identity_activity (dest_hash, last_seen, first_seen) VALUES ('" + kHeardOnly + "', 1, 1)");

  EXPECT_EQ(calls_.ok("api_clear_contacts", "{}"), json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_contacts WHERE identity_id = '" + kOther + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_contacts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);

  fx_.exec("UPDATE identities SET is_active = 0");
  db::bump_identity_generation();
  EXPECT_EQ(calls_.ok("api_reset_database", "{}"), json(nullptr));
  for (const char* table : {"messages", "contacts", "blocked_contacts"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'peers_sort'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_activity"), 1);
}

TEST_F(ClearingCommandsTest, ClearAnnouncesWithoutANodePrunesPeersHeardOnlyByAnnounce) {
  fx_.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('" + kContact + "', '" + kOther + "')");
  fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('" + kBlocked + "', '')");
  add_message("m1", kOther, "", "", kSender);
  fx_.exec("INSERT INTO messages (id, source, destination, timestamp, identity_id) VALUES ('m2', '" + kMine + "', '" +
           kRecipient + "', 1, '" + kMine + "')");
  fx_.exec("UPDATE identities SET propagation_node = '" + kInbox + "' WHERE hash = '" + kOther + "'");
  for (const auto& peer : {kContact, kBlocked, kSender, kRecipient, kInbox, kHeardOnly})
    fx_.exec("INSERT INTO identity_activity (dest_hash, last_seen, first_seen) VALUES ('" + peer + "', 1, 1)");
  {
    std::unique_lock lock(fx_.state().announce_cache.mutex);
    fx_.state().announce_cache.value.insert_or_assign(kHeardOnly, json::object());
  }
  {
    std::lock_guard lock(fx_.state().seen_announce_destinations.mutex);
    fx_.state().seen_announce_destinations.value.insert(base::Hash16{});
  }
  fx_.state().announces_seeded = true;

  const json expected = {{"peers_cleared", 1}, {"recent_cleared", 0}};
  EXPECT_EQ(calls_.ok("api_clear_announces", "{}"), expected);
  EXPECT_EQ(fx_.emitter().named("announces_cleared").at(0).payload, expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_activity WHERE dest_hash = '" + kHeardOnly + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_activity"), 5);
  EXPECT_EQ(fx_.state().announce_cache.value.size(), 0u);
  EXPECT_TRUE(fx_.state().seen_announce_destinations.value.empty());
  EXPECT_FALSE(fx_.state().announces_seeded.load());
}

// The transport's answers are added up: for a shared-instance client both the shared
// instance's and the own actor's, and every path still listed after the drop counts once.
TEST_F(ClearingCommandsTest, TransportCountsAddUpForStandaloneAndClient) {
  struct Case {
    rns::runtime::InstanceMode mode;
    int64_t announces;
    int64_t paths;
  };
  for (const Case& c : {Case{rns::runtime::InstanceMode::Standalone, 4, 3 + 2},
                        Case{rns::runtime::InstanceMode::Client, 4 + 4, 3 + 3 + 2}}) {
    testing::FakeTransport transport(fx_.state());
    {
      std::unique_lock lock(fx_.state().rns.mutex);
      fx_.state().rns.value->mode = c.mode;
    }
    auto answer = [](const rt::RpcRequest& request) -> std::optional<rt::RpcResponse> {
      if (std::holds_alternative<rt::request::DropRecentAnnounces>(request)) return rt::response::IntResult{4};
      if (std::holds_alternative<rt::request::DropPathTable>(request)) return rt::response::IntResult{3};
      if (std::holds_alternative<rt::request::GetPathTable>(request)) {
        rt::response::PathTable table;
        table.rows.resize(2);
        table.rows[1].hash[0] = 1;
        return table;
      }
      return std::nullopt;  // DropPath and DropAnnounceQueues go unanswered
    };
    {
      std::unique_lock lock(fx_.state().stats_snapshot.mutex);
      fx_.state().stats_snapshot.value = json{{"path_table", json::array({1})}, {"path_table_total", 1},
                                              {"interface_stats", "kept"}};
    }
    fx_.emitter().clear();
    auto announces = calls_.start("api_clear_announces", "{}");
    fx_.drive_until([&] {
      transport.serve(answer);
      return announces->has_value();
    });
    EXPECT_EQ(json::parse((*announces)->json)["recent_cleared"], c.announces);
    auto paths = calls_.start("api_clear_paths", "{}");
    fx_.drive_until([&] {
      transport.serve(answer);
      return paths->has_value();
    });
    EXPECT_EQ(json::parse((*paths)->json), (json{{"cleared", c.paths}}));
    size_t drops = 0;
    for (const auto& request : transport.requests) drops += std::holds_alternative<rt::request::DropPath>(request);
    EXPECT_EQ(drops, 2u);
    const auto events = fx_.emitter().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].name, "stats_update");
    EXPECT_EQ(events[1].payload, (json{{"path_table", json::array()}, {"path_index", json::object()},
                                       {"path_table_total", 0}, {"path_table_truncated", false},
                                       {"interface_stats", "kept"}}));
    EXPECT_EQ(events[2].name, "paths_cleared");
  }
}

TEST_F(ClearingCommandsTest, ClearPathsReportsTheCachedStatusOnlyWhenThereIsOne) {
  fx_.state().path_table_seeded = true;
  EXPECT_EQ(calls_.ok("api_clear_paths", "{}"), (json{{"cleared", 0}}));
  EXPECT_EQ(fx_.emitter().count("stats_update"), 0u);
  EXPECT_EQ(fx_.emitter().count("paths_cleared"), 1u);
  EXPECT_FALSE(fx_.state().path_table_seeded.load());
  {
    std::unique_lock lock(fx_.state().stats_snapshot.mutex);
    fx_.state().stats_snapshot.value = json("not an object");
  }
  EXPECT_EQ(calls_.ok("api_clear_paths", "{}"), (json{{"cleared", 0}}));
  EXPECT_EQ(fx_.emitter().named("stats_update").at(0).payload, json("not an object"));
}

}  // namespace
}  // namespace corvanta::commands::clearing_test
