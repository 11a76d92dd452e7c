// Calls between two telephony services on nodes A and B of the in-process network, through the
// transport node T: the dial, the handshake and signalling, audio both ways, the hang-up, a busy
// callee, a reject crossing the caller's hang-up, and a lossy, reordering hop between T and B.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-telephony/service/phone_testing.hpp"
#include "tests/harness/network.hpp"

namespace lxst::telephony {
namespace {

using namespace std::chrono_literals;
using rns::harness::TestNetwork;
using testing::Phone;

// The profile both ends use for the call and the microphones; an input with a different profile
// than the call's would be refused.
constexpr uint32_t kHigh = 0x50;
constexpr uint32_t kHighRate = 48000;
constexpr size_t kHighFrame = 2880;  // 60 ms at 48 kHz
constexpr double kToneHz = 440;

// A node pair joined through a transport node, each end with a telephony service on demand.
struct CallNetwork {
  // Declared first and so destroyed last: the phones, declared further down, go before the network
  // and nodes they run on.
  TestNetwork net;
  rns::harness::Node& a = net.add_node("a");
  // A and B have no direct connection, so their traffic has to pass through this node, the one
  // with transport enabled.
  rns::harness::Node& t = net.add_node("t", {.transport_enabled = true});
  rns::harness::Node& b = net.add_node("b");
  rns::harness::Connection& at = net.connect(a, t);
  // Kept by name so that a test can disturb this hop alone and leave the one between A and T
  // intact.
  rns::harness::Connection& tb = net.connect(t, b);
  // Null until started; step() skips a missing phone, which lets a test dial before the callee
  // exists.
  std::unique_ptr<Phone> caller;
  std::unique_ptr<Phone> callee;
  // Microphones and speakers, once attached.
  std::optional<base::Sender<AudioFrame>> caller_mic, callee_mic;
  std::optional<base::Receiver<AudioFrame>> caller_speaker, callee_speaker;
  std::vector<AudioFrame> caller_heard, callee_heard;
  // Carries the phase of the caller's tone from frame to frame. The callee's chirp needs no such
  // position, as it starts anew in each frame.
  size_t tone_position = 0;

  void start_caller() { caller = std::make_unique<Phone>(net, a); }
  void start_callee() { callee = std::make_unique<Phone>(net, b); }

  // Moves time in 250 ms steps, feeding the microphones about in real time and collecting events.
  void step(base::MonoDuration total) {
    // A total that is not a multiple of 250 ms is rounded up: 300 ms runs two steps and moves time
    // by 500 ms.
    for (; total > base::MonoDuration::zero(); total -= 250ms) {
      // Four frames of 60 ms give 240 ms of audio per 250 ms step, and they fit the microphone
      // channel's eight places.
      for (int i = 0; i < 4; ++i) {
        // The result is ignored: once the channel is full or closed the frame is lost, as with a
        // real microphone, but the tone position still moves on.
        if (caller_mic) (void)caller_mic->try_send(testing::tone_frame(kToneHz, kHighFrame, kHighRate, tone_position));
        if (callee_mic) (void)callee_mic->try_send(testing::chirp_frame(1200, 2400, kHighFrame, kHighRate));
      }
      // The frames are queued before time moves so that the services can use them in this step.
      // Events and speakers are emptied afterwards, every step, which keeps their bounded channels
      // from filling up.
      net.advance(250ms);
      for (Phone* phone : {caller.get(), callee.get()}) {
        if (phone) phone->collect();
      }
      if (caller_speaker) {
        while (auto frame = caller_speaker->try_recv()) caller_heard.push_back(std::move(*frame));
      }
      if (callee_speaker) {
        while (auto frame = callee_speaker->try_recv()) callee_heard.push_back(std::move(*frame));
      }
    }
  }

