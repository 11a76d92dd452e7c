/*
 * Exercises the call engine's rules as plain function calls, with no transport, running clock or
 * audio device behind them. A rule changes the engine and returns the effects to carry out, or for
 * some rules an error, so two table-driven tests arrange an engine, apply one rule and compare the
 * effect list or the error text. Small builders make the expected effects and bring an engine to a
 * ringing, answered or outgoing call. The last two tests keep one engine through several steps,
 * because the deadline and the media attachments depend on earlier calls as well as on the present
 * one.
 */
#include "lxst-telephony/engine/call_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lxst-core/profile.hpp"
#include "lxst-telephony/engine/deadline.hpp"

namespace lxst::telephony {
namespace {

using Kind = CallEffect::Kind;

// kLink carries the call under test and kOtherLink stands for a competing or unrelated link; the
// two must differ, or the busy and wrong-link cases would act on the call itself.
const Hash16 kLink = {1};
const Hash16 kOtherLink = {2};
const Hash16 kCaller = {0xC1};
const Hash16 kBlocked = {0xB1};

LxstSignal status(CallStatus s) { return LxstSignal::status(s); }
CallEffect signal(const Hash16& link, LxstSignal s) { return CallEffect::send_signal(link, s); }
CallEffect notice(Kind kind, const Hash16& link = kLink) { return CallEffect::on_link(kind, link); }
// Starts from a notice on kLink and fills in the profile, so the fields a case does not name keep
// what on_link gives them and still take part in the comparison.
CallEffect with_profile(Kind kind, uint32_t profile) {
  CallEffect e = notice(kind);
  e.profile = profile;
  return e;
}
// The reason tells how the call ended: the cases expect 0 after a busy status, 1 after a rejected
// one and kEndedLocally after a hang-up or a closed link.
CallEffect ended(uint32_t reason, const Hash16& link = kLink) {
  CallEffect e = notice(Kind::CallEnded, link);
  e.reason = reason;
  return e;
}
CallEffect incoming(const Hash16& caller) {
  CallEffect e = notice(Kind::IncomingCall);
  e.identity_hash = caller;
  return e;
}
// The effect by which the engine hands a signal on without acting on it, as it does for statuses
// that arrive from a caller not yet answered.
CallEffect received(LxstSignal s) {
  CallEffect e = notice(Kind::SignalReceived);
  e.signal = s;
  return e;
}

// An incoming call on kLink, ringing.
void ringing_call(CallEngine& engine) {
  // The link has to be established first: identifying on a link the engine has not seen is refused
  // with "unknown LXST link".
  on_link_established(engine, kLink);
  // A failed ASSERT returns from this helper and not from the test that called it; the test is
  // marked failed but goes on with its next line.
  ASSERT_TRUE(on_caller_identified(engine, kLink, kCaller));
}
// Answers without a profile having been chosen, so the call runs with 0x40, QualityMedium. The
// media test relies on that value.
void established_incoming(CallEngine& engine) {
  ringing_call(engine);
  ASSERT_TRUE(answer_call(engine));
}
// The returned effects are dropped because the cases look at the rule applied afterwards. The call
// waits on kLink with kCaller as the remote side.
void outgoing_call(CallEngine& engine, uint32_t profile) { start_outgoing_call(engine, kLink, kCaller, profile); }
void established_outgoing(CallEngine& engine) {
  outgoing_call(engine, 0x50);
  on_link_established(engine, kLink);
  // The three statuses travel in one packet and are handled in list order, which takes the call
  // from dialling to established in a single step.
  const LxstSignal signals[] = {status(CallStatus::Ringing), status(CallStatus::Connecting), status(CallStatus::Established)};
  ASSERT_TRUE(on_signals_received(engine, kLink, signals));
}

// Delivers the whole list as one packet on kLink. Cases with several signals depend on this, such
// as busy followed by ringing, where the first signal ends the call and the second must have no
// effect.
std::expected<Effects, TelephonyError> signals(CallEngine& engine, std::vector<LxstSignal> list) {
  return on_signals_received(engine, kLink, list);
}

// One row of the rule table: arrange builds the state, act applies the single rule under test,
// effects is the exact list expected back, and check looks at the engine afterwards.
struct EngineCase {
  std::string name;
  std::function<void(CallEngine&)> arrange;
  std::function<std::expected<Effects, TelephonyError>(CallEngine&)> act;
  Effects effects;
  // Does nothing by default, so a row can leave it out when the effects alone prove the rule. An
  // empty std::function would throw when the loop calls it.
  std::function<void(const CallEngine&)> check = [](const CallEngine&) {};
};

TEST(CallEngineTest, RulesGiveTheirEffectsInOrder) {
  const std::vector<EngineCase> cases = {
      {"a second caller while one rings hears busy and is closed", ringing_call,
       [](CallEngine& e) { return on_link_established(e, kOtherLink); },
       {signal(kOtherLink, status(CallStatus::Busy)), notice(Kind::CloseLink, kOtherLink)},
       [](const CallEngine& e) { EXPECT_FALSE(e.call_links.contains(kOtherLink)); }},
      {"a second caller during an established call hears busy", established_incoming,
       [](CallEngine& e) { return on_link_established(e, kOtherLink); },
       {signal(kOtherLink, status(CallStatus::Busy)), notice(Kind::CloseLink, kOtherLink)}},
      {"a caller pending before the call started hears busy when it identifies",
       [](CallEngine& e) {
         // The order matters: kOtherLink is established while no call exists, so it stays pending.
         // Were the call to ring first, the link would hear busy at once and never reach the
         // identify rule.
         on_link_established(e, kOtherLink);
         ringing_call(e);
       },
       [](CallEngine& e) { return on_caller_identified(e, kOtherLink, Hash16{0xC2}); },
       {signal(kOtherLink, status(CallStatus::Busy)), notice(Kind::CloseLink, kOtherLink)},
       [](const CallEngine& e) {
         EXPECT_FALSE(e.pending_links.contains(kOtherLink));
         // Turning away the late caller must not disturb the call that is already ringing.
         EXPECT_EQ(e.call->link_id, kLink);
       }},
      {"the caller identifying again on its own call's link changes nothing", ringing_call,
       [](CallEngine& e) { return on_caller_identified(e, kLink, Hash16{0xC2}); }, {},
       [](const CallEngine& e) {
         EXPECT_TRUE(e.call_links.contains(kLink));
         // The act identifies as 0xC2, yet the identity recorded first has to stay; a repeated
         // identification cannot replace the caller of a running call.
         EXPECT_EQ(e.call->remote_identity_hash, kCaller);
       }},
      {"a blocked identity hears busy, never rejected",
       [](CallEngine& e) {
         // The policy alone would admit this caller, so the busy answer shows that the blocked set
         // wins over allow_all.
         set_caller_policy(e, {kBlocked}, CallerPolicy::allow_all());
         on_link_established(e, kLink);
       },
       [](CallEngine& e) { return on_caller_identified(e, kLink, kBlocked); },
       {signal(kLink, status(CallStatus::Busy)), notice(Kind::CloseLink)},
       [](const CallEngine& e) { EXPECT_FALSE(e.call); }},
      {"any caller under AllowNone hears busy",
       [](CallEngine& e) {
         // The blocked set is empty here, which leaves the policy as the sole ground for the busy
         // answer.
         set_caller_policy(e, {}, CallerPolicy::allow_none());
         on_link_established(e, kLink);
       },
       [](CallEngine& e) { return on_caller_identified(e, kLink, kCaller); },
       {signal(kLink, status(CallStatus::Busy)), notice(Kind::CloseLink)}},
      {"a caller on the allow list rings",
       [](CallEngine& e) {
         // Again nothing is blocked. Once the listed caller identifies, its link must also leave
         // pending_links, which the check confirms.
         set_caller_policy(e, {}, CallerPolicy::allow_list({kCaller}));
         on_link_established(e, kLink);
       },
       [](CallEngine& e) { return on_caller_identified(e, kLink, kCaller); },
       {notice(Kind::ProgressNotice5), signal(kLink, status(CallStatus::Ringing)), incoming(kCaller)},
       [](const CallEngine& e) { EXPECT_TRUE(e.pending_links.empty()); }},
      {"the busy flag answers a new link busy", [](CallEngine& e) { e.busy = true; },
       [](CallEngine& e) { return on_link_established(e, kLink); },
       {signal(kLink, status(CallStatus::Busy)), notice(Kind::CloseLink)}},
      {"ringing without a chosen profile selects QualityMedium",
       [](CallEngine& e) { outgoing_call(e, kNoProfileChosen); },
       [](CallEngine& e) { return signals(e, {status(CallStatus::Ringing)}); },
       {with_profile(Kind::ProfileSelected, 0x40), notice(Kind::ProgressNotice4),
        signal(kLink, LxstSignal::preferred_profile(LxstProfile::QualityMedium)), notice(Kind::ProgressNotice9)}},
      {"ringing with the command's profile sends that profile", [](CallEngine& e) { outgoing_call(e, 0x50); },
       [](CallEngine& e) { return signals(e, {status(CallStatus::Ringing)}); },
       {with_profile(Kind::ProfileSelected, 0x50), notice(Kind::ProgressNotice4),
        signal(kLink, LxstSignal::preferred_profile(LxstProfile::QualityHigh)), notice(Kind::ProgressNotice9)}},
      {"available asks to identify", [](CallEngine& e) { outgoing_call(e, 0x50); },
       [](CallEngine& e) { return signals(e, {status(CallStatus::Available)}); }, {notice(Kind::IdentifyOnLink)}},
      {"an equal preferred profile does nothing", [](CallEngine& e) { outgoing_call(e, 0x50); },
       [](CallEngine& e) { return signals(e, {LxstSignal::preferred_profile(LxstProfile::QualityHigh)}); }, {}},
      {"another profile before establishment is selected", [](CallEngine& e) { outgoing_call(e, 0x50); },
       [](CallEngine& e) { return signals(e, {LxstSignal::preferred_profile(LxstProfile::LatencyLow)}); },
       {with_profile(Kind::ProfileSelected, 0x80)}},
      {"another profile during the call is a change", established_outgoing,
       [](CallEngine& e) { return signals(e, {LxstSignal::preferred_profile(LxstProfile::LatencyLow)}); },
       {with_profile(Kind::ProfileChanged, 0x80)}, [](const CallEngine& e) { EXPECT_EQ(e.call->profile, 0x80u); }},
      {"busy then ringing in one packet ends the call and ignores the rest",
       [](CallEngine& e) { outgoing_call(e, 0x50); },
       [](CallEngine& e) { return signals(e, {status(CallStatus::Busy), status(CallStatus::Ringing)}); },
       {notice(Kind::CallEnding), notice(Kind::CloseLink), ended(0)},
       [](const CallEngine& e) {
         EXPECT_FALSE(e.call);
         // The link has to be forgotten together with the call, otherwise later packets on it
         // would still be taken as belonging to a known link.
         EXPECT_FALSE(e.call_links.contains(kLink));
       }},
      {"rejected ends the call with reason 1", [](CallEngine& e) { outgoing_call(e, 0x50); },
       [](CallEngine& e) { return signals(e, {status(CallStatus::Rejected)}); },
       {notice(Kind::CallEnding), notice(Kind::CloseLink), ended(1)}},
      {"statuses from an unanswered caller are only passed on", ringing_call,
       [](CallEngine& e) { return signals(e, {status(CallStatus::Busy), LxstSignal::other(9)}); },
       {received(status(CallStatus::Busy)), received(LxstSignal::other(9))},
       [](const CallEngine& e) { EXPECT_TRUE(e.call); }},
      {"answer on an outgoing call does nothing", [](CallEngine& e) { outgoing_call(e, 0x50); }, answer_call, {}},
      {"answer on an answered call does nothing", established_incoming, answer_call, {}},
      {"answer sends connecting and established", ringing_call, answer_call,
       {with_profile(Kind::ProfileSelected, 0x40), signal(kLink, status(CallStatus::Connecting)),
        notice(Kind::ProgressNotice6), signal(kLink, status(CallStatus::Established)), notice(Kind::ProgressNotice7)}},
      {"hang-up of a ringing call rejects it first", ringing_call, [](CallEngine& e) { return hang_up(e, false); },
       {signal(kLink, status(CallStatus::Rejected)), notice(Kind::CloseLink), notice(Kind::CallEnding),
        ended(kEndedLocally)}},
      {"a silent hang-up of a ringing call only closes", ringing_call, [](CallEngine& e) { return hang_up(e, true); },
       {notice(Kind::CloseLink), notice(Kind::CallEnding), ended(kEndedLocally)},
       [](const CallEngine& e) { EXPECT_TRUE(e.call_links.empty()); }},
      {"a closed call link ends the call without closing it again", established_incoming,
       [](CallEngine& e) { return on_link_closed(e, kLink); }, {notice(Kind::CallEnding), ended(kEndedLocally)}},
      {"another link closing leaves the call alone", established_incoming,
       [](CallEngine& e) { return on_link_closed(e, kOtherLink); }, {}},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh call and engine, so no link, policy or busy flag carries over from the
    // row before.
    std::optional<ActiveCall> call;
    CallEngine engine(call);
    c.arrange(engine);
    auto effects = c.act(engine);
    // Must be an ASSERT, since reading *effects is undefined when the rule returned an error. A
    // failure here ends the whole test, and the rows after it do not run.
    ASSERT_TRUE(effects) << effects.error().message();
    // Compares the complete list, so a missing, additional or reordered effect fails the row. As
    // an EXPECT it still lets the row's own check run.
    EXPECT_EQ(*effects, c.effects);
    c.check(engine);
  }
}

// Covers the error side of the rules: each row applies one to an engine that lacks the call or
// link it needs.
TEST(CallEngineTest, RulesRefuseWhatHasNoCallOrLink) {
  struct Case {
    std::string name;
    std::function<void(CallEngine&)> arrange;
    std::function<std::expected<Effects, TelephonyError>(CallEngine&)> act;
    // The exact message text, so rewording an error in the engine has to be matched here.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signals without a call", [](CallEngine&) {}, [](CallEngine& e) { return signals(e, {status(CallStatus::Ringing)}); },
       "no active call"},
      {"signals on another link", ringing_call,
       [](CallEngine& e) { return on_signals_received(e, kOtherLink, std::vector{status(CallStatus::Ringing)}); },
       "active call is on a different link"},
      {"an unknown link identifies", [](CallEngine&) {}, [](CallEngine& e) { return on_caller_identified(e, kLink, kCaller); },
       "unknown LXST link"},
      {"answer without a call", [](CallEngine&) {}, answer_call, "no active call"},
      {"hang-up without a call", [](CallEngine&) {}, [](CallEngine& e) { return hang_up(e, false); }, "no active call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ActiveCall> call;
    CallEngine engine(call);
    c.arrange(engine);
    auto effects = c.act(engine);
    // Guards the next line, as error() may be read only when the rule did not succeed.
    ASSERT_FALSE(effects);
    EXPECT_EQ(effects.error().message(), c.error);
  }
}

// Passes time in as an argument, so a minute of ringing needs no waiting. The deadline variable is
// kept across all updates, as its earlier value decides whether it is kept or armed again.
TEST(CallEngineTest, StatusChangesKeepTheDeadlineAndANewCallRearmsIt) {
  std::optional<ActiveCall> call;
  CallEngine engine(call);
  TelephonyMedia codecs;
  MediaAttachments attachments;
  std::optional<CallDeadline> deadline;
  // The defaults apply: 60 seconds of ringing for an incoming call and 70 seconds of dialling for
  // an outgoing one.
  const CallTimeouts timeouts;
  const base::MonoInstant start{};
  outgoing_call(engine, 0x50);
  update_call_deadline(engine, deadline, codecs, attachments, timeouts, start);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->at, start + std::chrono::seconds(70));
  ASSERT_TRUE(signals(engine, {status(CallStatus::Ringing)}));
  // The link and direction are unchanged, so the deadline stays at 70 seconds. Arming it again
  // would give 30 + 70 = 100.
  update_call_deadline(engine, deadline, codecs, attachments, timeouts, start + std::chrono::seconds(30));
  EXPECT_EQ(deadline->at, start + std::chrono::seconds(70)) << "a status change keeps the deadline";
  ASSERT_TRUE(signals(engine, {status(CallStatus::Connecting), status(CallStatus::Established)}));
  update_call_deadline(engine, deadline, codecs, attachments, timeouts, start + std::chrono::seconds(31));
  EXPECT_FALSE(deadline) << "an established call has no deadline";
  // The first call has to end before the next one rings, because a new link during a call is
  // answered busy.
  ASSERT_TRUE(hang_up(engine, false));
  ringing_call(engine);
  update_call_deadline(engine, deadline, codecs, attachments, timeouts, start + std::chrono::seconds(40));
  ASSERT_TRUE(deadline);
  // 40 + 60 = 100: the ring time counts from the update that first sees the new call, not from the
  // old call's start. The new call uses the same link, but the deadline had already been cleared.
  EXPECT_EQ(deadline->at, start + std::chrono::seconds(100)) << "a new call arms its own ring time";
  EXPECT_FALSE(deadline->outgoing);
}

// Follows two attachments through a profile mismatch and then through the end of the call,
// checking which one goes and the reason given each time.
TEST(CallEngineTest, MediaFollowsTheCallOnItsLinkAndProfile) {
  std::optional<ActiveCall> call;
  CallEngine engine(call);
  established_incoming(engine);  // QualityMedium on kLink
  TelephonyMedia codecs;
  // The test keeps the far end of each channel; input_tx is how it later sees that the attached
  // receiver has gone.
  auto [input_tx, input_rx] = base::channel<AudioFrame>(8);
  auto [output_tx, output_rx] = base::channel<AudioFrame>(8);
  // Both are on the call's link, but the input was made for profile 0x50 while the call uses 0x40.
  // Only the output, made for 0x40, may stay.
  MediaAttachments attachments{AudioInputAttachment{std::move(input_rx), kLink, 0x50},
                               AudioOutputAttachment{std::move(output_tx), kLink, 0x40}};
  auto events = reconcile_media(engine.call, codecs, attachments);
  ASSERT_EQ(events.size(), 1u);
  const auto& input = std::get<event::AudioInputDetached>(events[0]);
  EXPECT_EQ(input.reason, DetachReason::ProfileChanged);
  EXPECT_TRUE(input_tx.is_closed()) << "a detached input lets its microphone know";
  EXPECT_TRUE(attachments.output) << "the output matches the call and stays";
  ASSERT_TRUE(hang_up(engine, false));
  events = reconcile_media(engine.call, codecs, attachments);
  // One event and not two: the input was already dropped in the first pass, and an absent
  // attachment raises nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::AudioOutputDetached>(events[0]).reason, DetachReason::CallEnded);
}

}  // namespace
}  // namespace lxst::telephony
