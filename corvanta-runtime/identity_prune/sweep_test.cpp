#include "corvanta-runtime/identity_prune/sweep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sync/shutdown.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/identity_prune/queries.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::identity_prune_test {
namespace {

using namespace std::chrono_literals;
using harness::RuntimeFixture;

constexpr double kDay = 86'400.0;
constexpr std::string_view kIdentity = "11111111111111111111111111111111";
constexpr std::string_view kLxmf = "22222222222222222222222222222222";

std::string hash_of(uint64_t n) { return fmt::format("{:032x}", n); }

class IdentityPruneTest : public ::testing::Test {
 protected:
  IdentityPruneTest() { fx.install_manager(kIdentity, kLxmf); }

  double now() const { return fx.clock().now_timestamp(); }

  void set_days(std::string_view value) {
    fx.exec(fmt::format("INSERT OR REPLACE INTO settings(key, value) VALUES ('known_identities_prune_days', '{}')",
                        value));
  }

  // An identity both in the map and in identity_activity.
  void add(const std::string& hash, double last_seen, bool in_map = true) {
    fx.exec(fmt::format("INSERT OR REPLACE INTO identity_activity(dest_hash, last_seen, first_seen) VALUES "
                        "('{}', {:.6f}, {:.6f})",
                        hash, last_seen, last_seen));
    if (in_map) {
      std::lock_guard lock(fx.state().lxmf.mutex);
      fx.state().lxmf.value->known_identities[hash] = rns::identity::PublicKey{};
    }
  }

  // `count` identities 0x1000.. last seen `age` seconds ago, in map and table, in one go.
  void add_many(uint64_t count, double age) {
    fx.exec(fmt::format(
        "WITH RECURSIVE n(x) AS (SELECT 4096 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
        "INSERT INTO identity_activity(dest_hash, last_seen, first_seen) SELECT printf('%032x', x), {:.6f} - x, 0 FROM n",
        4096 + count - 1, now() - age));
    std::lock_guard lock(fx.state().lxmf.mutex);
    for (uint64_t i = 0; i < count; ++i)
      fx.state().lxmf.value->known_identities[hash_of(4096 + i)] = rns::identity::PublicKey{};
  }

  bool known(const std::string& hash) {
    std::lock_guard lock(fx.state().lxmf.mutex);
    return fx.state().lxmf.value->known_identities.contains(hash);
  }

  size_t known_count() {
    std::lock_guard lock(fx.state().lxmf.mutex);
    return fx.state().lxmf.value->known_identities.size();
  }

  size_t rows() {
    auto conn = fx.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM identity_activity");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return static_cast<size_t>(stmt->column_int(0).value_or(-1));
  }

  PruneCounts sweep() { return fx.run(identity_prune_sweep(fx.state_ptr())); }

  std::vector<std::string> removed_events() {
    std::vector<std::string> out;
    for (const auto& event : fx.emitter().named("peer_removed")) out.push_back(event.payload.at("hash"));
    return out;
  }

  base::log::ScopedLevel debug{"corvanta_runtime::identity_prune", base::log::Level::debug};
  base::log::Capture logs;
  RuntimeFixture fx;
};

TEST(PruneDays, SettingTextIsAStrictUnsignedDayCount) {
  RuntimeFixture fx;
  struct Case {
    std::optional<std::string> value;  // nothing: no row
    std::optional<uint32_t> days;
  };
  const std::vector<Case> cases{
      {std::nullopt, 14}, {"7", 7},   {"+7", 7},      {"007", 7},  {" 7", 14},         {"7 ", 14},
      {"-7", 14},         {"7d", 14}, {"4294967296", 14},          {"4294967295", 4294967295u},
      {"", 14},           {"+", 14},  {"0", std::nullopt},         {"+0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(no row)"));
    fx.exec("DELETE FROM settings WHERE key = 'known_identities_prune_days'");
    if (c.value)
      fx.exec(fmt::format("INSERT INTO settings(key, value) VALUES ('known_identities_prune_days', '{}')", *c.value));
    EXPECT_EQ(load_prune_days(fx.db()), c.days);
  }
}

