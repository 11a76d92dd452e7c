/*
 * Feeds hand-made interface lists to apply_interface_transitions, one call per pass, and checks
 * what is logged and which announces reach the transport. No state task runs here, so a test
 * itself fills in what the function only reads: the tracker's interface ids and the stored
 * snapshot. The tracker carries what was seen from one pass to the next, and the announces come
 * from coroutines that the pass spawns. They go out only after a 2 s wait, so a test has to
 * advance the clock and then let the spawned work finish before it looks.
 */
#include "corvanta-runtime/state_task/transitions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/transport_testing.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::transitions_test {
using namespace corvanta::runtime;
namespace {

using namespace std::chrono_literals;

// The outermost braces of the value make it an array holding one object; anything but an array
// under "interfaces" is ignored without a report.
nlohmann::json interfaces(const std::string& name, bool online, bool burst, uint64_t held) {
  return nlohmann::json{
      {"interfaces", {{{"name", name}, {"online", online}, {"burst_active", burst}, {"held_announces", held}}}}};
}

// Event-log messages and network events ("level: message") since the last call.
struct Seen {
  std::vector<std::string> log;
  std::vector<std::string> network;
};

// Clearing drops events of every name, not just the two kinds read here, so anything else a test
// wants from the emitter must be taken first.
Seen take_seen(harness::RuntimeFixture& fx) {
  Seen seen;
  for (const auto& event : fx.emitter().named("event")) seen.log.push_back(event.payload["message"]);
  for (const auto& event : fx.emitter().named("network_event")) {
    seen.network.push_back(event.payload["level"].get<std::string>() + ": " + event.payload["message"].get<std::string>());
  }
  fx.emitter().clear();
  return seen;
}

struct Rig {
  harness::RuntimeFixture fx;
  // Optional because the tracker needs its start instant at construction, and that is to be read
  // after the clock has moved on 200 s. The spacing of a first connect counts from it.
  std::optional<InterfaceTracker> tracker;

