/*
 * Drives the two emitting functions through a RuntimeFixture and checks what its emitter recorded
 * and what the state's event log kept. Each test builds its own fixture, so the log starts
 * switched off, and a test that expects output has to call enable_network_log first. The level
 * filter concerns emit_network_event; record_event takes no level and is checked through the kept
 * list and the "event" emissions.
 */
#include "corvanta-runtime/network_log.hpp"

#include <gtest/gtest.h>

#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::network_log_test {
namespace {

using harness::RuntimeFixture;

// Takes the log's mutex itself, so the caller must not be holding it.
size_t log_size(RuntimeState& state) {
  std::lock_guard lock(state.event_log.mutex);
  return state.event_log.value.size();
}

nlohmann::json entry(int n) { return {{"category", "system"}, {"message", "event " + std::to_string(n)}, {"timestamp", n}}; }

TEST(NetworkLogTest, LogOffEmitsNothingAndKeepsNothing) {
  RuntimeFixture fx;
  emit_network_event(fx.state(), "interface", "up", "", "essential");
  record_event(fx.state(), entry(1));
  EXPECT_TRUE(fx.emitter().events().empty());
  EXPECT_EQ(log_size(fx.state()), 0u);

  enable_network_log(fx.state(), true);  // nothing is replayed
  EXPECT_TRUE(fx.emitter().events().empty());
  EXPECT_EQ(log_size(fx.state()), 0u);
}

TEST(NetworkLogTest, LevelFilterRanksUnknownTextsAsStandard) {
  struct Case {
    const char* configured;
    const char* event;
    bool passes;
  };
  // An unknown text counts as standard on either side: a configured "verbose" lets standard
  // through and stops detailed, and an event marked "info" passes under standard but not under
  // essential.
  const Case cases[] = {
      {"essential", "essential", true}, {"essential", "standard", false}, {"essential", "detailed", false},
      {"standard", "standard", true},   {"standard", "detailed", false},  {"detailed", "detailed", true},
      {"verbose", "standard", true},    {"verbose", "detailed", false},   {"standard", "info", true},
      {"detailed", "info", true},       {"essential", "info", false},
  };
  RuntimeFixture fx;
  enable_network_log(fx.state(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + c.event);
    // One fixture serves the whole table, so events of the previous case must go or the count
    // would add up.
    fx.emitter().clear();
    set_network_log_level(fx.state(), c.configured);
    emit_network_event(fx.state(), "path", "Path requested", "", c.event);
    EXPECT_EQ(fx.emitter().count("network_event"), c.passes ? 1u : 0u);
  }
}

TEST(NetworkLogTest, NetworkEventCarriesTheCallersTextsAndMilliseconds) {
  RuntimeFixture fx;
  enable_network_log(fx.state(), true);
  fx.timers().advance(std::chrono::milliseconds(1'234));
  emit_network_event(fx.state(), "message", "Message received", "", "info");
  auto events = fx.emitter().named("network_event");
  ASSERT_EQ(events.size(), 1u);
  const int64_t ms = static_cast<int64_t>(fx.clock().now_timestamp() * 1000.0);
  // Compared as exact text: the keys come out in alphabetical order, and "info" stays as the
  // caller wrote it although it ranks as standard.
  EXPECT_EQ(events[0].text, R"({"details":"","level":"info","message":"Message received","timestamp":)" +
                                std::to_string(ms) + R"(,"type":"message"})");
}

TEST(NetworkLogTest, LogKeepsTheLatest200AndStillEmitsThe201st) {
  RuntimeFixture fx;
  enable_network_log(fx.state(), true);
  for (int n = 1; n <= 201; ++n) record_event(fx.state(), entry(n));

  auto emitted = fx.emitter().named("event");
  ASSERT_EQ(emitted.size(), 201u);
  EXPECT_EQ(emitted.back().payload, entry(201));
  {
    std::lock_guard lock(fx.state().event_log.mutex);
    const auto& log = fx.state().event_log.value;
    ASSERT_EQ(log.size(), 200u);
    // 201 entries exceed the capacity by one, so entry 1 went and entry 2 is now the oldest.
    EXPECT_EQ(log.front(), entry(2));
    EXPECT_EQ(log.back(), entry(201));
  }

  enable_network_log(fx.state(), false);
  EXPECT_EQ(log_size(fx.state()), 0u);
  enable_network_log(fx.state(), true);
  record_event(fx.state(), entry(202));
  EXPECT_EQ(log_size(fx.state()), 1u);
}

}  // namespace
}  // namespace corvanta::runtime::network_log_test
