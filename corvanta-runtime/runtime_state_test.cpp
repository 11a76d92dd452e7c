/*
 * Exercises the shared runtime record: what stored settings and the environment make of it at
 * creation, then how its identity cache, statistics snapshot, foreground flag, run waits and
 * unlock slots answer later calls. Except for the announce cache, which stands alone, the cases go
 * through a RuntimeFixture that supplies the state, a database open to raw SQL, and a time the
 * test advances by hand. Tables whose input is read at creation, or whose run gets shut down,
 * build a fresh fixture for each row; the snapshot table shares one and empties the slot between
 * rows.
 */
#include "corvanta-runtime/runtime_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "corvanta-db/peers/identities.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::runtime_state_test {
namespace {

using harness::RuntimeFixture;

// Both values are 32 lower-case hex digits, the text form of a 16-byte hash, and they differ so
// that a swap of the two fields would show.
constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
constexpr const char* kLxmf = "ffeeddccbbaa99887766554433221100";

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not survive setenv or unsetenv. Only the pointer to the name is kept, so the name
  // must outlive the object; a literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Unset and empty are different states: an old value of "" is set again as "", and only a
  // variable that was absent is removed.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The member defaults are the policy expected when nothing usable is stored, so a row names only
// the fields its settings move. Changing a default here changes the expectation of every row that
// leaves that field out.
struct Policy {
  uint64_t interval = 1800;
  bool usage = true;
  bool enforce = false;
  uint8_t stamp_cost = 0;
  bool hosting = false;
  uint8_t pn_cost = 16;
  bool notifications = true;
};

TEST(RuntimeStateTest, SettingsGiveThePolicyOrTheirDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    Policy want;
  };
  // A rejected value falls back to its own field's default and is neither clamped nor read as
  // zero: 300 does not fit the 8-bit costs, so they stay 16 and 0, and "-5" leaves the interval at
  // 1800. An interval of "0" is valid and kept. For notifications the native key wins by being
  // present: "x" gives true although the desktop key says "0".
  const Case cases[] = {
      {"nothing stored", {}, {}},
      {"stamp costs out of range", {{"propagation_node_stamp_cost", "300"}, {"required_stamp_cost", "300"}}, {}},
      {"yes is not a number", {{"announce_corvanta_usage", "yes"}, {"enforce_stamps", "yes"}}, {}},
      {"leading plus",
       {{"auto_announce_interval", "+5"}, {"enforce_stamps", "1"}, {"required_stamp_cost", "+8"}},
       {.interval = 5, .enforce = true, .stamp_cost = 8}},
      {"values stored",
       {{"auto_announce_interval", "0"},
        {"announce_corvanta_usage", "0"},
        {"propagation_node_hosting_enabled", "1"},
        {"propagation_node_stamp_cost", "255"}},
       {.interval = 0, .usage = false, .hosting = true, .pn_cost = 255}},
      {"unparsable interval", {{"auto_announce_interval", "-5"}}, {}},
      {"native key decides", {{"native_notifications_enabled", "0"}, {"desktop_notifications_enabled", "1"}},
       {.notifications = false}},
      {"desktop key when native absent", {{"desktop_notifications_enabled", "0"}}, {.notifications = false}},
      {"unparsable native key is on", {{"native_notifications_enabled", "x"}, {"desktop_notifications_enabled", "0"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture fx({.settings = c.settings});
    auto& state = fx.state();
    EXPECT_EQ(state.auto_announce_interval_rx.borrow(), c.want.interval);
    EXPECT_EQ(state.announce_corvanta_usage.load(), c.want.usage);
    EXPECT_EQ(state.enforce_stamps.load(), c.want.enforce);
    EXPECT_EQ(state.required_stamp_cost.load(), c.want.stamp_cost);
    EXPECT_EQ(state.propagation_hosting_enabled.load(), c.want.hosting);
    EXPECT_EQ(state.propagation_stamp_cost.load(), c.want.pn_cost);
    EXPECT_EQ(state.notifications_enabled.load(), c.want.notifications);
    EXPECT_EQ(system_status(state), "checking");
  }
}

TEST(RuntimeStateTest, ConfigDirectoryComesFromTheEnvironmentWhenSet) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool overridden;
  };
  // An empty variable still counts as set and gives an empty path. The byte 0xff can't occur in
  // UTF-8, so that value is ignored and the default directory under the data directory is used.
  const Case cases[] = {
      {"set", "/srv/rns", true},
      {"empty", "", true},
      {"unset", std::nullopt, false},
      {"not UTF-8", "/srv/\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the fixture, since the directory is a const field filled when the state is
    // created.
    ScopedEnv env("CORVANTA_RNS_CONFIG_DIR", c.env);
    RuntimeFixture fx;
    EXPECT_EQ(fx.state().reticulum_config_dir_overridden, c.overridden);
    // The variable's value is dereferenced only in rows marked overridden, so such a row must
    // carry one.
    EXPECT_EQ(fx.state().reticulum_config_dir,
              c.overridden ? std::filesystem::path(*c.env) : fx.data_dir() / ".corvanta" / "reticulum");
    EXPECT_EQ(fx.state().app_dir, fx.data_dir() / ".corvanta");
  }
}

TEST(RuntimeStateTest, ActiveIdentityHashesAreCachedUntilTheGenerationMoves) {
  RuntimeFixture fx;
  auto& state = fx.state();

  // No active row: nothing, and that answer is cached too.
  EXPECT_EQ(active_identity_hashes(state), std::nullopt);
  // Raw SQL goes round the call that moves the identity generation, so the cached "nothing" still
  // answers both lookups below although an active row now exists.
  fx.exec("INSERT INTO identities (hash, lxmf_hash, created_at, is_active) VALUES ('" + std::string(kIdentity) +
          "', '" + kLxmf + "', 1, 1)");
  EXPECT_EQ(active_identity_hashes(state), std::nullopt);
  EXPECT_EQ(fx.run(active_identity_hashes_async(fx.state_ptr())), std::nullopt);

  // Moves the generation, which makes the next lookup query the database again.
  ASSERT_TRUE(db::set_active_identity(fx.db(), kIdentity));
  const ActiveIdentityHashes first{kIdentity, kLxmf};
  EXPECT_EQ(active_identity_hashes(state), first);

  // A row changed behind the cache stays unseen until the generation moves.
  fx.exec("UPDATE identities SET lxmf_hash = NULL");
  EXPECT_EQ(active_identity_hashes(state), first);
  EXPECT_EQ(fx.run(active_identity_hashes_async(fx.state_ptr())), first);
  // Activating the identity that is already active still moves the generation, so the changed row
  // is read now.
  ASSERT_TRUE(db::set_active_identity(fx.db(), kIdentity));
  // A NULL lxmf_hash reads as an empty string and does not void the whole answer.
  const ActiveIdentityHashes without_lxmf{kIdentity, ""};
  // Here the asynchronous lookup meets the stale cache first and refills it; the blocking one
  // after it must agree.
  EXPECT_EQ(fx.run(active_identity_hashes_async(fx.state_ptr())), without_lxmf);
  EXPECT_EQ(active_identity_hashes(state), without_lxmf);
}

TEST(RuntimeStateTest, AnyInterfaceOnlineTellsYesNoOrCannotTell) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> snapshot;
    std::optional<bool> want;
  };
  using nlohmann::json;
  // A missing level or a wrong container type means "cannot tell", while a real array without an
  // online interface means no. Only a boolean true counts: the number 1 and the string "true" do
  // not. In the last row the bare string "eth0" and the "true" entry are passed over, and the
  // third entry still gives yes.
  const Case cases[] = {
      {"no snapshot", std::nullopt, std::nullopt},
      {"not an object", json::array(), std::nullopt},
      {"no interface stats", json::object(), std::nullopt},
      {"interfaces not an array", json{{"interface_stats", {{"interfaces", json::object()}}}}, std::nullopt},
      {"empty list", json{{"interface_stats", {{"interfaces", json::array()}}}}, false},
      {"online as a number", json{{"interface_stats", {{"interfaces", {{{"online", 1}}}}}}}, false},
      {"all offline", json{{"interface_stats", {{"interfaces", {{{"online", false}}, {{"online", false}}}}}}}, false},
      {"first true after others",
       json{{"interface_stats", {{"interfaces", {"eth0", {{"online", "true"}}, {{"online", true}}}}}}},
       true},
  };
  RuntimeFixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The store function takes a value and so cannot empty the slot; it is reset directly. The
      // inner scope releases the lock before the calls below, which work on the same guarded
      // snapshot and could not lock it again on this thread.
      std::unique_lock lock(fx.state().stats_snapshot.mutex);
      fx.state().stats_snapshot.value.reset();
    }
    if (c.snapshot) store_interface_stats_snapshot(fx.state(), *c.snapshot);
    EXPECT_EQ(any_interface_online(fx.state()), c.want);
  }
}