  Rig() {
    enable_network_log(fx.state(), true);
    set_network_log_level(fx.state(), "detailed");
    // Any value but 0 will do: at 0 decide_reannounce stops after the restart mark check and
    // nothing is announced.
    fx.state().auto_announce_interval.send(300);
    fx.advance(200s);  // room for restart marks in the past
    tracker.emplace(fx.timers().now());
  }
  void pass(const nlohmann::json& stats) { apply_interface_transitions(fx.state_ptr(), stats, *tracker); }
};

// Stores the snapshot that interface_online_now falls back on when the transport returns no
// interface rows.
void set_online(RuntimeState& state, bool online) {
  store_interface_stats_snapshot(
      state, nlohmann::json{{"interface_stats", {{"interfaces", {{{"name", "tcp"}, {"online", online}}}}}}});
}

TEST(InterfaceTransitions, OnlineBurstAndHeldChangesAcrossPasses) {
  Rig rig;
  struct Step {
    bool online;
    bool burst;
    uint64_t held;
    Seen expected;
  };
  // Held announces are reported only when the count leaves zero: 0 to 5 is news, 5 to 7 is not, 7
  // to 0 rearms it, 0 to 3 is news again and 3 to 1 is not. The first connect comes at the
  // tracker's very start and is left to the start-up announce, so no re-announce mixes into the
  // log.
  const Step steps[] = {
      {true, true, 0, {{"lora connected"}, {"standard: lora connected"}}},  // no burst event on first sight
      {true, false, 5, {{}, {"standard: lora ingress burst cleared",
                             "standard: lora holding 5 passive announces during ingress burst"}}},
      {true, false, 7, {}},
      {true, true, 0, {{}, {"standard: lora ingress burst active; passive announces may be held"}}},
      {true, true, 3, {{}, {"standard: lora holding 3 passive announces during ingress burst"}}},
      {false, true, 1, {{"lora disconnected"}, {"essential: lora disconnected"}}},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    rig.pass(interfaces("lora", step.online, step.burst, step.held));
    const Seen seen = take_seen(rig.fx);
    EXPECT_EQ(seen.log, step.expected.log);
    EXPECT_EQ(seen.network, step.expected.network);
  }

  // A name seen for the first time reports being offline and holding announces, though not its
  // burst state. The count of 1 also takes the singular.
  rig.pass(interfaces("tcp", false, false, 1));
  EXPECT_EQ(take_seen(rig.fx).network, (std::vector<std::string>{
                                           "essential: tcp disconnected",
                                           "standard: tcp holding 1 passive announce during ingress burst"}));
  // Missing or mistyped values read as their defaults.
  rig.pass(nlohmann::json{{"interfaces", {{{"online", "yes"}}}}});
  EXPECT_EQ(take_seen(rig.fx).log, std::vector<std::string>{"unknown disconnected"});
}

TEST(InterfaceTransitions, ReannounceAfterConnectFollowsIntervalSpacingAndRestartMarks) {
  struct Case {
    const char* name;
    std::string interface = "lora";
    uint64_t interval = 300;
    base::MonoDuration since_start = 30s;
    std::optional<base::MonoDuration> mark_age;
    bool reannounced;
    bool suppressed = false;
  };
  // Both limits are tested at their edge. A re-announce is due once start + 30 s <= now, so 30 s
  // is enough; at 29 s it is not due, and with no id known for the interface none goes out on it
  // alone either. A mark is dropped only when older than 120 s, so one of exactly 120 s still
  // suppresses and one of 121 s does not.
  const Case cases[] = {
      {.name = "30 s after the task start", .reannounced = true},
      {.name = "29 s after the task start", .since_start = 29s, .reannounced = false},
      {.name = "announcing off", .interval = 0, .reannounced = false},
      {.name = "empty name", .interface = "", .reannounced = false},
      {.name = "fresh restart mark", .mark_age = 120s, .reannounced = false, .suppressed = true},
      {.name = "old restart mark", .mark_age = 121s, .reannounced = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fx.state().auto_announce_interval.send(c.interval);
    rig.fx.advance(c.since_start);
    if (c.mark_age) {
      std::lock_guard lock(rig.fx.state().interface_restart_marks.mutex);
      rig.fx.state().interface_restart_marks.value[c.interface] = rig.fx.timers().now() - *c.mark_age;
    }
    // No transport or snapshot is needed: without either, interface_online_now counts as online,
    // and reannounce_after_connect records its event whatever send_announces returns.
    rig.pass(interfaces(c.interface, true, false, 0));
    rig.fx.advance(2s);
    // A case without a re-announce already has its "connected" entry and goes straight on.
    rig.fx.run_until([&] { return rig.fx.emitter().count("event") >= (c.reannounced ? 2u : 1u); }, 5s);
    const Seen seen = take_seen(rig.fx);
    std::vector<std::string> log{c.interface + " connected"};
    if (c.suppressed) log.push_back("Skipped re-announce after " + c.interface + " restarted");
    if (c.reannounced) log.push_back("Re-announced after interface connected");
    EXPECT_EQ(seen.log, log);
    if (c.suppressed) {
      // Suppression sets last_at to the instant of the pass, 2 s ago by now, so a skipped
      // re-announce starts a new 30 s spacing just as a sent one does.
      EXPECT_EQ(rig.tracker->last_reannounce_at(), std::optional(rig.fx.timers().now() - 2s));
      std::lock_guard lock(rig.fx.state().interface_restart_marks.mutex);
      EXPECT_TRUE(rig.fx.state().interface_restart_marks.value.empty()) << "the mark is used up";
    }
  }
}

// A reconnect always gets its announce at once: past the spacing on every interface, within it
// on that interface alone, one per reconnect, and the spacing of the announces on every
// interface stays as it was.
TEST(InterfaceTransitions, AReconnectWithinTheSpacingIsAnnouncedOnThatInterfaceAlone) {
  Rig rig;
  auto fake = testing::FakeTransport::install(rig.fx.state(), rig.fx.context());
  rig.fx.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  rig.tracker->interface_ids = {{"tcp", 9}};
  set_online(rig.fx.state(), true);
  rig.fx.advance(30s);
  rig.pass(interfaces("tcp", true, false, 0));
  rig.fx.advance(2s);
  ASSERT_TRUE(rig.fx.run_until([&] { return rig.fx.emitter().count("event") >= 2u && !fake->commands.empty(); }, 5s));
  ASSERT_EQ(fake->commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rns::transport::cmd::Outbound>(fake->commands[0])) << "on every interface";
  // Holds the instant of the connect, 30 s after the start, not the 32 s at which the announce
  // went out: the 2 s delay is taken off again.
  const auto last = rig.tracker->last_reannounce_at();
  fake->commands.clear();
  // Brings the clock to 40 s. With the last re-announce at 30 s the next is due at 60 s, so the
  // flaps at 40 s and 42 s both fall within the spacing.
  rig.fx.advance(8s);
  for (size_t flap = 1; flap <= 2; ++flap) {
    SCOPED_TRACE(flap);
    rig.pass(interfaces("tcp", false, false, 0));
    rig.pass(interfaces("tcp", true, false, 0));
    rig.fx.advance(1s);
    rig.fx.run_ready();
    EXPECT_EQ(fake->commands.size(), flap - 1) << "the connection settles 2 s first";
    rig.fx.advance(1s);
    ASSERT_TRUE(rig.fx.run_until([&] { return fake->commands.size() >= flap; }, 5s));
    const auto* attached = std::get_if<rns::transport::cmd::OutboundAttached>(&fake->commands.back());
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->interface_id, 9u);
  }
  // Goes well past the 60 s mark, where a re-announce put off by the flaps would have gone out.
  rig.fx.advance(60s);
  rig.fx.run_ready();
  EXPECT_EQ(fake->commands.size(), 2u) << "one per reconnect, and none deferred on every interface";
  EXPECT_EQ(rig.tracker->last_reannounce_at(), last);
  EXPECT_EQ(take_seen(rig.fx).log,
            (std::vector<std::string>{"tcp connected", "Re-announced after interface connected", "tcp disconnected",
                                      "tcp connected", "tcp disconnected", "tcp connected"}));
}

// The start-up announce covers the first connect; a reconnect early in the task is announced.
TEST(InterfaceTransitions, ReconnectInTheTasksFirstSecondsIsAnnounced) {
  Rig rig;
  rig.pass(interfaces("tcp", true, false, 0));
  rig.fx.advance(5s);
  rig.pass(interfaces("tcp", false, false, 0));
  // No re-announce has gone out yet, so for a reconnect the spacing counts from now - 30 s. It is
  // due at once and goes out 2 s later, at 7 s. Counted from the task's start, as for a first
  // connect, it would not be due until 30 s.
  rig.pass(interfaces("tcp", true, false, 0));
  rig.fx.advance(2s);
  EXPECT_TRUE(rig.fx.run_until([&] { return rig.fx.emitter().count("event") >= 4u; }, 5s));
  EXPECT_EQ(take_seen(rig.fx).log, (std::vector<std::string>{"tcp connected", "tcp disconnected", "tcp connected",
                                                             "Re-announced after interface connected"}));
}

// A server names each accepted connection anew: the tracker keeps the names the last pass
// listed and no others, and a pass that lists nothing (its query failed) forgets nothing.
TEST(InterfaceTransitions, TrackerKeepsOnlyTheNamesTheLastPassListed) {
  Rig rig;
  const auto pass_with = [&rig](const std::vector<std::string>& clients) {
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"name", "Server"}, {"online", true}, {"burst_active", false}, {"held_announces", 0}});
    for (const auto& client : clients) {
      list.push_back({{"name", client}, {"online", true}, {"burst_active", true}, {"held_announces", 2}});
    }
    rig.pass(nlohmann::json{{"interfaces", std::move(list)}});
  };
  std::vector<std::string> live;
  for (int id = 0; id < 2000; ++id) {
    live.push_back("Server/client_" + std::to_string(id));
    if (live.size() > 3) live.erase(live.begin());
    pass_with(live);
  }
  // Throws away the connect entries of the loop, so the last check sees only the passes below.
  take_seen(rig.fx);
  const InterfaceTracker& tracker = *rig.tracker;
  // Three live clients and the server make four; without the clean-up there would be 2001 names.
  EXPECT_EQ(tracker.online.size(), live.size() + 1);
  EXPECT_EQ(tracker.burst.size(), live.size() + 1);
  EXPECT_EQ(tracker.held.size(), live.size() + 1);
  EXPECT_EQ(tracker.connected_before.size(), live.size() + 1);
  EXPECT_TRUE(tracker.connected_before.contains(live.back()));

  rig.pass(nlohmann::json{{"interfaces", nlohmann::json::array()}});
  EXPECT_EQ(tracker.online.size(), live.size() + 1);
  EXPECT_TRUE(tracker.connected_before.contains("Server"));
  // The three clients are now missing from a list that is not empty, which is what makes the
  // tracker forget them.
  pass_with({});
  EXPECT_EQ(tracker.online.size(), 1u);
  EXPECT_EQ(tracker.connected_before, std::set<std::string>{"Server"});
  EXPECT_TRUE(take_seen(rig.fx).log.empty()) << "a name that went reports nothing";
}

