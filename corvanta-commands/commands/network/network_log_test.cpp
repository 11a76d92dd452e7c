/*
 * Calls the two network log commands by name through the command frame and checks their answers,
 * the stored state and the emitted events. Refusals come in two shapes: an object with a code from
 * the command itself, and a plain text from the frame when the arguments do not decode. The
 * ingress test plays the transport's side too, since switching on waits for interface statistics.
 */
#include "corvanta-commands/commands/network/network_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

namespace response = rns::transport::response;
using nlohmann::json;
using rns::transport::InterfaceStatRpcEntry;

std::string level_of(runtime::RuntimeState& state) {
  std::shared_lock lock(state.network_log_level.mutex);
  return state.network_log_level.value;
}

class NetworkLogTest : public ::testing::Test {
 protected:
  // Declared before commands_, whose initializer takes a reference to it.
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, network_log_commands()};
};

TEST_F(NetworkLogTest, OnlyTheThreeLevelsAreAccepted) {
  EXPECT_EQ(commands_.ok("set_network_log_level", R"({"level": " detailed "})"),
            (json{{"level", "detailed"}, {"restart_required", false}}));
  EXPECT_EQ(level_of(fx_.state()), "detailed");
  // Counted here once, so that the same count further down proves the refusals emitted nothing.
  ASSERT_EQ(fx_.emitter().count("network_log_level_changed"), 1u);
  EXPECT_EQ(fx_.emitter().named("network_log_level_changed")[0].payload,
            (json{{"level", "detailed"}, {"restart_required", false}}));

  // Wrong letter case, an unknown word, and two texts that are empty after trimming.
  for (const char* level : {"Detailed", "verbose", "", "   "}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(commands_.refused("set_network_log_level", json{{"level", level}}.dump()),
              (json{{"code", "bad_request"}, {"message", "Invalid log level"}}));
  }
  // Past 16 characters the cut leaves no level.
  EXPECT_TRUE(commands_.refused("set_network_log_level", R"({"level": "              essential"})").is_object());
  EXPECT_EQ(level_of(fx_.state()), "detailed");
  EXPECT_EQ(fx_.emitter().count("network_log_level_changed"), 1u) << "nothing emitted for a refusal";
  // These do not decode to a text, so the frame refuses them before the command runs.
  for (const char* args : {R"({"level": 2})", R"({})", R"({"level": null})"})
    EXPECT_TRUE(commands_.refused("set_network_log_level", args).is_string()) << args;
}

TEST_F(NetworkLogTest, SwitchingOffEmptiesTheEventLog) {
  commands_.ok("enable_network_log", R"({"args": {"enabled": true}})");
  // Recorded while the log is on, so that there is an entry for the switch to remove.
  runtime::record_event(fx_.state(), {{"message", "kept"}});
  {
    // The block frees the lock before the next command, which empties this same log.
    std::lock_guard lock(fx_.state().event_log.mutex);
    ASSERT_EQ(fx_.state().event_log.value.size(), 1u);
  }
  // An absent "enabled" counts as off, so empty arguments switch the log off.
  EXPECT_EQ(commands_.ok("enable_network_log", R"({"args": {}})"),
            (json{{"enabled", false}, {"level", "standard"}, {"restart_required", false}}));
  EXPECT_FALSE(fx_.state().network_log_enabled.load());
  std::lock_guard lock(fx_.state().event_log.mutex);
  EXPECT_TRUE(fx_.state().event_log.value.empty());
}

