#include "corvanta-commands/lib.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "corvanta-db/schema/core_database.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/vault/hardware_identity.hpp"
#include "corvanta-runtime/vault/identity_vault.hpp"
#include "corvanta-runtime/voice/audio/native_audio.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "kibu/router/router.hpp"
#include "kibu/router/stub_app_testing.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;

// One object stands in for both interfaces, since Fixture passes the same pointer as sink and as
// notifications.
class NullSink final : public WebViewSink, public NotificationService {
 public:
  std::vector<WebViewId> web_views() override { return {}; }
  bool has_listener(WebViewId, std::string_view) override { return false; }
  // The callback is dropped and false returned, so work posted here never runs.
  bool post(std::move_only_function<void()>) override { return false; }
  std::expected<void, std::string> deliver(WebViewId, std::string_view, const std::string&) override { return {}; }
  void show(const runtime::DesktopNotification&) override {}
};

// What the stand-ins saw, in order.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once; the entry
    // is already in the list by then.
    added_.notify_all();
  }
  std::vector<std::string> entries() const {
    // The copy is made under the lock, so a test can compare it while tasks are still adding
    // entries.
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Until `n` entries are there; false when a generous real-time limit passes first.
  bool wait_for(size_t n) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so entries added before the call count too
    // and a spurious wake-up does not end the wait.
    return added_.wait_for(lock, std::chrono::seconds(20), [&] { return entries_.size() >= n; });
  }

 private:
  // Mutable because the const readers have to lock and wait as well.
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> entries_;
};

class RecordedGame final : public kibu::StubGameApp {
 public:
  // The base class is initialised first and gets a copy of `id`; only then is `id` moved into the
  // member.
  RecordedGame(std::string id, Journal& journal) : StubGameApp(id), id_(std::move(id)), journal_(journal) {}
  // Each call leaves an entry, so a start that asked a game for its id twice would break the exact
  // journal comparisons below.
  std::string app_id() const override {
    journal_.add("app_id " + id_);
    return id_;
  }

 private:
  std::string id_;
  Journal& journal_;
};

// The status is read when the task runs, not when it is made, so an entry such as "relay_ble_diag
// checking" shows the state the task found. The journal is held by reference and must outlive the
// task.
StateTask recorded(Journal& journal, std::string name) {
  return [&journal, name](std::shared_ptr<runtime::RuntimeState> state) -> asio::awaitable<void> {
    journal.add(name + " " + runtime::system_status(*state));
    co_return;
  };
}

// Every seam recorded; the runtime start too unless `real_start`.
CoreServices recorded_services(Journal& journal, bool real_start = false) {
  CoreServices services;
  // The games are given as ttt, then chess, which is not alphabetical, so a sorted manifest list
  // can be told from one in the order given.
  services.game_apps = [&journal] {
    return std::vector<std::shared_ptr<kibu::GameApp>>{std::make_shared<RecordedGame>("ttt", journal),
                                                          std::make_shared<RecordedGame>("chess", journal)};
  };
  services.relay_ble_diag = recorded(journal, "relay_ble_diag");
  services.relay_ble_rnode_passkey_prompt = recorded(journal, "relay_ble_rnode_passkey_prompt");
  services.relay_ble_rnode_pairing_finished = recorded(journal, "relay_ble_rnode_pairing_finished");
  services.relay_auto_interface_events = recorded(journal, "relay_auto_interface_events");
  services.restore_ble_peer_interface = recorded(journal, "restore_ble_peer_interface");
  // With `real_start` the field keeps the default from CoreServices, and that start writes no
  // journal entry of its own.
  if (!real_start) {
    services.start_runtime = [&journal](fs::path, std::shared_ptr<runtime::RuntimeState> state) -> asio::awaitable<void> {
      journal.add("start_runtime " + runtime::system_status(*state));
      co_return;
    };
  }
  return services;
}

// Member order matters: `data` is computed from `dir`, so `dir` must be declared first. Tests
// declare the fixture before their runtime, so the journal that tasks refer to is destroyed after
// the runtime.
struct Fixture {
  base::TempDir dir{"core_start_test"};
  fs::path data = dir.path() / "data";
  std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
  Journal journal;

