/*
 * Drives call audio in both directions against a service whose call is already established.
 * Outbound cases put commands and microphone frames into a MediaBench and compare the published
 * events with the packets sent on the call's link. Inbound cases hand a ReceivedMedia straight to
 * route_inbound_media and examine the outcome. Both are tables of lambdas, run on a fresh bench
 * per case. The last test uses the link data channel and a tick instead, to fix the order of
 * events. Reading drains events and sent packets, so a bare events() or sent() call marks where
 * counting starts.
 */
#include "lxst-telephony/media/media_routing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "lxst-telephony/service/phone_testing.hpp"
#include "lxst-telephony/service/service_testing.hpp"

namespace lxst::telephony {
namespace {

using testing::ServiceBench;
using testing::only;

// The profile number of the bench's call; an input attached with another one, such as 0x50, is
// refused.
constexpr uint32_t kMedium = 0x40;

// Encodes 440 Hz tone frames of 1440 samples at 24 kHz, 60 ms each. One encoder and one running
// position serve the whole series, so the second frame starts at sample 1440 and the sine
// continues without a jump.
std::vector<MediaFrame> opus_frames(size_t count) {
  auto encoder = build_opus_encoder(LxstProfile::QualityMedium, Hash16{});
  std::vector<MediaFrame> frames;
  size_t position = 0;
  for (size_t i = 0; i < count; ++i) {
    frames.push_back(*encode_opus_frame(*encoder, testing::tone_frame(440, 1440, 24000, position)));
  }
  return frames;
}

AudioFrame silence() { return *AudioFrame::create(std::vector<float>(1440, 0.0f), 1); }

// A bench whose incoming call is established at QualityMedium; the caller's end is kept.
struct MediaBench {
  // Members are initialised in the order declared: bench, then the link taken from it, then the id
  // read from that link. The body runs after them and establishes the call on the finished link.
  MediaBench() { bench.established_call(caller); }
  ServiceBench bench;
  rns::link::testing::ActivePair caller = bench.incoming_link();
  Hash16 link_id = caller.responder.link_id;
  // Kept in the bench because the receiver has to outlive the lambda that makes it: a destroyed
  // receiver closes the channel, and the output would then be detached instead of fed.
  std::optional<base::Receiver<AudioFrame>> speaker;  // the test's end of an attached output
};

TEST(MediaRoutingTest, AttachmentsAndSendsFollowTheCall) {
  struct Case {
    std::string name;
    std::function<void(MediaBench&)> run;
  };
  const std::vector<Case> cases = {
      {"an input for another profile is refused and let go",
       [](MediaBench& m) {
         auto [tx, rx] = base::channel<AudioFrame>(8);
         m.bench.command(command::AttachAudioInput{std::move(rx), 0x50});
         EXPECT_EQ(testing::error_texts(m.bench.events()),
                   std::vector<std::string>{
                       "requested media profile QualityHigh does not match active call profile QualityMedium"});
         EXPECT_FALSE(m.bench.service().attachments.input);
         // The refused command took the receiver with it, which shows at the sender as a closed
         // channel.
         EXPECT_TRUE(tx.is_closed());
       }},
      {"a second input replaces the first",
       [](MediaBench& m) {
         auto [tx1, rx1] = base::channel<AudioFrame>(8);
         auto [tx2, rx2] = base::channel<AudioFrame>(8);
         m.bench.command(command::AttachAudioInput{std::move(rx1), kMedium});
         m.bench.events();
         m.bench.command(command::AttachAudioInput{std::move(rx2), kMedium});
         const auto events = m.bench.events();
         // The old input is reported as detached before the new one is reported as attached, and
         // nothing else is published.
         ASSERT_EQ(events.size(), 2u);
         EXPECT_EQ(std::get<event::AudioInputDetached>(events[0]).reason, DetachReason::Replaced);
         EXPECT_EQ(std::get<event::AudioInputAttached>(events[1]).link_id, m.link_id);
         EXPECT_TRUE(tx1.is_closed());
       }},
      {"detaching nothing says nothing",
       [](MediaBench& m) {
         m.bench.command(command::DetachAudioInput{});
         m.bench.command(command::DetachAudioOutput{});
         EXPECT_TRUE(m.bench.events().empty());
       }},
      {"a microphone that goes away has its last frames sent first",
       [](MediaBench& m) {
         auto [tx, rx] = base::channel<AudioFrame>(8);
         m.bench.command(command::AttachAudioInput{std::move(rx), kMedium});
         // The frames are queued before the sender is destroyed at the end of the block below, so
         // the channel is closed while it still holds three frames.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(silence()));
         { auto gone = std::move(tx); }
         m.bench.events();
         m.bench.sent();
         m.bench.tick();
         const auto events = m.bench.events();
         const auto sent = only<event::AudioSent>(events);
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].frames, 3u);
         EXPECT_EQ(sent[0].packets, 3u);
         // The detach has to be the last event: a closed channel ends the attachment only after
         // its queue has been sent.
         ASSERT_TRUE(std::holds_alternative<event::AudioInputDetached>(events.back()));
         EXPECT_EQ(std::get<event::AudioInputDetached>(events.back()).reason, DetachReason::ChannelClosed);
         EXPECT_EQ(testing::outbound_to(m.bench.sent(), m.link_id).size(), 3u);
       }},
      {"a muted microphone's queued frames are dropped, and frames after the unmute are sent",
       [](MediaBench& m) {
         std::atomic<bool> muted{false};
         auto [tx, rx] = base::channel<AudioFrame>(8);
         m.bench.command(command::AttachAudioInput{std::move(rx), kMedium, &muted});
         m.bench.events();
         m.bench.sent();
         // Eight frames fill the channel's eight places, so a later send can succeed only if the
         // muted tick took frames out.
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_send(silence()));
         muted.store(true);
         m.bench.tick();
         EXPECT_TRUE(only<event::AudioSent>(m.bench.events()).empty());
         EXPECT_TRUE(testing::outbound_to(m.bench.sent(), m.link_id).empty());
         EXPECT_TRUE(tx.try_send(silence()));  // room again: nothing stayed queued
         // Still muted, so the extra frame is dropped as well. That leaves the frame queued after
         // the unmute as the one frame and one packet counted below.
         m.bench.tick();
         muted.store(false);
         ASSERT_TRUE(tx.try_send(silence()));
         m.bench.tick();
         const auto sent = only<event::AudioSent>(m.bench.events());
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].frames, 1u);
         EXPECT_EQ(testing::outbound_to(m.bench.sent(), m.link_id).size(), 1u);
       }},
      {"raw audio on a link no table holds",
       [](MediaBench& m) {
         // The call stays in place but now names a link that does not exist, so the error concerns
         // the link and not a missing call.
         m.bench.service().engine.call->link_id = Hash16{0x66};
         m.bench.command(command::SendRaw{{silence()}, 1});
         EXPECT_EQ(testing::error_texts(m.bench.events()), std::vector<std::string>{"unknown LXST link"});
       }},
      {"raw audio on the call's link",
       [](MediaBench& m) {
         m.bench.sent();
         // Raw samples are large: a frame must fit one link packet.
         const AudioFrame short_frame = *AudioFrame::create(std::vector<float>(64, 0.25f), 1);
         m.bench.command(command::SendRaw{{short_frame, short_frame}, 0});
         const auto sent = only<event::AudioSent>(m.bench.events());
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].packets, 2u);
         const auto packets = testing::outbound_to(m.bench.sent(), m.link_id);
         ASSERT_EQ(packets.size(), 2u);
         // Reads the packet through the caller's end of the link, so the codec checked is the one
         // that arrives at the peer.
         EXPECT_EQ(testing::lxst_of(packets[0], m.caller.initiator).frames.at(0).codec, LxstCodec::Raw);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaBench media;
    // Clears what establishing the call published, so that cases can compare whole event lists.
    media.bench.events();
    c.run(media);
  }
}