TEST_F(NetworkLogTest, ArgumentsAsObjectOrArrayAndWhatTheFrameRefuses) {
  EXPECT_EQ(commands_.ok("enable_network_log", R"({"args": {"enabled": true, "level": "verbose"}})"),
            (json{{"enabled", true}, {"level", "standard"}, {"restart_required", false}}))
      << "an unknown level is ignored";
  // In the array form the values follow the field order of the record: enabled first, then level.
  EXPECT_EQ(commands_.ok("enable_network_log", R"({"args": [true, "essential"]})"),
            (json{{"enabled", true}, {"level", "essential"}, {"restart_required", false}}));
  // The leading space makes the level unknown, so "essential" from the call before stays in force.
  EXPECT_EQ(commands_.ok("enable_network_log", R"({"args": {"enabled": true, "level": " detailed"}})")["level"],
            "essential")
      << "no trimming here";
  // In turn: a repeated key, a level of the wrong type, one element too many, a text in place of
  // the record, a number for the switch, and no "args" at all.
  for (const char* args : {R"({"args": {"enabled": true, "enabled": false}})", R"({"args": {"level": 3}})",
                           R"({"args": [true, "standard", 1]})", R"({"args": "on"})", R"({"args": {"enabled": 1}})",
                           R"({})"}) {
    const json refused = commands_.refused("enable_network_log", args);
    ASSERT_TRUE(refused.is_string()) << args;
    EXPECT_NE(refused.get<std::string>().find("enable_network_log"), std::string::npos) << refused;
  }
  // A value that is neither object nor array is refused with the expected type named in the text.
  EXPECT_NE(commands_.refused("enable_network_log", R"({"args": 7})").get<std::string>().find("struct NetworkLogArgs"),
            std::string::npos);
}

TEST_F(NetworkLogTest, SwitchingOnReportsEachInterfaceHoldingAnnouncesOnce) {
  testing::FakeTransport transport(fx_.state());
  // Fills just the three fields that the ingress lines are made from.
  const auto row = [](std::string name, uint64_t held, bool burst) {
    InterfaceStatRpcEntry entry;
    entry.name = std::move(name);
    entry.held_announces = held;
    entry.burst_active = burst;
    return entry;
  };
  // Covers the four combinations of held announces and burst, which give 0, 1, 2 and 1 lines in
  // this order.
  const std::vector<InterfaceStatRpcEntry> rows = {row("quiet", 0, false), row("one", 1, false), row("three", 3, true),
                                                   row("burst", 0, true)};
  // Starts the command without waiting for it, because it cannot finish until the statistics it
  // asks for are served.
  const auto switch_on = [&](const char* level) {
    auto answer = commands_.start("enable_network_log", json{{"args", {{"enabled", true}, {"level", level}}}}.dump());
    fx_.drive_until([&] {
      // Offered on every round, since the query appears only once the command has run far enough
      // to send it.
      transport.serve([&](const auto&) { return response::InterfaceStats{rows}; });
      return answer->has_value();
    });
    ASSERT_TRUE((*answer)->resolved);
  };

  // Runs first, while no network event has been emitted yet, so the count of zero needs no
  // clearing.
  switch_on("essential");
  EXPECT_EQ(fx_.emitter().count("network_event"), 0u) << "ingress lines are standard entries";

  switch_on("standard");
  std::vector<std::string> messages;
  for (const auto& e : fx_.emitter().named("network_event")) {
    EXPECT_EQ(e.payload["type"], "announce");
    EXPECT_EQ(e.payload["level"], "standard");
    messages.push_back(e.payload["message"]);
  }
  // Compares the whole list, which fixes the row order, the burst line ahead of the held line, and
  // the singular for one announce.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "one holding 1 passive announce during ingress burst",
                          "three ingress burst active; passive announces may be held",
                          "three holding 3 passive announces during ingress burst",
                          "burst ingress burst active; passive announces may be held",
                      }));

  // A silent transport is given up on; the switch still answers.
  fx_.emitter().clear();
  // Nothing serves the query this time. The level is still "standard", so a missing line comes
  // from the missing rows and not from the level.
  auto answer = commands_.start("enable_network_log", R"({"args": {"enabled": true}})");
  fx_.drive_until([&] { return answer->has_value(); });
  EXPECT_TRUE((*answer)->resolved);
  EXPECT_EQ(fx_.emitter().count("network_event"), 0u);
}

}  // namespace
}  // namespace corvanta::commands
