/*
 * Runs the shutdown and restart commands against a live node in the test fixture and judges them
 * from outside. Three signs are compared: the "system_status" events sent to the page, the status
 * stored in the runtime, polled with its time, and whether the node's port takes connections.
 * SetUp brings a node to "ready" and empties the recorded events, so each test counts only what
 * its own calls emit. A test then starts a command, drives the loop until the expected number of
 * events is in, and checks the order.
 */
#include "corvanta-commands/commands/system/lifecycle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/settings/app_settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/runtime.hpp"

namespace corvanta::commands::lifecycle_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LifecycleCommandTest : public testing::IdentityCommandTest {
 protected:
  struct Seen {
    std::string status;
    base::MonoInstant at;
  };

  // An assertion failing here keeps the test body from running, so a test can rely on a ready
  // node. The events are cleared last, or those of this start would shift every count below.
  void SetUp() override {
    port_ = listen_on_loopback();
    (void)make_identity("Ana");
    fx_.start_runtime();
    ASSERT_EQ(runtime::system_status(fx_.state()), "ready");
    ASSERT_TRUE(accepts_connections(port_));
    fx_.emitter().clear();
  }

  // The call's answer, taken as soon as it comes, before the work it leaves behind runs far.
  json answer_now(const std::string& name) {
    // Stops driving at the first pass where the answer exists. The restart test depends on this:
    // it still reads "ready" right after the answer.
    auto answer = lifecycle_.start(name, "{}");
    fx_.drive_until([&] { return answer->has_value(); });
    EXPECT_TRUE((*answer)->resolved);
    return json::parse((*answer)->json);
  }
  // Drives the loop, noting every change of the system status with the runtime's time.
  void drive_until(const std::function<bool()>& done) {
    fx_.drive_until(
        [&] {
          // The status is sampled on each pass of the loop and equal neighbours are folded, so
          // seen_ holds changes, not samples. It is not emptied between calls within one test.
          const std::string status = runtime::system_status(fx_.state());
          if (seen_.empty() || seen_.back().status != status) seen_.push_back({status, fx_.clock().now_mono()});
          return done();
        },
        60s);
  }
  // Emitted events, not the stored status: "checking" is stored during a restart yet is absent
  // from the lists expected here.
  std::vector<std::string> status_events() {
    std::vector<std::string> out;
    for (const auto& event : fx_.emitter().named("system_status")) out.push_back(event.payload.value("status", ""));
    return out;
  }
  // The earliest entry with that status. The pointer goes into seen_, so another drive_until may
  // leave it dangling.
  const Seen* first_seen(const std::string& status) {
    for (const auto& seen : seen_) {
      if (seen.status == status) return &seen;
    }
    return nullptr;
  }

  uint16_t port_ = 0;
  std::vector<Seen> seen_;
  testing::CommandCaller lifecycle_{fx_, lifecycle_commands()};
};

TEST_F(LifecycleCommandTest, RestartStopsPausesAndStartsAFreshRunOnTheSameFolder) {
  // Taken before the restart, so that the old run's signal can still be asked once a new one has
  // replaced it.
  const base::ShutdownSignal first_run = runtime::current_run_shutdown(fx_.state());
  EXPECT_EQ(answer_now("api_system_restart"), (json{{"message", "Restarting..."}}));
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");  // answered before the stop

  drive_until([&] { return status_events().size() == 3; });
  EXPECT_EQ(status_events(), (std::vector<std::string>{"stopping", "stopped", "ready"}));
  // The pause lies between the stop and the start's first step.
  const Seen* stopped = first_seen("stopped");
  ASSERT_NE(stopped, nullptr);
  // Makes sure an entry follows "stopped" before stopped[1] is read.
  ASSERT_LT(stopped + 1, seen_.data() + seen_.size());
  EXPECT_GE(stopped[1].at - stopped->at, kRestartPause);
  EXPECT_EQ(seen_.back().status, "ready");

  EXPECT_TRUE(first_run.is_triggered());
  EXPECT_FALSE(runtime::current_run_shutdown(fx_.state()).is_triggered());
  EXPECT_TRUE(fx_.state().run_active.load());
  EXPECT_FALSE(session_hash().empty());
  EXPECT_TRUE(accepts_connections(port_));
}

