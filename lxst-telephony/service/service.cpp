/*
 * Runs the telephony service as one coroutine that selects between commands, dial results and
 * ticks, and sleeps without ticking while it has nothing to poll. A tick has two halves: a plain
 * function announces, drains link events and steps the engine, then a coroutine publishes what was
 * collected and serves the deadline and the microphone. Call commands such as answer and hang-up
 * turn a request into engine effects and hand them on, or publish an error. A failed publish sets
 * events_closed in the shared service state, which ends the loop and leads into the stop sequence.
 */
#include "lxst-telephony/service/service.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "lxst-core/link_packets.hpp"
#include "lxst-telephony/dial/outgoing.hpp"
#include "lxst-telephony/engine_step/engine_step.hpp"
#include "lxst-telephony/media/media_routing.hpp"
#include "lxst-telephony/service/publish.hpp"
#include "rns-link-service/link_manager/events.hpp"

namespace lxst::telephony {

namespace {

using SvErrorKind = TelephonyError::Kind;
constexpr std::string_view kServiceTarget = "lxst_telephony::service";

// Announces when it is time, and plans the next one: the burst first, then the long interval.
std::optional<TelephonyError> sv_announce_when_due(TelephonyService& service, base::MonoInstant now) {
  // The next time is counted from now and not from the missed instant, so a late tick shifts the
  // schedule and announces once instead of catching up.
  if (!service.next_announce || now < *service.next_announce) return std::nullopt;
  auto announced = announce_telephony(service.core);
  if (!announced) {
    // A failure leaves burst_left alone, so it uses up none of the burst. The floor of one second
    // keeps a 20 ms tick from publishing the same error 50 times a second; a tick longer than a
    // second sets the pace itself.
    service.next_announce = now + std::max<base::MonoDuration>(service.config.tick, std::chrono::seconds(1));
    return std::move(announced.error());
  }
  std::optional<base::MonoDuration> wait = service.config.announce_interval;
  // The count is taken after the announce: with burst_left at 2 this announce and the next plan a
  // short wait, and the third finds 0 and plans the long one.
  if (service.burst_left > 0) {
    --service.burst_left;
    wait = service.config.announce_burst_interval;
  }
  // Without an announce interval nothing more is planned once the burst is over.
  service.next_announce = wait ? std::optional(now + *wait) : std::nullopt;
  return std::nullopt;
}

// A failed announce returns before the schedule is touched, so the planned one still comes at its
// time.
asio::awaitable<void> sv_announce_now(TelephonyService& service) {
  auto announced = announce_telephony(service.core);
  if (!announced) {
    co_await publish_error(service, announced.error());
    co_return;
  }
  // A successful announce on command replaces the rest of the burst, and the long interval starts
  // from here.
  service.burst_left = 0;
  const auto& interval = service.config.announce_interval;
  service.next_announce = interval ? std::optional(service.now() + *interval) : std::nullopt;
}

// Link events and engine steps until neither has anything left.
// Link events and engine steps until neither has anything left. A failed step took its input
// too: the pump goes on, so that no later input (a closed link) waits for the next tick.
void sv_drain_and_pump(TelephonyService& service, std::vector<TickStep>& steps) {
  // A round that handled a link event or took an engine step is followed by another, since either
  // may have made work for the other; the loop ends after a round that did neither.
  for (bool progressed = true; progressed;) {
    progressed = false;
    while (poll_link_destination(service)) progressed = true;
    for (;;) {
      // The result has three forms: an error, an empty value when the engine has nothing left to
      // do, or the activity of one step. Only the empty value ends the inner loop.
      auto step = poll_call_engine(service);
      if (!step) {
        steps.emplace_back(std::move(step.error()));
      } else if (!*step) {
        break;
      } else {
        steps.emplace_back(std::move(**step));
      }
      progressed = true;
    }
  }
}

// Publishes one step in a fixed order: media errors, the activity itself, the events made from its
// effects, then the media events. False tells the caller that the receiver is gone.
asio::awaitable<bool> sv_publish_activity(TelephonyService& service, CallActivity activity) {
  InboundMediaOutcome media;
  if (activity.media) media = route_inbound_media(service, *activity.media);
  for (const TelephonyError& error : media.errors) {
    if (!co_await publish_error(service, error)) co_return false;
  }
  // The effects must be read here, before activity is moved into the list.
  std::vector<TelephonyEvent> events = effects_to_events(activity.effects);
  events.insert(events.begin(), TelephonyEvent(std::move(activity)));
  for (TelephonyEvent& event : media.events) events.push_back(std::move(event));
  co_return co_await publish_all(service, std::move(events));
}

asio::awaitable<void> sv_deadline_check(TelephonyService& service) {
  // A deadline is due at its exact instant: one set for 60 s leaves the call alone at 59 s and
  // acts at 60 s.
  if (!service.deadline || service.now() < service.deadline->at) co_return;
  const std::optional<ActiveCall>& call = service.engine.call;
  if (!call) {
    service.deadline.reset();
    co_return;
  }
  const CallDeadline deadline = *service.deadline;
  // A dial runs out unless the call is established, so a peer that is still ringing counts as
  // expired; an incoming call runs out only while it rings.
  const bool dial_expired = deadline.outgoing && call->outgoing && call->status != static_cast<int32_t>(CallStatus::Established);
  const bool ring_expired = !deadline.outgoing && !call->outgoing && call->status == static_cast<int32_t>(CallStatus::Ringing);
  // A deadline left from another link, or from a stage the call has passed, must not end the call
  // now in place. It is worked out anew, and the events that yields are published.
  if (deadline.link_id != call->link_id || (!dial_expired && !ring_expired)) {
    std::vector<TelephonyEvent> detached = service.update_deadline();
    co_await publish_all(service, std::move(detached));
    co_return;
  }
  // Cleared before the hang-up, so the next tick does not find the same deadline due again.
  service.deadline.reset();
  // A ring that ran out is not answered "rejected": nobody refused it.
  auto effects = hang_up(service.engine, !call->outgoing);
  if (!effects) {
    co_await publish_error(service, effects.error());
    co_return;
  }
  co_await apply_call_effects(service, std::move(*effects));
}

// The engine only decides on the effects; apply_call_effects carries them out and publishes. An
// answer that changes nothing, as on an outgoing call, still ends in an activity event and a state
// event.
asio::awaitable<void> sv_answer(TelephonyService& service) {
  auto effects = answer_call(service.engine);
  if (!effects) {
    co_await publish_error(service, effects.error());
    co_return;
  }
  co_await apply_call_effects(service, std::move(*effects));
}

asio::awaitable<void> sv_hangup(TelephonyService& service, command::Hangup hangup) {
  // A dial in progress is cancelled first, and the command ends there without asking the engine.
  // The destination is copied out because the reset destroys the record that holds it.
  if (service.pending_dial) {
    const Hash16 destination = service.pending_dial->destination;
    service.pending_dial.reset();
    {
      TelephonyEvent published = event::DialFailed{"cancelled", destination};
      co_await publish(service, std::move(published));
    }
    co_return;
  }
  // A hang-up can cross the end of the call. With ended_is_done set that counts as success and is
  // only logged; otherwise hang_up below reports the missing call as an error.
  if (!service.engine.call && hangup.ended_is_done) {
    BASE_LOG(debug, kServiceTarget, "hang-up after the end of the call", {"error", "no active call"});
    co_return;
  }
  auto effects = hang_up(service.engine, hangup.silent);
  if (!effects) {
    co_await publish_error(service, effects.error());
    co_return;
  }
  co_await apply_call_effects(service, std::move(*effects));
}

asio::awaitable<void> sv_switch_profile(TelephonyService& service, uint32_t profile) {
  std::optional<ActiveCall>& call = service.engine.call;
  if (!call) {
    co_await publish_error(service, TelephonyError::of(SvErrorKind::NoActiveCall));
    co_return;
  }
  if (call->status != static_cast<int32_t>(CallStatus::Established)) {
    co_await publish_error(service, TelephonyError::of(SvErrorKind::CallNotEstablished));
    co_return;
  }
  Effects effects;
  // The same profile leaves effects empty: the peer gets no signal, but the activity and the state
  // are still published. Going from 0x40 to 0x50 changes the call first, then queues the signal to
  // the peer and the ProfileChanged effect, in that order.
  if (call->profile != profile) {
    call->profile = profile;
    effects.push_back(CallEffect::send_signal(call->link_id, LxstSignal{LxstSignal::Kind::PreferredProfile, profile}));
    CallEffect changed = CallEffect::on_link(CallEffect::Kind::ProfileChanged, call->link_id);
    changed.profile = profile;
    effects.push_back(changed);
  }
  co_await apply_call_effects(service, std::move(effects));
}

// The deadline is worked out after the flag changes, and its events go out first, so the snapshot
// at the end shows the engine with both applied.
asio::awaitable<void> sv_set_busy(TelephonyService& service, bool busy) {
  service.engine.busy = busy;
  std::vector<TelephonyEvent> events = service.update_deadline();
  events.emplace_back(event::CallStateChanged{call_snapshot(service.engine)});
  co_await publish_all(service, std::move(events));
}

// The send does not wait and a refusal is ignored, so a full transport inbox cannot hold up the
// stop.
void sv_deregister(const TelephonyService& service, const Hash16& hash) {
  (void)service.core.transport.try_send(rns::transport::cmd::DeregisterDestination{hash});
}

}  // namespace

// A returned work must go to finish_service_tick: the engine has already moved on, and the record
// of its steps exists nowhere else.
std::optional<ServiceTickWork> begin_service_tick(TelephonyService& service) {
  // A quiet tick should cost little more than its receives: the large records (an error, a
  // failure) are made only when there is one, and the work only when there is some.
  const base::MonoInstant now = service.now();
  std::unique_ptr<TelephonyError> announce_error;
  // The callee tests this too; asking first spares a quiet tick the optional error it returns.
  if (service.next_announce && now >= *service.next_announce) {
    if (auto error = sv_announce_when_due(service, now)) announce_error = std::make_unique<TelephonyError>(std::move(*error));
  }
  std::vector<TickStep> steps;
  sv_drain_and_pump(service, steps);
  // This flag only helps decide whether there is work. finish_service_tick looks at the deadline
  // itself again, because the steps may have led to a new one.
  const bool deadline_due = service.deadline && now >= service.deadline->at;
  const bool input = service.attachments.input.has_value();
  if (!announce_error && steps.empty() && !deadline_due && !input) return std::nullopt;
  ServiceTickWork work;
  if (announce_error) work.announce_error = std::move(*announce_error);
  work.steps = std::move(steps);
  work.deadline_due = deadline_due;
  work.input = input;
  return work;
}

// Stops at the first failed publish and leaves the rest of the work undone; the service loop then
// ends on events_closed.
asio::awaitable<void> finish_service_tick(TelephonyService& service, ServiceTickWork work) {
  if (work.announce_error && !co_await publish_error(service, std::move(*work.announce_error))) co_return;
  // One snapshot covers the whole tick: three steps publish three activities, but a single
  // CallStateChanged follows them here.
  bool changed = false;
  for (TickStep& step : work.steps) {
    if (auto* activity = std::get_if<CallActivity>(&step)) {
      changed = true;
      if (!co_await sv_publish_activity(service, std::move(*activity))) co_return;
      continue;
    }
    // What the engine decided before the failure still happened: the voice service must hear it.
    StepFailure& failure = std::get<StepFailure>(step);
    // A failure without effects calls for no snapshot; its error is all that is published.
    changed = changed || !failure.effects.empty();
    std::vector<TelephonyEvent> events = effects_to_events(failure.effects);
    events.insert(events.begin(), TelephonyEvent(ServiceError{failure.error.message()}));
    if (!co_await publish_all(service, std::move(events))) co_return;
  }
  if (changed) {
    std::vector<TelephonyEvent> events = service.update_deadline();
    events.emplace_back(event::CallStateChanged{call_snapshot(service.engine)});
    if (!co_await publish_all(service, std::move(events))) co_return;
  }
  // The clock is read again because publishing may have waited for room, so a deadline that was
  // not yet due when the tick began can be served here.
  if (service.deadline && service.now() >= service.deadline->at) {
    co_await sv_deadline_check(service);
    // sv_deadline_check returns nothing, so a failed send inside it shows only in the flag.
    if (service.events_closed) co_return;
  }
  if (service.attachments.input) co_await take_audio_input(service);
}

asio::awaitable<void> run_service_tick(TelephonyService& service) {
  if (auto work = begin_service_tick(service)) co_await finish_service_tick(service, std::move(*work));
}

asio::awaitable<void> handle_service_command(TelephonyService& service, TelephonyCommand command) {
  // The numbers are positions in the TelephonyCommand variant and must move with it. Where a case
  // uses std::get, a mismatch throws; cases 0, 2, 7 and 9 read no value and would quietly run the
  // wrong handler. Handlers return no result either: a failed publish shows in events_closed,
  // which the loop tests.
  switch (command.index()) {
    case 0:
      co_await sv_announce_now(service);
      break;
    case 1:
      co_await start_dial(service, std::move(std::get<command::Call>(command)));
      break;
    case 2:
      co_await sv_answer(service);
      break;
    case 3:
      co_await sv_hangup(service, std::get<command::Hangup>(command));
      break;
    case 4:
      co_await send_raw_audio(service, std::move(std::get<command::SendRaw>(command)));
      break;
    case 5:
      co_await send_opus_audio(service, std::move(std::get<command::SendAudio>(command)));
      break;
    case 6:
      co_await attach_audio_input(service, std::move(std::get<command::AttachAudioInput>(command)));
      break;
    case 7:
      co_await detach_audio_input(service);
      break;
    case 8:
      co_await attach_audio_output(service, std::move(std::get<command::AttachAudioOutput>(command)));
      break;
    case 9:
      co_await detach_audio_output(service);
      break;
    case 10:
      co_await sv_switch_profile(service, std::get<command::SwitchProfile>(command).profile);
      break;
    case 11:
      co_await sv_set_busy(service, std::get<command::SetBusy>(command).busy);
      break;
    case 12: {
      auto& policy = std::get<command::SetCallerPolicy>(command);
      // No event reports the new policy, unlike the busy flag, which is followed by a snapshot.
      set_caller_policy(service.engine, std::move(policy.blocked), std::move(policy.policy));
      break;
    }
    default:
      break;  // Stop: the loop runs the stop sequence
  }
}

asio::awaitable<void> run_stop_sequence(TelephonyService& service) {
  // The dial is dropped without the DialFailed event that a hang-up would publish.
  service.pending_dial.reset();
  Effects effects;
  if (service.engine.call) {
    // Not silent, so a ringing caller is told "rejected" before the close. If the hang-up fails,
    // its error is dropped and the stop goes on.
    if (auto ended = hang_up(service.engine, false)) effects = std::move(*ended);
  }
  // These links have no call yet, so the hang-up does not cover them; each gets its own CloseLink
  // effect.
  for (const Hash16& link_id : service.engine.pending_links) {
    effects.push_back(CallEffect::on_link(CallEffect::Kind::CloseLink, link_id));
    service.engine.call_links.erase(link_id);
  }
  service.engine.pending_links.clear();
  service.engine.call_links.clear();
  // The engine's link sets are already empty when the effects run, which is why each close carries
  // its own link id.
  if (!effects.empty()) co_await apply_call_effects(service, std::move(effects));
  std::vector<TelephonyEvent> detached = reconcile_media(service.engine.call, service.core.media, service.attachments);
  co_await publish_all(service, std::move(detached));
  service.deadline.reset();
  // Links go first and the service's own destination last. These sends do not pass through
  // publish, so they are tried even when the event receiver is gone.
  for (const auto& [link_id, _] : service.pending_outgoing) sv_deregister(service, link_id);
  for (const auto& [link_id, _] : service.core.established_outgoing) sv_deregister(service, link_id);
  sv_deregister(service, service.core.destination_hash);
  {
    TelephonyEvent published = event::ServiceStopped{};
    co_await publish(service, std::move(published));
  }
}

namespace {

// With no link, no call and no dial there is nothing to poll: the service sleeps until a link
// request, a command, a dial result or the next announce instead of ticking 50 times a second.
bool sv_idle(const TelephonyService& s) {
  // The deadline and the microphone are served by ticks, so either one rules out sleep. Outgoing
  // links are tested apart from links.links because they are kept in maps of their own.
  return s.links.links.empty() && s.pending_outgoing.empty() && s.core.established_outgoing.empty() &&
         !s.engine.call && !s.deadline && !s.attachments.input && !s.attachments.output && !s.pending_dial;
}

// The destination's next event, for select; an empty optional once its channel is closed.
struct SvDestinationSource {
  using Output = std::optional<rns::transport::DestinationEvent>;
  base::Receiver<rns::transport::DestinationEvent>* rx;
  // Two levels of optional keep three answers apart: an empty outer one means nothing has come
  // yet, an outer one holding an empty inner one means the channel is closed, and otherwise the
  // inner one holds an event.
  std::optional<Output> try_take() {
    auto event = rx->try_recv();
    if (event) return Output(std::move(*event));
    if (event.error().is_closed()) return Output();
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return rx->ready(); }
};

// What woke an idle service (commands, dial results, the destination, then the announce time
// when one is planned); false when the service must stop.
template <typename Woken>
asio::awaitable<bool> sv_on_woken(TelephonyService& s, Woken& woken, bool& destination_open) {
  // The indexes follow the order of the sources given to select in sv_idle_wait, so the two must
  // change together. Being a template, this takes both the three-source and the four-source
  // result.
  if (woken.index() == 0) {
    auto& command = std::get<0>(woken);
    if (!command || std::holds_alternative<command::Stop>(*command)) co_return false;
    co_await handle_service_command(s, std::move(*command));
    co_return true;
  }
  if (woken.index() == 1) {
    auto& result = std::get<1>(woken);
    if (!result) co_return false;
    co_await handle_dial_result(s, std::move(*result));
    co_return true;
  }
  if (woken.index() == 2) {
    auto& event = std::get<2>(woken);
    if (!event)
      destination_open = false;  // nothing arrives there any more: plain ticks from now on
    else
      rns::link_service::handle_link_event(s.links, std::move(*event));
  }
  // Reached for a destination event and for the announce time alike: the tick pumps what the event
  // left behind, or sends the announce that fell due.
  co_await run_service_tick(s);
  co_return true;
}

asio::awaitable<bool> sv_idle_wait(TelephonyService& s, bool& destination_open) {
  SvDestinationSource destination{&s.links.inbound_rx};
  // The set of sources is fixed at compile time, so the timer needs a branch of its own; with no
  // announce planned there is no instant to wait for.
  if (s.next_announce) {
    auto woken = co_await base::select(base::recv_from(s.commands), base::recv_from(s.dial_rx), destination,
                                       base::at_deadline(s.timers, *s.next_announce));
    co_return co_await sv_on_woken(s, woken, destination_open);
  }
  auto woken = co_await base::select(base::recv_from(s.commands), base::recv_from(s.dial_rx), destination);
  co_return co_await sv_on_woken(s, woken, destination_open);
}

}  // namespace

asio::awaitable<void> run_telephony_service(std::unique_ptr<TelephonyService> service) {
  // The coroutine's frame owns the service through its parameter, so this reference holds until
  // the stop sequence has ended.
  TelephonyService& s = *service;
  std::optional<base::Interval> ticks(std::in_place, s.timers, s.config.tick);
  bool destination_open = true;
  co_await run_service_tick(s);  // the first tick is due at once
  while (!s.events_closed) {
    // Once the destination's channel has closed, the idle wait is not used again: a closed source
    // would be ready at once each time, and the loop would spin.
    if (destination_open && sv_idle(s)) {
      if (!co_await sv_idle_wait(s, destination_open)) break;
      ticks.emplace(s.timers, s.config.tick);  // a fresh schedule: the idle time is not caught up
      continue;
    }
    // A closed command or dial channel yields an empty value, which ends the loop just as Stop
    // does.
    auto next = co_await base::select(base::recv_from(s.commands), base::recv_from(s.dial_rx), base::tick_of(*ticks));
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command || std::holds_alternative<command::Stop>(*command)) break;
      co_await handle_service_command(s, std::move(*command));
    } else if (next.index() == 1) {
      auto& result = std::get<1>(next);
      if (!result) break;
      co_await handle_dial_result(s, std::move(*result));
    } else if (auto work = begin_service_tick(s)) {
      // A quiet tick ends here, without a coroutine of its own.
      co_await finish_service_tick(s, std::move(*work));
    }
  }
  co_await run_stop_sequence(s);
}

