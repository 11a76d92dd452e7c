/*
 * Decides what happens to a call when links open or close, callers identify, signals arrive or the
 * local user acts. Each rule updates the shared CallEngine at once and returns effects in the
 * order they are to be carried out. An incoming link is told Available, its caller identifies and
 * hears Ringing, and answer_call then sends Connecting and Established. For an outgoing call
 * apply_status plays the other side, reacting to those same statuses from the callee. There is
 * room for one call, so further callers are told Busy and their links closed.
 */
#include "lxst-telephony/engine/call_engine.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "lxst-core/profile.hpp"

namespace lxst::telephony {

namespace {

using Kind = CallEffect::Kind;
using CeErrorKind = TelephonyError::Kind;

constexpr std::string_view kEngineTarget = "lxst_telephony::engine";

// The call stores its status as a signed integer, which leaves room for the -1 a snapshot uses for
// no call.
int32_t status_code(CallStatus status) { return static_cast<int32_t>(status); }

CallEffect with_profile(Kind kind, const Hash16& link_id, uint32_t profile) {
  CallEffect effect = CallEffect::on_link(kind, link_id);
  effect.profile = profile;
  return effect;
}

CallEffect signal_received(const Hash16& link_id, LxstSignal signal) {
  CallEffect effect = CallEffect::on_link(Kind::SignalReceived, link_id);
  effect.signal = signal;
  return effect;
}

CallEffect call_ended(const Hash16& link_id, uint32_t reason) {
  CallEffect effect = CallEffect::on_link(Kind::CallEnded, link_id);
  effect.reason = reason;
  return effect;
}

// Leaves engine.call alone; rules that end a call must reset it as well.
void forget_link(CallEngine& engine, const Hash16& link_id) {
  engine.pending_links.erase(link_id);
  engine.call_links.erase(link_id);
}

bool caller_refused(const CallEngine& engine, const Hash16& identity_hash) {
  // The blocked list comes first, so a blocked identity is refused even under AllowAll or when it
  // is also on the allowed list.
  if (std::ranges::find(engine.blocked_identities, identity_hash) != engine.blocked_identities.end()) return true;
  switch (engine.policy.kind) {
    case CallerPolicy::Kind::AllowAll:
      return false;
    case CallerPolicy::Kind::AllowNone:
      return true;
    case CallerPolicy::Kind::AllowList:
      return std::ranges::find(engine.policy.allowed, identity_hash) == engine.policy.allowed.end();
  }
  // A kind outside the three cases refuses the caller.
  return true;
}

// The signal has to precede the close, because it travels on the link being closed.
Effects busy_and_close(const Hash16& link_id) {
  return {CallEffect::send_signal(link_id, LxstSignal::status(CallStatus::Busy)),
          CallEffect::on_link(Kind::CloseLink, link_id)};
}

// A preferred profile from the peer: taken when it differs from the call's.
void apply_profile(ActiveCall& call, const Hash16& link_id, uint32_t profile, Effects& effects) {
  // A repeated preference yields no effect. A different one is reported as ProfileChanged once the
  // call is established and as ProfileSelected before that.
  if (call.profile == profile) return;
  call.profile = profile;
  const bool established = call.status == status_code(CallStatus::Established);
  effects.push_back(with_profile(established ? Kind::ProfileChanged : Kind::ProfileSelected, link_id, profile));
}

// A status from the callee (outgoing call) or the caller of an answered call. Returns the end
// reason when the status ends the call.
std::optional<uint32_t> apply_status(ActiveCall& call, const Hash16& link_id, LxstSignal signal, Effects& effects) {
  // A value that matches no case changes nothing and yields no effect.
  switch (static_cast<CallStatus>(signal.value)) {
    case CallStatus::Busy:
      return static_cast<uint32_t>(CallStatus::Busy);
    case CallStatus::Rejected:
      return static_cast<uint32_t>(CallStatus::Rejected);
    // Only reported; the call's status stays as it was.
    case CallStatus::Calling:
      effects.push_back(signal_received(link_id, signal));
      break;
    // The callee is ready to learn who calls. Identifying on the link is what leads its engine,
    // through on_caller_identified, to answer with Ringing.
    case CallStatus::Available:
      call.status = status_code(CallStatus::Available);
      effects.push_back(CallEffect::on_link(Kind::IdentifyOnLink, link_id));
      break;
    case CallStatus::Ringing: {
      call.status = status_code(CallStatus::Ringing);
      // The effective profile is written back to the call first, so that the call, the
      // ProfileSelected effect and the preference sent to the callee all carry the same value.
      const LxstProfile profile = call.effective_profile();
      call.profile = static_cast<uint32_t>(profile);
      effects.push_back(with_profile(Kind::ProfileSelected, link_id, call.profile));
      effects.push_back(CallEffect::on_link(Kind::ProgressNotice4, link_id));
      effects.push_back(CallEffect::send_signal(link_id, LxstSignal::preferred_profile(profile)));
      effects.push_back(CallEffect::on_link(Kind::ProgressNotice9, link_id));
      break;
    }
    case CallStatus::Connecting:
      call.status = status_code(CallStatus::Connecting);
      effects.push_back(CallEffect::on_link(Kind::ProgressNotice5, link_id));
      effects.push_back(CallEffect::on_link(Kind::ProgressNotice6, link_id));
      break;
    case CallStatus::Established:
      call.status = status_code(CallStatus::Established);
      effects.push_back(CallEffect::on_link(Kind::ProgressNotice7, link_id));
      break;
  }
  return std::nullopt;
}

}  // namespace

Effects on_link_established(CallEngine& engine, const Hash16& link_id) {
  // Our own call's link must be recognised before the line check below, which would otherwise
  // treat it as a second caller and close it.
  if (engine.call && engine.call->link_id == link_id && engine.call->outgoing) {
    engine.call_links.insert(link_id);
    return {};
  }
  if (engine.busy || engine.call) return busy_and_close(link_id);
  // Waiting links don't take the line, so several callers can be pending at once. The first
  // accepted identity becomes the call, and the others hear busy when they identify.
  engine.pending_links.insert(link_id);
  engine.call_links.insert(link_id);
  return {CallEffect::send_signal(link_id, LxstSignal::status(CallStatus::Available))};
}

std::expected<Effects, TelephonyError> on_caller_identified(CallEngine& engine, const Hash16& link_id,
                                                            const Hash16& identity_hash) {
  // Links turned away as busy were never recorded, so an identity arriving on one of them ends
  // here too.
  if (!engine.pending_links.contains(link_id) && !engine.call_links.contains(link_id)) {
    return std::unexpected(TelephonyError::of(CeErrorKind::UnknownLink));
  }
  // The caller proving itself again on its own call's link: busy and close would close the call's
  // link under a call that goes on, and nobody would hear of its end.
  if (engine.call && engine.call->link_id == link_id) return Effects{};
  // A refused caller hears busy, never rejected: it learns nothing of the policy.
  if (caller_refused(engine, identity_hash) || engine.busy || engine.call) {
    forget_link(engine, link_id);
    return busy_and_close(link_id);
  }
  // The link leaves the pending set but stays in call_links, which is how a repeated proof on it
  // gets past the first check.
  engine.pending_links.erase(link_id);
  // The two flags are outgoing and answered. The profile stays open until the caller prefers one
  // or the call is answered.
  engine.call = ActiveCall{status_code(CallStatus::Ringing), kNoProfileChosen, false, false, link_id, identity_hash};
  CallEffect incoming = CallEffect::on_link(Kind::IncomingCall, link_id);
  incoming.identity_hash = identity_hash;
  return Effects{CallEffect::on_link(Kind::ProgressNotice5, link_id),
                 CallEffect::send_signal(link_id, LxstSignal::status(CallStatus::Ringing)), incoming};
}

std::expected<Effects, TelephonyError> on_signals_received(CallEngine& engine, const Hash16& link_id,
                                                           std::span<const LxstSignal> signals) {
  Effects effects;
  for (size_t i = 0; i < signals.size(); ++i) {
    const LxstSignal signal = signals[i];
    // The call and its link can't change between two signals unless the loop ends, so these errors
    // arise only at the first signal and no collected effects are lost. An empty span returns no
    // effects, even without a call.
    if (!engine.call) return std::unexpected(TelephonyError::of(CeErrorKind::NoActiveCall));
    ActiveCall& call = *engine.call;
    if (call.link_id != link_id) return std::unexpected(TelephonyError::of(CeErrorKind::DifferentLink));
    // Handled before the answered check, so a caller can choose the profile while the call is
    // still ringing.
    if (signal.kind == LxstSignal::Kind::PreferredProfile) {
      apply_profile(call, link_id, signal.value, effects);
      continue;
    }
    // Until the local user answers, statuses from an incoming caller are only reported. The caller
    // therefore can't move the call to Established by itself.
    if (signal.kind == LxstSignal::Kind::Other || (!call.outgoing && !call.answered)) {
      effects.push_back(signal_received(link_id, signal));
      continue;
    }
    const std::optional<uint32_t> ended = apply_status(call, link_id, signal, effects);
    if (!ended) continue;
    effects.push_back(CallEffect::on_link(Kind::CallEnding, link_id));
    effects.push_back(CallEffect::on_link(Kind::CloseLink, link_id));
    effects.push_back(call_ended(link_id, *ended));
    // The effects already hold the link id and reason, so the state can go now, and the line is
    // free when this returns.
    engine.call.reset();
    forget_link(engine, link_id);
    // With four signals and Busy at index 1, the log reports 4 - 1 - 1 = 2 ignored.
    if (i + 1 < signals.size()) {
      BASE_LOG(debug, kEngineTarget, "signals after the end of a call ignored", {"link_id", base::to_hex(link_id)},
               {"ignored", signals.size() - i - 1});
    }
    break;
  }
  return effects;
}

Effects on_link_closed(CallEngine& engine, const Hash16& link_id) {
  forget_link(engine, link_id);
  // Closing a link that carries no call yields no effects. That includes the link of a call
  // already ended by hang_up or by a status, so its end is reported once. No CloseLink is returned
  // either, since the link is gone.
  if (!engine.call || engine.call->link_id != link_id) return {};
  engine.call.reset();
  return {CallEffect::on_link(Kind::CallEnding, link_id), call_ended(link_id, kEndedLocally)};
}

// Replaces whatever call is there without asking, so the line must be checked first, as
// og_open_link does. Putting the id in call_links beforehand lets on_link_established find this
// call when the link comes up.
void start_outgoing_call(CallEngine& engine, const Hash16& link_id, const Hash16& identity_hash, uint32_t profile) {
  engine.call_links.insert(link_id);
  engine.call = ActiveCall{status_code(CallStatus::Calling), profile, true, false, link_id, identity_hash};
}

std::expected<Effects, TelephonyError> answer_call(CallEngine& engine) {
  if (!engine.call) return std::unexpected(TelephonyError::of(CeErrorKind::NoActiveCall));
  ActiveCall& call = *engine.call;
  // Answering twice, or answering an outgoing call, is a success without effects, not an error.
  if (call.outgoing || call.answered || call.status != status_code(CallStatus::Ringing)) return Effects{};
  call.answered = true;
  call.profile = static_cast<uint32_t>(call.effective_profile());
  // The call goes straight to Established here, while the caller still receives Connecting and
  // then Established and passes through both.
  call.status = status_code(CallStatus::Established);
  const Hash16 link_id = call.link_id;
  return Effects{with_profile(Kind::ProfileSelected, link_id, call.profile),
                 CallEffect::send_signal(link_id, LxstSignal::status(CallStatus::Connecting)),
                 CallEffect::on_link(Kind::ProgressNotice6, link_id),
                 CallEffect::send_signal(link_id, LxstSignal::status(CallStatus::Established)),
                 CallEffect::on_link(Kind::ProgressNotice7, link_id)};
}

std::expected<Effects, TelephonyError> hang_up(CallEngine& engine, bool silent) {
  if (!engine.call) return std::unexpected(TelephonyError::of(CeErrorKind::NoActiveCall));
  // A copy, because the call is reset next and its link id and flags are still needed for the
  // effects.
  const ActiveCall call = *engine.call;
  engine.call.reset();
  forget_link(engine, call.link_id);
  Effects effects;
  // Rejected goes only to a caller still ringing, and before CloseLink so that the link can carry
  // it. A call that was answered or placed from here just closes.
  if (!call.outgoing && !call.answered && call.status == status_code(CallStatus::Ringing) && !silent) {
    effects.push_back(CallEffect::send_signal(call.link_id, LxstSignal::status(CallStatus::Rejected)));
  }
  effects.push_back(CallEffect::on_link(Kind::CloseLink, call.link_id));
  effects.push_back(CallEffect::on_link(Kind::CallEnding, call.link_id));
  effects.push_back(call_ended(call.link_id, kEndedLocally));
  return effects;
}

// Takes effect when the next caller identifies; a call already ringing or running isn't checked
// again.
void set_caller_policy(CallEngine& engine, std::vector<Hash16> blocked, CallerPolicy policy) {
  engine.blocked_identities = std::move(blocked);
  engine.policy = std::move(policy);
}

CallSnapshot call_snapshot(const CallEngine& engine) {
  CallSnapshot snapshot;
  // The pending count and busy flag are filled in even without a call; the call fields then keep
  // their defaults, with status -1.
  snapshot.pending_links = engine.pending_links.size();
  snapshot.busy = engine.busy ? 1 : 0;
  if (engine.call) {
    const ActiveCall& call = *engine.call;
    snapshot.status = call.status;
    snapshot.profile = call.profile;
    snapshot.link_id = call.link_id;
    snapshot.remote_identity_hash = call.remote_identity_hash;
    snapshot.outgoing = call.outgoing ? 1 : 0;
    snapshot.answered = call.answered ? 1 : 0;
  }
  return snapshot;
}

}  // namespace lxst::telephony