TEST_F(LifecycleCommandTest, TheStartFindsStatusCheckingAndAnUnfiredSignalAfterThePause) {
  struct AtStart {
    std::string status;
    bool signal_fired = true;
    base::MonoInstant at{};
  };
  // std::function copies the routine, so the record is shared: whichever copy runs writes to the
  // optional read below.
  auto at_start = std::make_shared<std::optional<AtStart>>();
  StartRoutine start = [this, at_start](std::filesystem::path dir,
                                         std::shared_ptr<runtime::RuntimeState> state) -> asio::awaitable<void> {
    *at_start = AtStart{runtime::system_status(*state), runtime::current_run_shutdown(*state).is_triggered(),
                        fx_.clock().now_mono()};
    // Goes on to the real start, without which the status would not reach "ready" at the end.
    auto starting = runtime::start_runtime(std::move(dir), std::move(state));
    co_await std::move(starting);
  };
  auto restart = fx_.start(restart_runtime(fx_.state_ptr(), start));
  drive_until([&] { return restart.ready(); });
  restart.get();
  ASSERT_TRUE(at_start->has_value());
  EXPECT_EQ((*at_start)->status, "checking");
  EXPECT_FALSE((*at_start)->signal_fired);
  const Seen* stopped = first_seen("stopped");
  ASSERT_NE(stopped, nullptr);
  EXPECT_GE((*at_start)->at - stopped->at, kRestartPause);
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");
}

TEST_F(LifecycleCommandTest, ShutdownStopsTheNodeAndCommandsStillAnswer) {
  EXPECT_EQ(answer_now("api_system_shutdown"), (json{{"message", "Shutting down..."}}));
  drive_until([&] { return status_events().size() == 2; });
  EXPECT_EQ(status_events(), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_EQ(runtime::system_status(fx_.state()), "stopped");
  EXPECT_FALSE(fx_.state().run_active.load());
  EXPECT_TRUE(session_hash().empty());
  EXPECT_FALSE(accepts_connections(port_));

  testing::CommandCaller settings(fx_, settings_commands());
  EXPECT_EQ(settings.ok("api_app_settings", "{}")["peers_sort"], "last_seen");
  // Ten more seconds on the runtime's clock show that nothing starts the node again by itself.
  fx_.advance(10s);
  EXPECT_EQ(runtime::system_status(fx_.state()), "stopped");

  // A restart from there brings the node back.
  EXPECT_EQ(answer_now("api_system_restart"), (json{{"message", "Restarting..."}}));
  // Two events from the shutdown and three from the restart, which emits "stopping" and "stopped"
  // even with the node already down.
  drive_until([&] { return status_events().size() == 5; });
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");
  EXPECT_TRUE(accepts_connections(port_));
}

TEST_F(LifecycleCommandTest, SequencesCalledTogetherRunOneAfterTheOtherAndLeaveOneNode) {
  struct Case {
    std::vector<std::string> calls;
    std::vector<std::string> events;
    bool running;
  };
  // A restart adds three events and a shutdown two, each group unbroken. Restart then shutdown
  // gives 3 + 2 = 5; interleaved sequences would mix the groups.
  const std::vector<Case> cases = {
      {{"api_system_restart", "api_system_restart"}, {"stopping", "stopped", "ready", "stopping", "stopped", "ready"}, true},
      {{"api_system_restart", "api_system_shutdown"}, {"stopping", "stopped", "ready", "stopping", "stopped"}, false},
      {{"api_system_shutdown", "api_system_restart"}, {"stopping", "stopped", "stopping", "stopped", "ready"}, true},
  };
  for (const auto& c : cases) {
    // Each case ends with the node stopped, so the next one needs a start, made before the events
    // are cleared.
    if (!fx_.state().run_active.load()) fx_.start_runtime();
    fx_.emitter().clear();
    std::vector<std::shared_ptr<std::optional<Answer>>> answers;
    // Both calls are started before the loop is driven for either to finish.
    for (const auto& call : c.calls) answers.push_back(lifecycle_.start(call, "{}"));
    drive_until([&] { return status_events().size() == c.events.size(); });
    // Leaves time for a surplus event to arrive, which the exact comparison would then catch.
    fx_.advance(1s);
    EXPECT_EQ(status_events(), c.events) << c.calls[0] << ", " << c.calls[1];
    for (const auto& answer : answers) EXPECT_TRUE(answer->has_value() && (*answer)->resolved);
    EXPECT_EQ(fx_.state().run_active.load(), c.running);
    EXPECT_EQ(accepts_connections(port_), c.running);
    // One stop ends every node the sequences started: none is left listening beside it.
    fx_.shutdown_runtime();
    EXPECT_FALSE(accepts_connections(port_)) << c.calls[0] << ", " << c.calls[1];
  }
}

}  // namespace
}  // namespace corvanta::commands::lifecycle_test