TEST_F(IdentityPruneTest, TimeBasedPassKeepsTheCutoffAndEveryProtectedIdentity) {
  set_days("7");
  const double cutoff = now() - 7 * kDay;
  const double old = now() - 400 * kDay;
  struct Case {
    std::string hash;
    double last_seen;
    std::string protect_sql;  // empty: unprotected
    bool pruned;
  };
  const std::vector<Case> cases{
      {hash_of(1), cutoff, "", false},
      {hash_of(2), cutoff - 1, "", true},
      {hash_of(3), old, "", true},
      {hash_of(4), old, "INSERT INTO contacts(dest_hash, identity_id) VALUES ('{}', 'other')", false},
      {hash_of(5), old, "INSERT INTO blocked_contacts(dest_hash, identity_id) VALUES ('{}', 'other')", false},
      {hash_of(6), old, "INSERT INTO messages(id, source, destination, timestamp) VALUES ('m6', '{}', 'me', 1)", false},
      {hash_of(7), old, "INSERT INTO messages(id, source, destination, timestamp) VALUES ('m7', 'me', '{}', 1)", false},
      {hash_of(8), old,
       "INSERT INTO identities(hash, created_at, propagation_node) VALUES ('33333333333333333333333333333333', 1, '{}')",
       false},
      {hash_of(9), old, "node record", false},
  };
  for (const auto& c : cases) {
    add(c.hash, c.last_seen);
    if (c.protect_sql == "node record") {
      std::lock_guard lock(fx.state().discovered_propagation_nodes.mutex);
      fx.state().discovered_propagation_nodes.value[c.hash] = nlohmann::json::object();
    } else if (!c.protect_sql.empty()) {
      fx.exec(fmt::vformat(c.protect_sql, fmt::make_format_args(c.hash)));
    }
  }
  const PruneCounts counts = sweep();
  EXPECT_EQ(counts, (PruneCounts{2, cases.size() - 2}));
  std::vector<std::string> expected_removed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(known(c.hash), !c.pruned);
    if (c.pruned) expected_removed.push_back(c.hash);
  }
  std::ranges::sort(expected_removed);
  auto removed = removed_events();
  std::ranges::sort(removed);
  EXPECT_EQ(removed, expected_removed);
  EXPECT_EQ(rows(), cases.size() - 2);
  ASSERT_EQ(fx.emitter().count("identity_prune_completed"), 1u);
  const auto payload = fx.emitter().named("identity_prune_completed")[0].payload;
  EXPECT_EQ(payload.at("pruned"), 2);
  EXPECT_EQ(payload.at("kept"), cases.size() - 2);
  EXPECT_EQ(payload.at("cutoff_days"), 7);
  EXPECT_DOUBLE_EQ(payload.at("timestamp").get<double>(), now());
  EXPECT_EQ(fx.emitter().named("identity_prune_completed")[0].text.find("\"cutoff_days\""), 1u);

  // The saved known-identity file no longer holds the pruned entries.
  std::filesystem::path file;
  {
    std::lock_guard lock(fx.state().lxmf.mutex);
    file = identity_ratchets_dir(*fx.state().lxmf.value) / "known_identities";
  }
  auto blob = base::read_file(file);
  ASSERT_TRUE(blob.has_value());
  const KnownIdentities saved = unpack_known_identities(*blob);
  EXPECT_EQ(saved.size(), cases.size() - 2);
  EXPECT_FALSE(saved.contains(hash_of(2)));
}

TEST_F(IdentityPruneTest, CapPassEvictsOnlyPastTheSoftCapAndOutsideTheRecencyFloor) {
  set_days("0");  // cap pass only
  add_many(kKnownIdentitiesSoftCap, 100 * kDay);
  EXPECT_EQ(sweep(), (PruneCounts{0, kKnownIdentitiesSoftCap}));
  EXPECT_EQ(logs.count("time-based identity pruning disabled — cap pass only"), 1u);
  EXPECT_EQ(logs.count("identity prune sweep: nothing to prune"), 1u);

  // One more, and the least recently seen goes.
  add(hash_of(1), now() - 200 * kDay);
  EXPECT_EQ(sweep(), (PruneCounts{1, kKnownIdentitiesSoftCap}));
  EXPECT_FALSE(known(hash_of(1)));
  EXPECT_EQ(removed_events(), std::vector<std::string>{hash_of(1)});
  EXPECT_EQ(fx.emitter().named("identity_prune_completed").back().payload.at("cutoff_days"), nullptr);
}