  // Needs both phones and an established call. The service gets the receiving end of the
  // microphone and the sending end of the speaker; the opposite ends stay here for step() to feed
  // and drain.
  void attach_audio() {
    for (bool caller_side : {true, false}) {
      Phone& phone = caller_side ? *caller : *callee;
      auto [mic_tx, mic_rx] = base::channel<AudioFrame>(8);
      auto [speaker_tx, speaker_rx] = base::channel<AudioFrame>(32);
      phone.send(command::AttachAudioInput{std::move(mic_rx), kHigh});
      phone.send(command::AttachAudioOutput{std::move(speaker_tx)});
      (caller_side ? caller_mic : callee_mic).emplace(std::move(mic_tx));
      (caller_side ? caller_speaker : callee_speaker).emplace(std::move(speaker_rx));
    }
  }

  // Call, ring and answer; the established call's link id.
  Hash16 establish() {
    caller->send(command::Call{15s, callee->identity_hash(), kHigh});
    step(3s);
    // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(callee->logged<event::IncomingCall>().size(), 1u);
    callee->send(command::Answer{});
    step(1s);
    EXPECT_EQ(caller->status(), 6);
    EXPECT_EQ(callee->status(), 6);
    // Takes the first dial in the log, so the log must not have been cleared since; at() throws if
    // no link was requested.
    return caller->logged<event::DialLinkRequested>().at(0).link_id;
  }
};

// Returns the position of the first E at or after `from`, or log.size() if there is none. Searches
// can be chained, since one that starts at log.size() finds nothing and returns it again.
template <typename E>
size_t index_of(const std::vector<TelephonyEvent>& log, size_t from = 0) {
  for (size_t i = from; i < log.size(); ++i) {
    if (std::holds_alternative<E>(log[i])) return i;
  }
  return log.size();
}

bool has_effect(const std::vector<CallActivity>& activities, CallEffect::Kind kind) {
  return std::ranges::any_of(activities, [&](const CallActivity& a) {
    return std::ranges::any_of(a.effects, [&](const CallEffect& e) { return e.kind == kind; });
  });
}

// Takes the median over the second half of the frames, so a few damaged ones do not shift the
// result. With 21 frames it uses the last 11 and returns the sixth smallest; with no frames it
// returns 0, which fails the frequency checks.
double median_hz(const std::vector<AudioFrame>& frames) {
  std::vector<double> hz;
  // The codec's first frames fade in: judge the steady part.
  for (size_t i = frames.size() / 2; i < frames.size(); ++i) hz.push_back(testing::crossing_hz(frames[i], kHighRate));
  if (hz.empty()) return 0;
  std::ranges::nth_element(hz, hz.begin() + static_cast<std::ptrdiff_t>(hz.size() / 2));
  return hz[hz.size() / 2];
}

TEST(TelephonyCallTest, CallThroughTransportNodeCarriesAudioBothWaysAndEndsOnBothSides) {
  // The callee's announce is either already known, or awaited after the caller asked for a path.
  for (bool announce_known : {true, false}) {
    SCOPED_TRACE(announce_known ? "announce known" : "announce awaited");
    CallNetwork n;
    n.start_caller();
    if (announce_known) {
      n.start_callee();
      n.step(2s);
      n.caller->send(command::Call{15s, n.callee->identity_hash(), kHigh});
    } else {
      // A dials an identity whose service has not announced yet, then the service starts.
      auto identity = rns::identity::identity_generate();
      n.caller->send(command::Call{15s, identity.hash(), kHigh});
      n.step(1s);
      EXPECT_EQ(n.caller->logged<event::DialLinkRequested>().size(), 0u) << "still waiting for the announce";
      // The service starts with the very identity whose hash was dialled, so its announce is the
      // one the caller waits for.
      n.callee = std::make_unique<Phone>(n.net, n.b, TelephonyConfig{}, std::move(identity));
    }
    n.step(4s);
    Phone& a = *n.caller;
    Phone& b = *n.callee;
    const auto& log = a.log();
    const size_t started = index_of<event::DialStarted>(log);
    // Searching from DialStarted also checks the order. If that event is missing, both positions
    // equal log.size() and the assertion below fails.
    const size_t requested = index_of<event::DialLinkRequested>(log, started);
    ASSERT_LT(requested, log.size()) << ::testing::PrintToString(a.errors());
    // A copy, because the log grows with later steps and its elements may move.
    const Hash16 link_id = std::get<event::DialLinkRequested>(log[requested]).link_id;
    EXPECT_EQ(std::get<event::DialLinkRequested>(log[requested]).destination, b.identity_hash());
    const auto activities = a.logged<CallActivity>();
    EXPECT_TRUE(has_effect(activities, CallEffect::Kind::IdentifyOnLink)) << "A identified after \"available\"";
    EXPECT_TRUE(has_effect(activities, CallEffect::Kind::ProgressNotice9)) << "A sent its profile after \"ringing\"";
    // 4 is the caller's status while the callee rings; after the answer both ends show 6.
    EXPECT_EQ(a.status(), 4);
    const auto incoming = b.logged<event::IncomingCall>();
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].caller, a.identity_hash());
    EXPECT_EQ(incoming[0].link_id, link_id);
    EXPECT_EQ(b.logged<event::CallStateChanged>().back().snapshot.profile, kHigh) << "B took A's profile";