TEST(RuntimeStateTest, ComingToTheForegroundRestartsProofWaitsAndWakesTheTasks) {
  RuntimeFixture fx;
  auto& state = fx.state();
  state.sent_awaiting_proof.value["m1"] = 10.0;
  // Subscribed before the first call, so that the receiver can tell an unchanged flag from a
  // changed one.
  auto changes = state.foreground_changed.subscribe();

  // The flag starts as true, so this call finds nothing to change and must wake nobody.
  set_app_foreground(state, true);  // no change
  EXPECT_FALSE(changes.has_changed());
  EXPECT_FALSE(state.tick_wakeup.try_notified());

  // Leaving the foreground counts as a change for subscribers, but the state task is not woken and
  // m1 keeps its send time of 10.0.
  set_app_foreground(state, false);
  EXPECT_TRUE(changes.has_changed());
  EXPECT_FALSE(state.state_task_wake.try_notified());
  EXPECT_EQ(state.sent_awaiting_proof.value["m1"], 10.0);

  set_app_foreground(state, true);
  // Nobody is waiting on either notify here, so the wake has to be stored until it is asked for.
  EXPECT_TRUE(state.state_task_wake.try_notified());
  EXPECT_TRUE(state.tick_wakeup.try_notified());
  EXPECT_EQ(state.sent_awaiting_proof.value["m1"], fx.clock().now_timestamp());
}

