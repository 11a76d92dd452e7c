#include "corvanta-commands/commands/system.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

constexpr const char* kBackground = "lifecycle: background \u2014 throttling begins";
constexpr const char* kResume = "lifecycle: foreground resume \u2014 waking LXMF ticker + stats poll";

TEST(SetAppForegroundTest, EachChangeLogsOnceAndAResumeRestartsInFlightTimers) {
  harness::RuntimeFixture fx;
  base::log::ScopedLevel level(kSystemLogTarget, base::log::Level::info);
  base::log::Capture capture;
  auto& state = fx.state();

  commands::set_app_foreground(state, true);  // already in the foreground
  commands::set_app_foreground(state, false);
  commands::set_app_foreground(state, false);
  EXPECT_EQ(capture.count(kBackground), 1u);
  EXPECT_FALSE(state.app_foreground->load());

  commands::set_app_foreground(state, true);  // nothing in flight: no reset line
  EXPECT_EQ(capture.count(kResume), 1u);
  EXPECT_EQ(capture.records().size(), 2u);

  {
    std::lock_guard lock(state.sent_awaiting_proof.mutex);
    state.sent_awaiting_proof.value = {{"a", 1.0}, {"b", 2.0}};
  }
  commands::set_app_foreground(state, false);
  fx.advance(std::chrono::seconds(30));
  commands::set_app_foreground(state, true);
  EXPECT_EQ(capture.count("lifecycle: reset 2 in-flight message timeout timers on resume"), 1u);
  const double now = fx.state().clock->now_timestamp();
  std::lock_guard lock(state.sent_awaiting_proof.mutex);
  for (const auto& [id, started] : state.sent_awaiting_proof.value) EXPECT_EQ(started, now) << id;
}

}  // namespace
}  // namespace corvanta::commands