// The interfaces that were online for the start-up announce have it; one that came up after it
// gets the announce on it alone 2 s later, within the spacing, and no re-announce on every
// interface is counted for it.
TEST(InterfaceTransitions, AnInterfaceThatMissedTheStartupAnnounceGetsItsOwn) {
  Rig rig;
  auto fake = testing::FakeTransport::install(rig.fx.state(), rig.fx.context());
  rig.fx.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  rig.tracker->interface_ids = {{"lan", 7}, {"hub", 9}};
  const auto started = rig.fx.timers().now();
  rig.pass(nlohmann::json{{"interfaces", {{{"name", "lan"}, {"online", true}}, {{"name", "hub"}, {"online", false}}}}});
  rig.fx.advance(2s);
  set_online(rig.fx.state(), true);
  // Stands in for the start-up announce at 2 s. It sets the time of the last announce, which the
  // hub's connect is compared with below.
  const auto startup = rig.fx.run(send_announces(rig.fx.state_ptr(), true));
  ASSERT_EQ(startup.queued, 1u);
  rig.fx.advance(6s);
  // The hub comes up at 8 s. It was never online before, but an announce has already gone out, so
  // it is not left to the start-up one. The spacing runs until 30 s, which leaves an announce on
  // the hub alone. That one wakes at 10 s, finds the last announce (2 s) older than the connect (8
  // s) and goes out.
  rig.pass(nlohmann::json{{"interfaces", {{{"name", "lan"}, {"online", true}}, {{"name", "hub"}, {"online", true}}}}});
  rig.fx.advance(2s);
  ASSERT_TRUE(rig.fx.run_until([&] { return fake->commands.size() >= 2u; }, 5s));
  rig.fx.run_ready();
  ASSERT_EQ(fake->commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rns::transport::cmd::Outbound>(fake->commands[0])) << "the start-up announce";
  const auto* attached = std::get_if<rns::transport::cmd::OutboundAttached>(&fake->commands[1]);
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->interface_id, 9u);
  EXPECT_EQ(attached->packet.destination_hash,
            std::get<rns::transport::cmd::Outbound>(fake->commands[0]).packet.destination_hash);
  // An announce on one interface leaves the ledger alone, so the spacing still counts from the
  // task's start.
  EXPECT_EQ(rig.tracker->last_reannounce_at(), std::nullopt);
  EXPECT_EQ(rig.fx.timers().now() - started, 10s);
  // One that came up while an announce on every interface went out has had it.
  fake->commands.clear();
  rig.tracker->interface_ids["ble"] = 11;
  rig.pass(nlohmann::json{{"interfaces", {{{"name", "lan"}, {"online", true}},
                                          {{"name", "hub"}, {"online", true}},
                                          {{"name", "ble"}, {"online", true}}}}});
  // The interface came up at 10 s and the general announce goes out at 11 s. When its own announce
  // wakes at 12 s, it finds that later time and sends nothing, so the one command counted is the
  // general announce.
  rig.fx.advance(1s);
  (void)rig.fx.run(send_announces(rig.fx.state_ptr(), true));
  rig.fx.advance(2s);
  rig.fx.run_ready();
  EXPECT_EQ(fake->commands.size(), 1u);
}

}  // namespace
}  // namespace corvanta::runtime::transitions_test