    b.send(command::Answer{});
    n.step(1s);
    EXPECT_EQ(b.status(), 6);
    EXPECT_EQ(a.status(), 6);
    EXPECT_TRUE(has_effect(a.logged<CallActivity>(), CallEffect::Kind::ProgressNotice6)) << "A saw \"connecting\"";

    n.attach_audio();
    n.step(4s);
    EXPECT_EQ(a.errors(), std::vector<std::string>{});
    EXPECT_EQ(b.errors(), std::vector<std::string>{});
    // Four seconds feed 64 frames into each microphone, so 20 leaves ample room for start-up.
    ASSERT_GT(n.callee_heard.size(), 20u);
    ASSERT_GT(n.caller_heard.size(), 20u);
    // Allows 374 to 506 Hz. In a 60 ms frame one zero crossing more or less shifts the estimate by
    // about 8.3 Hz.
    EXPECT_NEAR(median_hz(n.callee_heard), kToneHz, kToneHz * 0.15) << "B hears A's tone";
    EXPECT_GT(median_hz(n.caller_heard), 1200.0) << "A hears B's chirp";

    a.send(command::Hangup{});
    n.step(1s);
    const auto ended = b.logged<event::CallEnded>();
    ASSERT_EQ(ended.size(), 1u);
    // A hung up, yet B reports kEndedLocally and not a final status from its peer.
    EXPECT_EQ(ended[0].reason, kEndedLocally);
    EXPECT_EQ(ended[0].link_id, link_id);
    EXPECT_EQ(a.logged<event::CallEnded>().size(), 1u);
    // Phone::status() also gives -1 for a log without state changes, but this log holds earlier
    // ones, so the value comes from the last snapshot.
    EXPECT_EQ(a.status(), -1);
    EXPECT_EQ(b.status(), -1);
    EXPECT_TRUE(a.state().core.established_outgoing.empty());
    EXPECT_TRUE(a.state().pending_outgoing.empty());
    EXPECT_FALSE(b.state().links.links.contains(link_id)) << "B let go of the caller's link";
    EXPECT_TRUE(a.state().engine.call_links.empty());
    EXPECT_TRUE(b.state().engine.call_links.empty());
    // The test still holds the microphone's sender, so it is the end of the call that removed the
    // input and not a closed channel.
    EXPECT_FALSE(a.state().attachments.input) << "the microphone left with the call";
  }
}

TEST(TelephonyCallTest, BusyCalleeEndsTheCallWithReasonZero) {
  CallNetwork n;
  n.start_caller();
  n.start_callee();
  n.step(2s);
  n.callee->send(command::SetBusy{true});
  n.caller->send(command::Call{15s, n.callee->identity_hash(), kHigh});
  n.step(4s);
  const auto ended = n.caller->logged<event::CallEnded>();
  ASSERT_EQ(ended.size(), 1u) << ::testing::PrintToString(n.caller->errors());
  EXPECT_EQ(ended[0].reason, 0u);
  // The callee's side never hears of the refused call, and no link stays behind on it.
  EXPECT_EQ(n.callee->logged<event::IncomingCall>().size(), 0u);
  EXPECT_TRUE(n.callee->state().links.links.empty());
  EXPECT_TRUE(n.caller->state().core.established_outgoing.empty());
}