TEST(MediaRoutingTest, ReceivedMediaIsCountedDecodedAndOffered) {
  struct Case {
    std::string name;
    std::function<ReceivedMedia(MediaBench&)> arrange;
    // The expected error texts in order; a single "*" asks for exactly one error, whatever its
    // text.
    std::vector<std::string> errors;
    std::function<void(MediaBench&, const std::vector<TelephonyEvent>&)> check;
  };
  const std::vector<Case> cases = {
      {"a full speaker counts what it dropped",
       [](MediaBench& m) {
         auto [tx, rx] = base::channel<AudioFrame>(1);
         // Placed directly in the service's state, without an attach command; the link id and
         // profile match the active call.
         m.bench.service().attachments.output.emplace(AudioOutputAttachment{std::move(tx), m.link_id, kMedium});
         m.speaker.emplace(std::move(rx));
         return ReceivedMedia{LxstPacket{{}, opus_frames(3)}, m.link_id};
       },
       {},
       [](MediaBench&, const std::vector<TelephonyEvent>& events) {
         ASSERT_EQ(events.size(), 3u);
         EXPECT_EQ(std::get<event::MediaReceived>(events[0]).frames, 3u);
         // The event carries all three decoded frames even though the speaker has room for one: 3
         // offered, 1 delivered, 2 dropped.
         EXPECT_EQ(std::get<event::AudioReceived>(events[1]).frames.size(), 3u);
         const auto& stats = std::get<event::AudioOutputStats>(events[2]);
         EXPECT_EQ(stats.delivered, 1u);
         EXPECT_EQ(stats.dropped, 2u);
       }},
      {"a speaker that went away is detached",
       [](MediaBench& m) {
         // The receiver is a local of this lambda and dies when it returns, so the channel is
         // already closed when the media is routed.
         auto [tx, rx] = base::channel<AudioFrame>(4);
         m.bench.service().attachments.output.emplace(AudioOutputAttachment{std::move(tx), m.link_id, kMedium});
         return ReceivedMedia{LxstPacket{{}, opus_frames(1)}, m.link_id};
       },
       {},
       [](MediaBench& m, const std::vector<TelephonyEvent>& events) {
         EXPECT_EQ(std::get<event::AudioOutputDetached>(events.back()).reason, DetachReason::ChannelClosed);
         EXPECT_FALSE(m.bench.service().attachments.output);
       }},
      {"opus media on another link",
       [](MediaBench&) { return ReceivedMedia{LxstPacket{{}, opus_frames(1)}, Hash16{0x66}}; },
       {"active call is on a different link"},
       [](MediaBench&, const std::vector<TelephonyEvent>& events) {
         // Media on a foreign link is still counted under its own link id; the error replaces
         // decoding, not the count.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(std::get<event::MediaReceived>(events[0]).link_id, Hash16{0x66});
       }},
      {"raw-only media is only counted",
       [](MediaBench& m) {
         // A Raw frame produces neither decoded audio nor an error.
         return ReceivedMedia{LxstPacket{{}, {MediaFrame{LxstCodec::Raw, {0x00}}}}, m.link_id};
       },
       {},
       [](MediaBench&, const std::vector<TelephonyEvent>& events) {
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(std::get<event::MediaReceived>(events[0]).frames, 1u);
       }},
      {"an opus frame that does not decode delivers nothing",
       [](MediaBench& m) {
         return ReceivedMedia{LxstPacket{{}, {MediaFrame{LxstCodec::Opus, {0xFF, 0xFF, 0xFF}}}}, m.link_id};
       },
       {"*"},
       [](MediaBench&, const std::vector<TelephonyEvent>& events) {
         // The count does not depend on decoding, so MediaReceived is there although the frame
         // gave an error and no AudioReceived.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<event::MediaReceived>(events[0]));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaBench media;
    const ReceivedMedia received = c.arrange(media);
    const InboundMediaOutcome outcome = route_inbound_media(media.bench.service(), received);
    std::vector<std::string> errors;
    for (const auto& error : outcome.errors) errors.push_back(error.message());
    if (c.errors == std::vector<std::string>{"*"}) {
      EXPECT_EQ(errors.size(), 1u);
    } else {
      EXPECT_EQ(errors, c.errors);
    }
    c.check(media, outcome.events);
  }
}

TEST(MediaRoutingTest, MediaOnAnotherCallLinkIsReportedBeforeItsActivity) {
  ServiceBench bench;
  bench.tick();
  auto other = bench.incoming_link();
  // Makes the engine know the second link, so that media on it counts as activity there while the
  // active call runs on another link.
  on_link_established(bench.service().engine, other.responder.link_id);  // a caller not yet identified
  auto caller = bench.incoming_link();
  bench.established_call(caller);
  bench.events();
  auto encoded = encode_lxst_packet(LxstPacket{{}, opus_frames(1)});
  // Enters the packet where link data reaches the service, so the tick runs the whole inbound path
  // and not just the routing function.
  ASSERT_TRUE(bench.service().links.link_data_tx->try_send({*encoded, other.responder.link_id, {}}));
  bench.tick();
  const auto events = bench.events();
  // Only the first three events have a fixed order: the error, the activity, then the count.
  // Others may follow.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::get<ServiceError>(events[0]).message, "active call is on a different link");
  EXPECT_TRUE(std::holds_alternative<CallActivity>(events[1]));
  EXPECT_TRUE(std::holds_alternative<event::MediaReceived>(events[2]));
  EXPECT_TRUE(only<event::AudioReceived>(events).empty());
}

}  // namespace
}  // namespace lxst::telephony