std::expected<PreparedTelephony, TelephonyError> prepare_telephony_service(TelephonyStart start) {
  // Worked out before the identity is moved into the parts below.
  const Hash16 destination_hash = telephony_destination_hash(start.identity.hash());
  auto [destination_tx, destination_rx] = base::channel<rns::transport::DestinationEvent>(kTelephonyDestinationCapacity);
  // The registration is queued before the service exists; destination events that come before it
  // runs wait in the channel. If the inbox refuses, the function returns with no service built.
  auto registered = start.transport.try_send(
      rns::transport::cmd::RegisterDestination{"lxst.telephony", destination_hash, std::move(destination_tx)});
  if (!registered) return std::unexpected(transport_queue_error(registered.error().error));
  auto [commands_tx, commands_rx] = base::channel<TelephonyCommand>(kCommandCapacity);
  auto [events_tx, events_rx] = base::channel<TelephonyEvent>(kEventCapacity);
  TelephonyServiceParts parts{std::move(start.transport), std::move(start.identity), std::move(destination_rx),
                              std::move(commands_rx), std::move(events_tx), std::move(start.clock), start.timers,
                              start.executor, start.config};
  return PreparedTelephony{std::make_unique<TelephonyService>(std::move(parts)),
                           TelephonyServiceHandle{std::move(commands_tx), std::move(events_rx), destination_hash, {}}};
}

std::expected<TelephonyServiceHandle, TelephonyError> start_telephony_service(TelephonyStart start) {
  // Copied first, because start is moved from below and the spawn still needs the executor.
  const asio::any_io_executor executor = start.executor;
  auto prepared = prepare_telephony_service(std::move(start));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // From here the coroutine owns the service and prepared->service is empty; the handle reaches it
  // through its channels and the task.
  prepared->handle.task = base::spawn(executor, run_telephony_service(std::move(prepared->service)), "telephony service");
  return std::move(prepared->handle);
}

}  // namespace lxst::telephony
