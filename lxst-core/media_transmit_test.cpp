/*
 * Runs call audio through encoding, sealing and queueing, and reads it back as the caller at the
 * far end would. The fixture holds an established call on an incoming link, with a bounded channel
 * as the transport. Tests either compare the decrypted packets with a second encoder's output, or
 * break one condition and check the error and the empty queue. The encoder kept in the shared
 * state is watched through its rebuild counter.
 */
#include "lxst-core/media_transmit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "rns-link/link_testing.hpp"
#include "rns-wire/packet.hpp"

namespace lxst {
namespace {

using rns::transport::TransportCommand;

// Makes mono frames from a 300 Hz and a 1700 Hz tone. The peak stays within 0.4, well inside full
// scale.
std::vector<AudioFrame> speech_like(LxstProfile profile, size_t count) {
  std::vector<AudioFrame> frames;
  const uint32_t n = profile_frame_samples(profile);
  for (size_t f = 0; f < count; ++f) {
    std::vector<float> samples(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Time runs on across frames, so the wave has no jump at a frame edge. With 1440 samples a
      // frame, frame 1 starts at sample 1440, not at 0.
      const double t = double(f * n + i) / profile_audio_rate(profile);
      samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 300 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1700 * t));
    }
    frames.push_back(*AudioFrame::create(std::move(samples), 1));
  }
  return frames;
}

class MediaTransmit : public ::testing::Test {
 protected:
  // Our end of an established call (the link a caller opened to us) and the caller's end.
  MediaTransmit() {
    // The table gets a copy of the responder link, so a test that changes the state's link leaves
    // the pair as it was.
    state.incoming_links.emplace(pair.responder.link_id, pair.responder);
    // No profile is chosen, and the call then counts as QualityMedium. That is why most tests
    // request 0x40.
    state.active_call = ActiveCall{static_cast<int32_t>(CallStatus::Established), kNoProfileChosen, false, true,
                                   pair.responder.link_id, base::Hash16{0x77}};
  }

  // What the caller reads from each queued packet, in order.
  std::vector<LxstPacket> received() {
    std::vector<LxstPacket> packets;
    // Takes out all that is queued, so a second call returns only what was sent in between.
    // Decryption uses the initiator's key, since our end is the responder.
    while (auto command = inbox.second.try_recv()) {
      const auto& outbound = std::get<rns::transport::cmd::Outbound>(*command).packet;
      EXPECT_EQ(outbound.destination_hash, pair.initiator.link_id);
      const base::ByteSpan raw = outbound.raw.span();
      auto plaintext = rns::link::link_decrypt(*pair.initiator.derived_key, raw.subspan(rns::wire::kHeader1Size));
      packets.push_back(*decode_lxst_packet(*plaintext));
    }
    return packets;
  }

  base::ManualClock clock;
  rns::link::testing::ActivePair pair = rns::link::testing::active_pair(clock.now_mono());
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> inbox =
      base::channel<TransportCommand>(16);
  // Comes last because it copies the sender from the inbox and keeps a pointer to the clock, so
  // both must exist before it.
  TelephonyState state{rns::identity::identity_generate(), inbox.first, base::Hash16{}, &clock};
};

TEST_F(MediaTransmit, ThreeFramesBecomeThreePacketsInCaptureOrder) {
  const auto frames = speech_like(LxstProfile::QualityMedium, 3);
  auto sent = send_call_audio(state, 0x40, frames);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->link_id, pair.responder.link_id);
  EXPECT_EQ(sent->frames, 3u);
  EXPECT_EQ(sent->packets, 3u);

  // A second encoder fed the same frames writes the same bytes in the same order.
  auto reference = *build_opus_encoder(LxstProfile::QualityMedium, pair.responder.link_id);
  const auto packets = received();
  ASSERT_EQ(packets.size(), 3u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(packets[i].signals.empty());
    ASSERT_EQ(packets[i].frames.size(), 1u);
    // Opus output depends on the frames that came before, so the reference encoder must see the
    // same frames in the same order. A lost or swapped frame would show up as different bytes.
    EXPECT_EQ(packets[i].frames[0], *encode_opus_frame(reference, frames[i])) << i;
  }
}

TEST_F(MediaTransmit, RefusesAudioTheCallCannotCarry) {
  const auto frames = speech_like(LxstProfile::QualityMedium, 1);
  struct Case {
    std::string name;
    std::function<void(TelephonyState&)> arrange;
    uint32_t profile;
    std::string error;
  };
  // Each case spoils one condition and leaves the earlier checks satisfied. The wrong-length case,
  // for example, requests the same 0x80 that the call now has, so it passes the profile check and
  // fails in the encoder with 1440 samples against 480.
  const std::vector<Case> cases = {
      {"no call", [](TelephonyState& s) { s.active_call.reset(); }, 0x40, "no active call"},
      {"ringing", [](TelephonyState& s) { s.active_call->status = static_cast<int32_t>(CallStatus::Ringing); }, 0x40,
       "active call is not established"},
      {"another profile", [](TelephonyState&) {}, 0x50,
       "requested media profile QualityHigh does not match active call profile QualityMedium"},
      {"a frame of the wrong length", [](TelephonyState& s) { s.active_call->profile = 0x80; }, 0x80,
       "LXST Opus codec error: Opus frame sample count 1440 does not match profile sample count 480"},
      {"a bandwidth profile", [](TelephonyState& s) { s.active_call->profile = 0x30; }, 0x30,
       "LXST Opus codec error: profile BandwidthLow does not use Opus"},
      {"a link in neither table", [](TelephonyState& s) { s.active_call->link_id = base::Hash16{0x01}; }, 0x40,
       "unknown LXST link"},
      {"a closed link", [](TelephonyState& s) { s.incoming_links.begin()->second.state = rns::link::LinkState::Closed; },
       0x40, "LXST Reticulum boundary error: Reticulum link is not active: Closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per case keeps one case's damage from reaching the next, and it starts without
    // an encoder. The sender is shared, so a packet queued by mistake would still turn up in
    // received().
    TelephonyState copy{state.identity, state.transport, state.destination_hash, &clock, state.incoming_links, {},
                        state.active_call};
    c.arrange(copy);
    auto sent = send_call_audio(copy, c.profile, frames);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_TRUE(received().empty());
  }
}

TEST_F(MediaTransmit, AnEmptyBatchQueuesNothing) {
  // The call is still checked for an empty batch; it succeeds because the call is established and
  // its link is known.
  auto sent = send_call_audio(state, 0x40, {});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->frames, 0u);
  EXPECT_EQ(sent->packets, 0u);
  EXPECT_TRUE(received().empty());
}