// Storing a again replaces its 1 with 3 but leaves it ahead of b. The oldest entry is therefore
// the one that arrived first, not the one updated longest ago: the pop drops a, although a was
// written last.
TEST(RuntimeStateTest, AnnounceCacheKeepsFirstArrivalOrder) {
  AnnounceCache cache;
  cache.insert_or_assign("a", 1);
  cache.insert_or_assign("b", 2);
  cache.insert_or_assign("a", 3);
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.begin()->first, "a");
  EXPECT_EQ(*cache.find("a"), 3);
  EXPECT_TRUE(cache.pop_oldest());
  EXPECT_EQ(cache.find("a"), nullptr);
  EXPECT_EQ(cache.begin()->first, "b");
}

TEST(RuntimeStateTest, ARunWaitEndsAtItsTimeOrAtOnceWhenTheRunShutsDown) {
  enum class Shutdown { Never, Before, During };
  struct Case {
    const char* name;
    Shutdown shutdown;
    bool passed;
  };
  const Case cases[] = {
      {"no shutdown: the whole time", Shutdown::Never, true},
      {"already shut down", Shutdown::Before, false},
      {"shut down while waiting", Shutdown::During, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture fx;
    // Looks the signal up at each call, so it triggers the one belonging to the run going at that
    // moment.
    auto trigger = [&] { current_run_shutdown(fx.state()).trigger(); };
    if (c.shutdown == Shutdown::Before) trigger();
    // Starts the wait without blocking on it; the ready work then runs until the wait is parked on
    // its timer or, with the shutdown already triggered, has finished without time moving.
    auto waited = fx.start(sleep_within_run(fx.state_ptr(), std::chrono::seconds(4)));
    fx.run_ready();
    if (c.shutdown == Shutdown::During) {
      ASSERT_FALSE(waited.ready());
      trigger();
      fx.run_ready();
    } else if (c.shutdown == Shutdown::Never) {
      // One millisecond short of the 4 seconds the wait must still be pending; the next
      // millisecond completes it, which pins the length exactly.
      fx.advance(std::chrono::milliseconds(3999));
      ASSERT_FALSE(waited.ready());
      fx.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waited.ready());
    EXPECT_EQ(waited.get(), c.passed);
  }
}

TEST(RuntimeStateTest, LockedIdentityFieldsHoldTheirLatestValueAndTheErrorIsTakenOnce) {
  RuntimeFixture fx;
  auto& state = fx.state();
  EXPECT_EQ(get_locked_identity_hash(state), std::nullopt);
  EXPECT_EQ(take_pending_unlock_secret(state), std::nullopt);
  EXPECT_EQ(take_unlock_error(state), std::nullopt);

  set_locked_identity_hash(state, kIdentity);
  EXPECT_EQ(get_locked_identity_hash(state), kIdentity);
  EXPECT_EQ(get_locked_identity_hash(state), kIdentity) << "reading leaves it";
  set_pending_unlock_secret(state, "first");
  // There is one slot, not a queue: "second" overwrites "first", and after one take nothing is
  // left.
  set_pending_unlock_secret(state, "second");
  set_unlock_error(state, "passcode unlock failed: incorrect passcode or corrupt vault");
  EXPECT_EQ(take_pending_unlock_secret(state), "second");
  EXPECT_EQ(take_pending_unlock_secret(state), std::nullopt);
  EXPECT_EQ(take_unlock_error(state), "passcode unlock failed: incorrect passcode or corrupt vault");
  EXPECT_EQ(take_unlock_error(state), std::nullopt);

  // Clearing with an empty value leaves each field empty whatever it held.
  set_pending_unlock_secret(state, "third");
  set_unlock_error(state, "x");
  set_locked_identity_hash(state, std::nullopt);
  set_pending_unlock_secret(state, std::nullopt);
  set_unlock_error(state, std::nullopt);
  EXPECT_EQ(get_locked_identity_hash(state), std::nullopt);
  EXPECT_EQ(take_pending_unlock_secret(state), std::nullopt);
  EXPECT_EQ(take_unlock_error(state), std::nullopt);
}

// A refused take must leave the secret in place, so the order matters: two refusals come first,
// then the right identity still gets "123456", and only that take empties the slot.
TEST(RuntimeStateTest, ASecretMeantForOneIdentityIsTakenOnlyByItsStart) {
  RuntimeFixture fx;
  auto& state = fx.state();
  const std::string other = "ffeeddccbbaa99887766554433221100";
  set_pending_unlock_secret_for(state, "123456", kIdentity);
  EXPECT_EQ(take_pending_unlock_secret_for(state, other), std::nullopt);
  // Having no identity to name is not a wildcard; a targeted secret is refused here too.
  EXPECT_EQ(take_pending_unlock_secret_for(state, std::nullopt), std::nullopt) << "no active identity";
  EXPECT_EQ(take_pending_unlock_secret_for(state, kIdentity), "123456");
  EXPECT_EQ(take_pending_unlock_secret_for(state, kIdentity), std::nullopt);

  // A later secret for any identity replaces it and its target.
  set_pending_unlock_secret_for(state, "123456", kIdentity);
  // The old target has to go along with the old secret, otherwise the take for the other identity
  // below would be refused.
  set_pending_unlock_secret(state, "654321");
  EXPECT_EQ(take_pending_unlock_secret_for(state, other), "654321");
  // And a later targeted one replaces an untargeted one.
  set_pending_unlock_secret(state, "111111");
  set_pending_unlock_secret_for(state, "222222", kIdentity);
  EXPECT_EQ(take_pending_unlock_secret_for(state, other), std::nullopt);
  // The take without an identity ignores the target and returns "222222", which also shows that
  // the refusal just before left it pending.
  EXPECT_EQ(take_pending_unlock_secret(state), "222222");
}

}  // namespace
}  // namespace corvanta::runtime::runtime_state_test