  CoreOptions options(bool real_start = false) {
    return {.sink = sink, .notifications = sink, .data_dir = data, .services = recorded_services(journal, real_start)};
  }
};

bool has_table(const fs::path& db, const char* table) {
  sqlite3* handle = nullptr;
  // Read-only mode does not create a missing file, so the check itself cannot bring the database
  // into being.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it still has to be closed; closing
    // a null one does nothing.
    sqlite3_close(handle);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &stmt, nullptr);
  // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds here because the
  // statement is finalized before `table` goes away.
  sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return found;
}

TEST(CoreStartTest, AnEmptyDatabaseFileGetsTheSchemaAndEverySettingItsDefault) {
  Fixture fx;
  fs::create_directories(fx.data / ".corvanta");
  // A file of zero length counts as an empty database for SQLite, so this is the case of a file
  // that exists but has no tables.
  std::ofstream(fx.data / ".corvanta" / "corvanta.db").flush();
  base::Runtime runtime(1);  // not started: no task runs before the checks
  auto state = start_core(runtime, fx.options());
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(has_table(fx.data / ".corvanta" / "corvanta.db", "settings"));
  auto& s = **state;
  EXPECT_EQ(s.auto_announce_interval_rx.borrow(), 1800u);
  EXPECT_TRUE(s.announce_corvanta_usage.load());
  EXPECT_FALSE(s.enforce_stamps.load());
  EXPECT_EQ(s.required_stamp_cost.load(), 0);
  EXPECT_FALSE(s.propagation_hosting_enabled.load());
  EXPECT_EQ(s.propagation_stamp_cost.load(), 16);
  EXPECT_TRUE(s.notifications_enabled.load());
  EXPECT_EQ(s.data_dir, fx.data);
  EXPECT_EQ(s.app_dir, fx.data / ".corvanta");
  EXPECT_EQ(runtime::system_status(s), "checking");
  // Each game was asked for its id once, in the order given, and no relay or runtime start has
  // run.
  EXPECT_TRUE(fx.journal.entries() == (std::vector<std::string>{"app_id ttt", "app_id chess"}));
  const auto manifests = s.game_router->list_manifests();
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0].app_id, "chess");
  EXPECT_EQ(manifests[1].app_id, "ttt");
  // Calls get the sound devices' audio.
  std::lock_guard lock(s.voice_settings.mutex);
  ASSERT_TRUE(s.voice_settings.value);
  EXPECT_TRUE(std::dynamic_pointer_cast<runtime::audio::NativeAudio>(s.voice_settings.value->audio));
}