TEST_F(MediaTransmit, AFullInboxKeepsWhatWasQueued) {
  // Two slots for three packets: the first two go in and the third is refused.
  auto [tx, rx] = base::channel<TransportCommand>(2);
  state.transport = tx;
  auto sent = send_call_audio(state, 0x40, speech_like(LxstProfile::QualityMedium, 3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Reticulum transport queue is full");
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  // The third receive must report empty, not closed, since the state and the test still hold
  // senders.
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST_F(MediaTransmit, TheEncoderIsRebuiltOnlyWhenTheProfileOrLinkChanges) {
  ASSERT_TRUE(send_call_audio(state, 0x40, speech_like(LxstProfile::QualityMedium, 2)));
  ASSERT_TRUE(send_call_audio(state, 0x40, speech_like(LxstProfile::QualityMedium, 2)));
  // One build serves both batches; the counter includes the first encoder, not just replacements.
  EXPECT_EQ(state.media.encoder_rebuilds, 1u);
  state.active_call->profile = 0x50;
  ASSERT_TRUE(send_call_audio(state, 0x50, speech_like(LxstProfile::QualityHigh, 2)));
  ASSERT_TRUE(send_call_audio(state, 0x50, speech_like(LxstProfile::QualityHigh, 1)));
  EXPECT_EQ(state.media.encoder_rebuilds, 2u);
  EXPECT_EQ(state.media.encoder->profile, LxstProfile::QualityHigh);

  // The same call on an outgoing link of ours: found in the second table, a new encoder.
  auto outgoing = rns::link::testing::active_pair(clock.now_mono());
  state.established_outgoing.emplace(outgoing.initiator.link_id, OutgoingCallLink{outgoing.initiator, std::nullopt});
  // The profile stays QualityHigh, so the changed link id is the only cause of the third build.
  state.active_call->link_id = outgoing.initiator.link_id;
  auto sent = send_call_audio(state, 0x50, speech_like(LxstProfile::QualityHigh, 1));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->link_id, outgoing.initiator.link_id);
  EXPECT_EQ(state.media.encoder_rebuilds, 3u);
}

TEST_F(MediaTransmit, RawFramesAreSealedOnePerPacket) {
  // The frames differ in channel count and length, which one Raw batch may mix because each frame
  // travels in its own packet.
  const std::vector<AudioFrame> frames = {*AudioFrame::create({0.5f, -0.5f, 0.25f, 1.0f}, 2),
                                          *AudioFrame::create({0.125f}, 1)};
  auto sealed = send_raw_frames(pair.responder, 1, frames);
  ASSERT_TRUE(sealed) << sealed.error().message();
  ASSERT_EQ(sealed->size(), 2u);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto plaintext = rns::link::link_decrypt(*pair.initiator.derived_key,
                                             base::ByteSpan((*sealed)[i].raw).subspan(rns::wire::kHeader1Size));
    auto packet = decode_lxst_packet(*plaintext);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->frames.size(), 1u);
    EXPECT_EQ(packet->frames[0].codec, LxstCodec::Raw);
    EXPECT_EQ(packet->frames[0].data, encode_raw_payload(frames[i], 1));
  }
  // Format 4 is the first value that does not fit the two header bits.
  EXPECT_EQ(send_raw_frames(pair.responder, 4, frames).error().message(),
            "LXST Reticulum boundary error: LXST core error: unknown raw bit-depth header 4");
  // A frame too large for one link packet drops the whole batch.
  const std::vector<AudioFrame> large = {frames[1], *AudioFrame::create(std::vector<float>(200), 1)};
  auto refused = send_raw_frames(pair.responder, 2, large);
  ASSERT_FALSE(refused);
  // Tests for a leading match, which leaves the exact payload length open.
  EXPECT_EQ(refused.error().message().rfind("LXST Reticulum boundary error: LXST payload length", 0), 0u);

  // Queues the packets sealed at the start. Receiving exactly two shows that the send_raw_frames
  // calls queued nothing themselves.
  ASSERT_EQ(queue_outbound_packets(state.transport, std::move(*sealed)), 2u);
  EXPECT_EQ(received().size(), 2u);
}

}  // namespace
}  // namespace lxst