TEST_F(IdentityPruneTest, CapPassWithEveryoneRecentWarnsAndEvictsNothing) {
  set_days("0");
  add_many(30'000, 10 * kDay);
  EXPECT_EQ(sweep(), (PruneCounts{0, 30'000}));
  const std::string warn =
      "known_identities above soft cap but all overflow is within the recency floor — no cap eviction this pass";
  ASSERT_EQ(logs.count(warn), 1u);
  for (const auto& rec : logs.records()) {
    if (rec.message == warn) {
      EXPECT_NE(rec.text.find("current=30000 soft_cap=25000 floor_days=90"), std::string::npos);
    }
  }
  EXPECT_EQ(known_count(), 30'000u);
  EXPECT_EQ(fx.emitter().count("peer_removed"), 0u);
}

TEST_F(IdentityPruneTest, RowsOutsideTheMapAreDeletedAndAnnouncedButNotCounted) {
  set_days("7");
  add(hash_of(1), now() - 30 * kDay, false);
  add(hash_of(2), now() - 30 * kDay, false);
  EXPECT_EQ(sweep(), (PruneCounts{0, 0}));
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(fx.emitter().count("peer_removed"), 2u);
  EXPECT_EQ(fx.emitter().count("identity_prune_completed"), 0u);
  EXPECT_EQ(logs.count("identity prune sweep: nothing to prune"), 1u);
}

TEST_F(IdentityPruneTest, RepeatedHashIsRemovedAndAnnouncedOnce) {
  add(hash_of(1), now());
  add(hash_of(2), now());
  const PruneCounts counts =
      fx.run(remove_pruned_identities({hash_of(1), hash_of(1)}, fx.state_ptr(), kTimeBasedPass));
  EXPECT_EQ(counts, (PruneCounts{1, 1}));
  EXPECT_EQ(removed_events(), std::vector<std::string>{hash_of(1)});
  EXPECT_EQ(rows(), 1u);
}

TEST_F(IdentityPruneTest, WithoutAManagerNothingIsRemovedOrEmitted) {
  set_days("7");
  add(hash_of(1), now() - 30 * kDay);
  {
    std::lock_guard lock(fx.state().lxmf.mutex);
    fx.state().lxmf.value.reset();
  }
  EXPECT_EQ(sweep(), (PruneCounts{0, 0}));
  EXPECT_EQ(rows(), 1u);
  EXPECT_TRUE(fx.emitter().events().empty());
  EXPECT_EQ(logs.count("identity prune sweep: nothing to prune"), 1u);
}

TEST_F(IdentityPruneTest, TimerSweepsAfterFiveSecondsThenDaily) {
  set_days("7");
  add(hash_of(1), now() - 30 * kDay);
  base::ShutdownSignal shutdown;
  auto timer = fx.start(run_identity_prune_timer(shutdown, fx.state_ptr()));
  fx.advance(4900ms);
  EXPECT_EQ(fx.emitter().count("peer_removed"), 0u);
  fx.advance(100ms);
  ASSERT_TRUE(fx.run_until([&] { return fx.emitter().count("identity_prune_completed") == 1; }));

  add(hash_of(2), now() - 30 * kDay);
  fx.advance(std::chrono::seconds(86'399));
  fx.run_ready();
  EXPECT_EQ(fx.emitter().count("peer_removed"), 1u);
  fx.advance(1s);
  ASSERT_TRUE(fx.run_until([&] { return fx.emitter().count("identity_prune_completed") == 2; }));
  EXPECT_EQ(removed_events(), (std::vector<std::string>{hash_of(1), hash_of(2)}));

  shutdown.trigger();
  EXPECT_TRUE(fx.run_until([&] { return timer.ready(); }));
}

TEST_F(IdentityPruneTest, ShutdownInTheFirstFiveSecondsEndsTheTimerWithoutASweep) {
  set_days("7");
  add(hash_of(1), now() - 30 * kDay);
  base::ShutdownSignal shutdown;
  auto timer = fx.start(run_identity_prune_timer(shutdown, fx.state_ptr()));
  fx.advance(2s);
  shutdown.trigger();
  fx.advance(3s);
  EXPECT_TRUE(fx.run_until([&] { return timer.ready(); }));
  EXPECT_TRUE(known(hash_of(1)));
  EXPECT_TRUE(fx.emitter().events().empty());
}

}  // namespace
}  // namespace corvanta::runtime::identity_prune_test