TEST(CoreStartTest, StoredSettingsAreReadByTheStartUpRules) {
  // The defaults are the values expected when the stored text is missing or refused, so a case
  // names only what differs: "-5" lists no interval and therefore expects 1800.
  struct Case {
    std::map<std::string, std::string> settings;
    uint64_t interval = 1800;
    bool usage = true;
    bool enforce = false;
    uint8_t stamp_cost = 0;
    uint8_t pn_cost = 16;
    bool notifications = true;
  };
  // A leading plus is accepted, and 0 is a real interval. 2^64 - 1 still fits, while 2^64 falls
  // back to 1800 instead of wrapping or stopping at the limit. Costs have eight bits: 255 is kept,
  // 256 gives 0 and 300 gives 16, the defaults. For `enforce_stamps` 2 means on, but the word true
  // does not. In the last case notifications stay on although the desktop key is 0.
  const Case cases[] = {
      {.settings = {{"auto_announce_interval", "+900"}}, .interval = 900},
      {.settings = {{"auto_announce_interval", "0"}}, .interval = 0},
      {.settings = {{"auto_announce_interval", "-5"}}},
      {.settings = {{"auto_announce_interval", "1e3"}}},
      {.settings = {{"auto_announce_interval", "abc"}}},
      {.settings = {{"auto_announce_interval", ""}}},
      {.settings = {{"auto_announce_interval", "18446744073709551615"}}, .interval = 18446744073709551615u},
      {.settings = {{"auto_announce_interval", "18446744073709551616"}}},  // 2^64
      {.settings = {{"required_stamp_cost", "256"}}},
      {.settings = {{"required_stamp_cost", "255"}}, .stamp_cost = 255},
      {.settings = {{"propagation_node_stamp_cost", "300"}}},
      {.settings = {{"enforce_stamps", "2"}}, .enforce = true},
      {.settings = {{"enforce_stamps", "true"}}},
      {.settings = {{"announce_corvanta_usage", "true"}}},
      {.settings = {{"announce_corvanta_usage", "0"}}, .usage = false},
      {.settings = {{"desktop_notifications_enabled", "0"}}, .notifications = false},
      {.settings = {{"native_notifications_enabled", "yes"}, {"desktop_notifications_enabled", "0"}}},
  };
  for (const auto& c : cases) {
    // The map is sorted, so the last case is traced under its desktop key, not the native one
    // written first.
    SCOPED_TRACE(c.settings.begin()->first + "=" + c.settings.begin()->second);
    Fixture fx;
    base::Runtime runtime(1);
    {
      // The settings must be stored before start_core reads them; the block also drops this pool
      // before the start opens the same directory.
      auto pool = db::open_core_database(runtime, fx.data);
      ASSERT_TRUE(pool) << pool.error();
      for (const auto& [key, value] : c.settings) ASSERT_TRUE(db::set_setting(**pool, key, value));
    }
    auto state = start_core(runtime, fx.options());
    ASSERT_TRUE(state) << state.error();
    auto& s = **state;
    EXPECT_EQ(s.auto_announce_interval_rx.borrow(), c.interval);
    EXPECT_EQ(s.announce_corvanta_usage.load(), c.usage);
    EXPECT_EQ(s.enforce_stamps.load(), c.enforce);
    EXPECT_EQ(s.required_stamp_cost.load(), c.stamp_cost);
    EXPECT_EQ(s.propagation_stamp_cost.load(), c.pn_cost);
    EXPECT_EQ(s.notifications_enabled.load(), c.notifications);
  }
}

TEST(CoreStartTest, ADatabaseThatCannotBeOpenedFailsTheStartAndStartsNoTask) {
  Fixture fx;
  fs::create_directories(fx.data);
  std::ofstream(fx.data / ".corvanta") << "a file where the folder belongs";
  base::Runtime runtime(1);
  // Started before start_core, so that a task spawned by the failing start would really run and
  // show in the journal.
  runtime.start();
  auto state = start_core(runtime, fx.options());
  ASSERT_FALSE(state);
  EXPECT_FALSE(state.error().empty());
  // A task started anyway would have run by the time a later one does.
  std::promise<void> drained;
  runtime.spawn([&drained]() -> asio::awaitable<void> {
    drained.set_value();
    co_return;
  });
  drained.get_future().wait();
  EXPECT_TRUE(fx.journal.entries().empty());
  // Joining here ends the worker while the journal and the promise, which tasks hold by reference,
  // are still alive.
  runtime.stop();
  runtime.join_for(std::chrono::seconds(5));
}

TEST(CoreStartTest, TheRelaysThenTheRuntimeStartThenTheRestoreRunOnTheStatusTheyFind) {
  Fixture fx;
  base::Runtime runtime(1);  // one worker: tasks begin in the order they were started
  auto state = start_core(runtime, fx.options(/*real_start=*/true));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(runtime::system_status(**state), "checking");
  {
    // Passcode identities are opened from their vault files, hardware ones through the key.
    std::lock_guard lock((*state)->start_hooks.mutex);
    EXPECT_EQ((*state)->start_hooks.value.unlockers.vault, &runtime::file_identity_vault());
    EXPECT_EQ((*state)->start_hooks.value.unlockers.hardware, &runtime::piv_hardware_identity_opener());
  }
  runtime.start();
  // Seven entries are two game ids, four relays and the restore; the real runtime start adds none.
  ASSERT_TRUE(fx.journal.wait_for(7));
  // No identity yet: the runtime start ends in setup mode, and only then comes the restore.
  const std::vector<std::string> want = {"app_id ttt",
                                         "app_id chess",
                                         "relay_ble_diag checking",
                                         "relay_ble_rnode_passkey_prompt checking",
                                         "relay_ble_rnode_pairing_finished checking",
                                         "relay_auto_interface_events checking",
                                         "restore_ble_peer_interface ready"};
  EXPECT_EQ(fx.journal.entries(), want);
  runtime.stop();
  runtime.join_for(std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvanta::commands
