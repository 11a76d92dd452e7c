/*
 * Drives the tick task on a test clock and checks when its passes run. Each test leaves a progress
 * record in the manager, moves the clock or sends a wake-up, and counts the progress events to
 * learn whether a pass took the record. A record must be left before every expected pass, since a
 * pass without one adds nothing to the count. Both tests end by triggering shutdown and waiting
 * for the task to finish.
 */
#include "corvanta-runtime/tick/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/sync/shutdown.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/fixture_testing.hpp"

namespace corvanta::runtime::tick_testing {
namespace {

using namespace std::chrono_literals;

class TickTaskTest : public TickStateTest {
 protected:
  // mark_pass dereferences the manager, so it must be installed before a test body runs.
  TickTaskTest() { fx_.install_manager(kIdentity, kLxmfHash); }
  // A progress record for the next pass to report: one "lxmf_delivery_progress" per pass.
  void mark_pass() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->delivery_progress_records.push_back({.progress = 0.5, .message_id = "m", .stage = "x"});
  }
  size_t passes() { return fx_.emitter().count("lxmf_delivery_progress"); }
  bool passes_reach(size_t n) { return fx_.run_until([&] { return passes() >= n; }); }
};

TEST_F(TickTaskTest, PassesComeAtOnceOnWakeUpAndEvery500ms) {
  base::ShutdownSignal shutdown;
  mark_pass();
  auto task = base::spawn(fx_.context().get_executor(), run_lxmf_tick_task(fx_.state_ptr(), shutdown), "tick");
  ASSERT_TRUE(passes_reach(1)) << "the first pass runs at once";

  // The record is already waiting while the count stays at 1, so what holds the pass back is the
  // lack of a wake-up or a period, not the lack of something to report.
  mark_pass();
  fx_.run_ready();
  EXPECT_EQ(passes(), 1u);
  fx_.state().tick_wakeup.notify_one();
  ASSERT_TRUE(passes_reach(2)) << "a wake-up runs a pass early";

  mark_pass();
  fx_.advance(499ms);
  fx_.run_ready();
  EXPECT_EQ(passes(), 2u);
  fx_.advance(1ms);
  ASSERT_TRUE(passes_reach(3));

  // The housekeeping of the 60th periodic pass (the 61st: a wake-up counts for no period) fails
  // a send waiting 180.5 s for its proof.
  add_outbound("late", "sent", "opportunistic");
  // Passes 4 to 61 move the clock by 58 times 0.5 s, which is 29 s, so the age grows from 151.5 s
  // to 180.5 s by pass 61.
  fx_.state().sent_awaiting_proof.value["late"] = fx_.clock().now_timestamp() - 151.5;
  for (size_t pass = 4; pass <= 61; ++pass) {
    mark_pass();
    fx_.advance(500ms);
    ASSERT_TRUE(passes_reach(pass));
    // Pass 60 is only the 59th periodic one, because pass 2 came from the wake-up.
    if (pass == 60) {
      EXPECT_EQ(fx_.emitter().count("lxmf_step"), 0u);
    }
  }
  ASSERT_TRUE(fx_.run_until([&] { return fx_.emitter().count("lxmf_step") == 1; }));
  EXPECT_EQ(row("late"), "failed/opportunistic");

  shutdown.trigger();
  EXPECT_TRUE(fx_.run_until([&] { return task.is_finished(); }));
}

// The passes and the Offline Inbox check count monotonic time: a wall clock set back an hour
// holds neither.
TEST_F(TickTaskTest, PassesAndTheDownloadCheckKeepTheirPeriodsWhenTheWallClockIsSetBack) {
  base::ShutdownSignal shutdown;
  mark_pass();
  auto task = base::spawn(fx_.context().get_executor(), run_lxmf_tick_task(fx_.state_ptr(), shutdown), "tick");
  ASSERT_TRUE(passes_reach(1));
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->last_auto_download_check = fx_.clock().now_mono();
  }
  fx_.clock().set_timestamp(fx_.clock().now_timestamp() - 3600.0);
  for (size_t pass = 2; pass <= 4; ++pass) {
    mark_pass();
    fx_.advance(499ms);
    fx_.run_ready();
    EXPECT_EQ(passes(), pass - 1);
    fx_.advance(1ms);
    ASSERT_TRUE(passes_reach(pass));
  }
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    auto& manager = *fx_.state().lxmf.value;
    // Three passes make 1.5 s of monotonic time since the check was stamped, far short of the
    // interval.
    EXPECT_FALSE(auto_download_check_due(manager));
    manager.last_auto_download_check = fx_.clock().now_mono() - kAutoDownloadInterval - 1ms;
    EXPECT_TRUE(auto_download_check_due(manager)) << "300 s after the last check, whatever the wall clock says";
  }
  shutdown.trigger();
  EXPECT_TRUE(fx_.run_until([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace corvanta::runtime::tick_testing
