#include "corvanta-runtime/tick/body.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/tick/fixture_testing.hpp"
#include "corvanta-runtime/tick/task.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime::tick_testing {
namespace {

using namespace std::chrono_literals;

// Hands out the monotonic readings it was given, in order: wait start, lock taken, hold start,
// tick done.
class ScriptedClock final : public base::Clock {
 public:
  explicit ScriptedClock(std::vector<base::MonoDuration> readings) {
    for (auto r : readings) readings_.push_back(base::MonoInstant(r));
  }
  double now_timestamp() const override { return 1'800'000'000.0; }
  base::MonoInstant now_mono() const override {
    std::lock_guard lock(mutex_);
    if (readings_.empty()) return {};
    auto next = readings_.front();
    readings_.pop_front();
    return next;
  }
  void sleep_for(base::MonoDuration) const override {}

 private:
  mutable std::mutex mutex_;
  mutable std::deque<base::MonoInstant> readings_;
};

class TickBodyTest : public TickStateTest {
 protected:
  TickHandBack body(std::vector<base::MonoDuration> readings, bool save_crypto = false) {
    ScriptedClock clock(std::move(readings));
    return lxmf_tick_body_on(fx_.state().lxmf, nullptr, clock, false, save_crypto);
  }
  size_t identity_files() {
    size_t count = 0;
    const auto dir = fx_.data_dir() / ".corvanta" / "identities";
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) count += entry.is_regular_file();
    return count;
  }
};

TEST_F(TickBodyTest, AnEmptySlotGivesSevenEmptyListsSilently) {
  base::log::Capture logs;
  const TickHandBack out = lxmf_tick_body(fx_.state(), true, true);
  EXPECT_TRUE(out.steps.empty() && out.progress.empty() && out.downloaded.empty() && out.deposit_successes.empty() &&
              out.deposit_failures.empty() && out.sync_successes.empty() && out.sync_failures.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(TickBodyTest, LockWaitAndHoldAreLoggedOnlyBeyondOneSecond) {
  fx_.install_manager(kIdentity, kLxmfHash);
  struct Case {
    std::vector<base::MonoDuration> readings;
    std::string line;  // "" for none
  };
  const std::vector<Case> cases{
      {{0s, 1s, 1s, 2s}, ""},
      {{0s, 1001ms, 2s, 2s}, "lxmf tick waited on manager lock waited_ms=1001"},
      {{0s, 0s, 0s, 1500ms}, "lxmf tick held manager lock (tick body) held_ms=1500"},
      {{0s, 0s, 0s, 1s}, ""},
  };
  for (const auto& c : cases) {
    base::log::Capture logs;
    body(c.readings);
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      if (r.target == "corvanta_runtime") lines.push_back(r.text);
    }
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

TEST_F(TickBodyTest, TheResultListsLeaveTheManager) {
  fx_.install_manager(kIdentity, kLxmfHash);
  base::ByteVec opened;
  {
    auto& manager = *fx_.state().lxmf.value;
    manager.delivery_progress_records.push_back({.message_id = "m"});
    // One message the identity opens and one it does not: only the first is handed back.
    const auto recipient = rns::identity::identity_from_verified_public_key(manager.identity.public_key());
    opened = base::ByteVec(manager.delivery_destination_hash.begin(), manager.delivery_destination_hash.end());
    base::ByteVec sealed = opened;
    base::append(sealed, rns::identity::identity_encrypt(recipient, base::ByteVec{1, 2, 3}).value());
    base::append(opened, base::ByteVec{1, 2, 3});
    base::ByteVec noise = sealed;
    noise.back() ^= 1;
    manager.downloaded_encrypted = {sealed, noise};
    manager.deposit_successes.push_back(base::Hash16{1});
    manager.deposit_failures.push_back({base::Hash16{2}, "no"});
    manager.sync_successes.push_back(base::Hash16{3});
    manager.sync_failures.push_back({base::Hash16{4}, "gone"});
  }
  const TickHandBack out = body({});
  EXPECT_EQ(out.progress.size(), 1u);
  EXPECT_EQ(out.downloaded, std::vector<base::ByteVec>{opened});
  EXPECT_EQ(out.deposit_successes.size() + out.deposit_failures.size() + out.sync_successes.size() +
                out.sync_failures.size(),
            4u);
  EXPECT_EQ(out.sync_failures.at(0).reason, "gone");
  const TickHandBack again = body({});
  EXPECT_TRUE(again.progress.empty() && again.downloaded.empty() && again.sync_failures.empty());
}

TEST_F(TickBodyTest, CryptoStateIsSavedOnEvery600thPassOnly) {
  fx_.install_manager(kIdentity, kLxmfHash);
  TickTaskCounters counters;
  std::vector<uint64_t> saved_on;
  size_t housekeeping = 0;
  for (uint64_t pass = 1; pass <= 1300; ++pass) {
    const TickPassPlan plan = plan_tick_pass(counters);
    if (plan.maintenance) saved_on.push_back(pass);
    housekeeping += plan.housekeeping;
  }
  EXPECT_EQ(saved_on, (std::vector<uint64_t>{600, 1200}));
  EXPECT_EQ(housekeeping, 21u);
  body({}, false);
  EXPECT_EQ(identity_files(), 0u);
  body({}, true);
  EXPECT_GT(identity_files(), 0u);
}

}  // namespace
}  // namespace corvanta::runtime::tick_testing