// B rejects A's ringing call while A's user hangs up: whichever reaches A's service first, the
// call ends once on each side and neither service reports an error.
TEST(TelephonyCallTest, ARejectAndTheCallersHangUpCrossingEndTheCallWithoutAnError) {
  for (bool reject_first : {true, false}) {
    SCOPED_TRACE(reject_first ? "the reject reaches A first" : "A hangs up first");
    CallNetwork n;
    n.start_caller();
    n.start_callee();
    n.step(2s);
    n.caller->send(command::Call{15s, n.callee->identity_hash(), kHigh});
    n.step(3s);
    ASSERT_EQ(n.callee->logged<event::IncomingCall>().size(), 1u);
    ASSERT_EQ(n.caller->status(), 4);
    n.callee->send(command::Hangup{});
    // Without this step both hang-ups are queued before time moves, so A acts on its own before
    // B's reject can cross the network.
    if (reject_first) {
      n.step(1s);
      ASSERT_EQ(n.caller->logged<event::CallEnded>().size(), 1u);
      EXPECT_EQ(n.caller->logged<event::CallEnded>()[0].reason, static_cast<uint32_t>(CallStatus::Rejected));
    }
    // When the reject came first A has no call left. The flag makes the hang-up count as done
    // then; without it the service would report "no active call" and the error check below would
    // fail.
    n.caller->send(command::Hangup{.ended_is_done = true});
    n.step(1s);
    EXPECT_EQ(n.caller->logged<event::CallEnded>().size(), 1u);
    EXPECT_EQ(n.callee->logged<event::CallEnded>().size(), 1u);
    EXPECT_EQ(n.caller->status(), -1);
    EXPECT_EQ(n.callee->status(), -1);
    EXPECT_EQ(n.caller->errors(), std::vector<std::string>{});
    EXPECT_EQ(n.callee->errors(), std::vector<std::string>{});
  }
}

TEST(TelephonyCallTest, LossAndReorderingBetweenTransportAndCalleeLoseFramesButNotTheCall) {
  for (double loss : {0.1, 0.3}) {
    SCOPED_TRACE(loss);
    CallNetwork n;
    n.start_caller();
    n.start_callee();
    n.step(2s);
    const Hash16 link_id = n.establish();
    n.attach_audio();
    n.step(1s);
    // The disorder begins once the call and its audio are running, so the dial and the handshake
    // are not exposed to it.
    n.tb.set_disorder(96, loss, 0.3);
    // Limits the sums below to the disturbed period. It also removes the logged state changes that
    // Phone::status() relies on, so the call's status is read from the engine further down.
    n.caller->clear_log();
    n.callee->clear_log();
    n.step(15s);
    for (Phone* phone : {n.caller.get(), n.callee.get()}) {
      EXPECT_EQ(phone->errors(), std::vector<std::string>{});
      EXPECT_EQ(phone->logged<event::CallEnded>().size(), 0u);
      EXPECT_EQ(phone->state().engine.call->status, 6);
    }
    const auto sent = n.caller->logged<event::AudioSent>();
    const uint64_t packets = std::accumulate(sent.begin(), sent.end(), uint64_t{0},
                                             [](uint64_t sum, const auto& e) { return sum + e.packets; });
    const auto received = n.callee->logged<event::MediaReceived>();
    const uint64_t frames = std::accumulate(received.begin(), received.end(), uint64_t{0},
                                            [](uint64_t sum, const auto& e) { return sum + e.frames; });
    // Fifteen seconds are 60 steps of four frames, about 240 packets at one frame each.
    EXPECT_GT(packets, 200u) << "audio kept flowing";
    EXPECT_LT(frames, packets) << "lost packets are missing frames";
    // The factor 0.7 leaves room for chance and late packets: of 240 packets, more than 151 frames
    // must arrive at a loss of 0.1 and more than 117 at 0.3.
    EXPECT_GT(frames, packets * (1 - loss) * 0.7);
    for (const auto& r : received) EXPECT_EQ(r.link_id, link_id);
  }
}

}  // namespace
}  // namespace lxst::telephony
