/*
 * Runs the voice service's public functions on a fixture runtime and checks what they return, emit
 * and leave in the voice slot. A rig stands in for the transport with a channel whose receiving
 * end the test holds, so a start's destination registration can be read back. Emitted events pile
 * up in the fixture's emitter, so the tests clear it before a step whose events they compare
 * exactly. Work moves on through the fixture's drive calls, and the last test also steps its clock
 * by hand.
 */
#include "corvanta-runtime/voice/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::voice {
namespace {

using namespace std::chrono_literals;
using harness::RuntimeFixture;
using nlohmann::json;
namespace rt = rns::transport;
namespace tel = lxst::telephony;

// A runtime whose transport is a channel the test reads.
struct VoiceRig {
  std::unique_ptr<RuntimeFixture> fx = std::make_unique<RuntimeFixture>();
  // Stays empty when the setup asks for no instance or for a closed inbox; registered() then
  // returns an empty list.
  std::optional<base::Receiver<rt::TransportCommand>> inbox_rx;

  RuntimeState& state() { return fx->state(); }
  std::vector<json> updates() {
    std::vector<json> out;
    for (const auto& e : fx->emitter().named("voice_call_update")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& e : fx->emitter().named("network_event")) out.push_back(e.payload["message"]);
    return out;
  }
  // The names of the destinations registered so far.
  std::vector<std::string> registered() {
    // Takes commands out of the channel until it is empty, so a second call names just what was
    // registered since the first. Commands of other kinds are dropped on the way.
    std::vector<std::string> out;
    while (inbox_rx) {
      auto command = inbox_rx->try_recv();
      if (!command) break;
      if (auto* r = std::get_if<rt::cmd::RegisterDestination>(&*command)) out.push_back(r->app_name);
    }
    return out;
  }
};

// The defaults describe a rig on which a start succeeds; a failing case changes what it needs and
// leaves the rest.
struct VoiceRigSetup {
  bool manager = true;
  bool instance = true;
  size_t inbox_capacity = 64;
  bool inbox_open = true;
  bool inbox_full = false;
};

std::unique_ptr<VoiceRig> make_voice_rig(const VoiceRigSetup& setup) {
  auto rig = std::make_unique<VoiceRig>();
  auto& state = rig->state();
  if (setup.manager) rig->fx->install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  if (setup.instance) {
    auto [tx, rx] = base::channel<rt::TransportCommand>(setup.inbox_capacity);
    if (setup.inbox_full) {
      // Fills the channel until try_send refuses, so the registration sent by a start finds no
      // room.
      while (tx.try_send(rt::cmd::RequestPath{})) {
      }
    }
    // If the receiver is not moved out here it dies at the end of this block, which closes the
    // channel behind the sender the instance keeps.
    if (setup.inbox_open) rig->inbox_rx.emplace(std::move(rx));
    std::unique_lock lock(state.rns.mutex);
    state.rns.value.emplace(rns::runtime::ReticulumInstance{
        .inbox = std::move(tx),
        .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
        .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
    });
  }
  // The rig's log_messages() reads network events, so the log is switched on before a test starts
  // anything.
  enable_network_log(state, true);
  return rig;
}

TEST(VoiceService, StartsOnceStopsAlwaysAndAnswersWithoutAService) {
  auto rig = make_voice_rig({});
  auto& fx = *rig->fx;
  auto state = fx.state_ptr();

  // With no service there is nothing to hang up, and that counts as success; the extra "running"
  // field tells the two answers apart.
  EXPECT_EQ(fx.drive(hangup_active_call(state)), (json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(voice_status(*state), (json{{"enabled", true}, {"running", false}, {"microphone_muted", false}}));

  ASSERT_TRUE(fx.drive(start_voice_service(state)));
  // This also empties the inbox, so the empty list after the second start proves that nothing was
  // registered again.
  EXPECT_EQ(rig->registered(), std::vector<std::string>{"lxst.telephony"});
  EXPECT_EQ(rig->updates(), std::vector<json>{service_payload(true)});
  EXPECT_EQ(rig->log_messages(), std::vector<std::string>{"LXST voice service started"});

  // A second start finds it running and changes nothing.
  fx.emitter().clear();
  ASSERT_TRUE(fx.drive(start_voice_service(state)));
  ASSERT_TRUE(fx.drive(ensure_voice_service(state)));
  EXPECT_TRUE(fx.emitter().events().empty());
  EXPECT_TRUE(rig->registered().empty());

  // Left on deliberately until the stop below, which has to clear it.
  ASSERT_TRUE(set_microphone_muted(*state, true));
  EXPECT_EQ(voice_status(*state), (json{{"enabled", true}, {"running", true}, {"microphone_muted", true}}));
  // Without a call the telephony service refuses a plain hang-up, as an error update; the voice
  // service's own hang-up is done then (VoiceService.AHangUpAfterTheCallEndedIsDone).
  fx.emitter().clear();
  // Success here means the command was queued. The refusal comes later as an update, hence the
  // wait before comparing.
  EXPECT_TRUE(fx.drive(send_voice_command(state, tel::command::Hangup{})));
  fx.drive_until([&] { return !rig->updates().empty(); });
  EXPECT_EQ(rig->updates(), std::vector<json>{error_payload("no active call")});
  EXPECT_EQ(rig->log_messages(), std::vector<std::string>{"LXST voice error"});
  ASSERT_TRUE(fx.drive(restart_speaker(state, true)));

  fx.emitter().clear();
  fx.drive(stop_voice_service(state));
  EXPECT_FALSE(voice_service_handle(*state));
  // The switch is a variable outside the runtime state, so a value left on by one test would be
  // seen by the next.
  EXPECT_FALSE(microphone_muted.load());
  // The thread reports the service's own end, the stop its own.
  EXPECT_EQ(rig->updates(), (std::vector<json>{service_payload(false), service_payload(false)}));
  EXPECT_EQ(rig->log_messages(), std::vector<std::string>{"LXST voice service stopped"});

  // A stop without a service still reports and clears the switch.
  microphone_muted = true;
  fx.emitter().clear();
  fx.drive(stop_voice_service(state));
  EXPECT_FALSE(microphone_muted.load());
  EXPECT_EQ(rig->updates(), std::vector<json>{service_payload(false)});
  EXPECT_EQ(rig->log_messages(), std::vector<std::string>{"LXST voice service stopped"});

  // A call without a service starts it first.
  fx.emitter().clear();
  ASSERT_TRUE(fx.drive(ensure_voice_service(state)));
  // Checks that the channel took the command, not how the call goes.
  auto call = fx.drive(send_voice_command(state, tel::command::Call{15s, base::Hash16{}, 0x50}));
  EXPECT_TRUE(call) << call.error();
  // Looks at the first update alone, because the call may add updates of its own after it.
  EXPECT_EQ(rig->updates().at(0), service_payload(true));
  fx.drive(stop_voice_service(state));
}

// Both starts are launched before either result is awaited. One registration and one running
// update show that they took turns and that the later one found the service in place.
TEST(VoiceService, TwoStartsAtOnceRegisterTheTelephonyDestinationOnce) {
  auto rig = make_voice_rig({});
  auto& fx = *rig->fx;
  auto state = fx.state_ptr();
  auto first = fx.start(start_voice_service(state));
  auto second = fx.start(start_voice_service(state));
  fx.drive_until([&] { return first.ready() && second.ready(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rig->registered(), std::vector<std::string>{"lxst.telephony"});
  EXPECT_EQ(rig->updates(), std::vector<json>{service_payload(true)});
  fx.drive(stop_voice_service(state));
}

TEST(VoiceService, FailedStartsAndCommandsWithoutAServiceGiveTheirTexts) {
  struct Case {
    const char* name;
    VoiceRigSetup setup;
    std::string error;
  };
  // Each row pairs a setup with the exact error text. Fields not named keep their defaults, so "no
  // identity" still has an instance with an open inbox.
  const std::vector<Case> cases = {
      {"no instance", {.instance = false}, "RNS is not initialized"},
      {"no identity", {.manager = false}, "Active identity is unavailable"},
      {"full inbox", {.inbox_capacity = 2, .inbox_full = true},
       "Failed to register LXST telephony destination: Reticulum transport queue is full"},
      {"closed inbox", {.inbox_open = false},
       "Failed to register LXST telephony destination: Reticulum transport queue is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = make_voice_rig(c.setup);
    auto state = rig->fx->state_ptr();
    auto started = rig->fx->drive(start_voice_service(state));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // A failed start must leave the slot empty and emit nothing, or the runtime would take the
    // service for running.
    EXPECT_FALSE(voice_service_handle(*state));
    EXPECT_TRUE(rig->fx->emitter().events().empty());
    // Checked where the start fails before it reaches the transport: an open inbox with room must
    // hold no registration.
    if (c.setup.inbox_open && !c.setup.inbox_full) {
      EXPECT_TRUE(rig->registered().empty());
    }
  }

  auto rig = make_voice_rig({});
  auto state = rig->fx->state_ptr();
  const std::string not_running = "LXST voice service is not running";
  EXPECT_EQ(rig->fx->drive(send_voice_command(state, tel::command::Answer{})).error(), not_running);
  EXPECT_EQ(rig->fx->drive(restart_speaker(state, false)).error(), not_running);
  EXPECT_EQ(set_microphone_muted(*state, true).error(), not_running);

  // Closed channels behind a handle still in the slot.
  auto [commands_tx, commands_rx] = base::channel<tel::TelephonyCommand>(1);
  auto [controls_tx, controls_rx] = base::channel<bool>(1);
  {
    // The bound receivers live as long as the test, so they are moved into a short block whose end
    // destroys them and closes both channels while the senders live on.
    auto gone_commands = std::move(commands_rx);
    auto gone_controls = std::move(controls_rx);
  }
  auto closed = std::make_shared<VoiceServiceHandle>(std::move(commands_tx), std::move(controls_tx),
                                                     base::TaskHandle{}, base::TaskHandle{});
  {
    // Writes the slot directly under its mutex, giving a state with a handle present but nobody
    // listening.
    std::lock_guard lock(state->voice.mutex);
    state->voice.value = closed;
  }
  EXPECT_EQ(rig->fx->drive(send_voice_command(state, tel::command::Answer{})).error(),
            "LXST voice service is not accepting commands");
  // Unlike the empty slot, which answers success, a handle with a closed channel makes the hang-up
  // an error.
  EXPECT_EQ(rig->fx->drive(hangup_active_call(state)).error(), "LXST voice service is not accepting commands");
  EXPECT_EQ(rig->fx->drive(restart_speaker(state, true)).error(),
            "LXST voice audio controls are not accepting commands");
}

// A hang-up that reaches the telephony service after the call's end is done: the page hears
// nothing of it, while a plain hang-up there still gives "no active call".
TEST(VoiceService, AHangUpAfterTheCallEndedIsDone) {
  auto rig = make_voice_rig({});
  auto& fx = *rig->fx;
  auto state = fx.state_ptr();
  ASSERT_TRUE(fx.drive(start_voice_service(state)));
  // Removes the start's own update, which would otherwise end the wait below at once.
  fx.emitter().clear();
  auto answer = fx.drive(hangup_active_call(state));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"ok", true}}));
  // The service handles commands in order: the snapshot a busy switch gives comes after
  // whatever the hang-up gave.
  ASSERT_TRUE(fx.drive(send_voice_command(state, tel::command::SetBusy{false})));
  fx.drive_until([&] { return !rig->updates().empty(); });
  const auto updates = rig->updates();
  ASSERT_FALSE(updates.empty());
  // Being first in the list, the snapshot shows that the hang-up produced no update before it. A
  // missing "type" reads as an empty string and fails the comparison instead of throwing.
  EXPECT_EQ(updates.front().value("type", ""), "snapshot") << updates.front().dump();
  EXPECT_TRUE(rig->log_messages().empty());
  fx.drive(stop_voice_service(state));
}

// A task that waits an hour of the fixture's time, whatever it is sent.
asio::awaitable<void> vs_deaf_task(base::TimerSource& timers) { co_await timers.sleep_for(1h); }

// Follows the stop along the fixture's clock: Stop is sent, the thread is given up at 2000 ms, and
// the telephony task gets its own two seconds from there, up to 4000 ms. Each limit is checked 100
// ms before and again when reached.
TEST(VoiceService, StopGivesUpAThreadThatIgnoresStopAfterTwoSecondsAndTheTaskAfterTwoMore) {
  RuntimeFixture fx;
  auto state = fx.state_ptr();
  auto [commands_tx, commands_rx] = base::channel<tel::TelephonyCommand>(4);
  // The tasks sleep for an hour and the test advances four seconds in total, so a finished handle
  // means that the stop ended the task. The test keeps its own handles to see that after the slot
  // is cleared.
  auto thread = base::spawn(fx.context().get_executor(), vs_deaf_task(fx.timers()), "deaf voice thread");
  auto telephony = base::spawn(fx.context().get_executor(), vs_deaf_task(fx.timers()), "deaf telephony");
  {
    std::lock_guard lock(state->voice.mutex);
    state->voice.value = std::make_shared<VoiceServiceHandle>(std::move(commands_tx), base::channel<bool>(1).first,
                                                              telephony, thread);
  }
  auto stopping = fx.start(stop_voice_service(state));
  fx.advance(1900ms);
  EXPECT_FALSE(thread.is_finished());
  // The test holds the receiver, so it can confirm that a polite Stop was sent before anything was
  // ended by force.
  EXPECT_TRUE(std::holds_alternative<tel::command::Stop>(*commands_rx.try_recv()));
  fx.advance(100ms);
  fx.run_ready();
  EXPECT_TRUE(thread.is_finished());
  // The two waits run one after the other; giving up the thread must not take the telephony task
  // with it.
  EXPECT_FALSE(telephony.is_finished());
  fx.advance(1900ms);
  EXPECT_FALSE(telephony.is_finished());
  EXPECT_FALSE(stopping.ready());
  fx.advance(100ms);
  fx.run_ready();
  EXPECT_TRUE(telephony.is_finished());
  EXPECT_TRUE(stopping.ready());
  EXPECT_FALSE(voice_service_handle(*state));
}

}  // namespace
}  // namespace corvanta::runtime::voice
