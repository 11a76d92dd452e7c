/*
 * Turns captured audio into sealed link packets and hands them to the transport. For call audio
 * the path is: check the call, get an encoder that matches its link and profile, encode the whole
 * batch, find the link, seal one packet per frame, then queue them. Raw frames share the sealing
 * step but are returned to the caller unqueued. Work is done a batch at a time, so an encoding or
 * sealing error leaves nothing queued, while a queue refusal can leave part of the batch behind.
 */
#include "lxst-core/media_transmit.hpp"

#include <utility>

namespace lxst {

namespace {

using MediaErrorKind = TelephonyError::Kind;

// One LXST packet per media frame, each sealed for the link; the first failure drops them all.
std::expected<std::vector<OutboundLinkPacket>, TelephonyError> seal_media_frames(const rns::link::Link& link,
                                                                                 std::vector<MediaFrame> frames) {
  std::vector<OutboundLinkPacket> sealed;
  sealed.reserve(frames.size());
  // One packet is reused for the whole batch. Its signal list stays empty and its frame list keeps
  // exactly one slot, which the loop overwrites.
  LxstPacket packet;
  packet.frames.resize(1);
  for (MediaFrame& frame : frames) {
    packet.frames[0] = std::move(frame);
    auto encoded = encode_lxst_packet(packet);
    if (!encoded) return std::unexpected(TelephonyError::boundary(ReticulumBoundaryError::core(encoded.error())));
    auto packed = seal_lxst_packet(link, *encoded);
    if (!packed) return std::unexpected(TelephonyError::boundary(packed.error()));
    sealed.push_back(std::move(*packed));
  }
  return sealed;
}

// Searches the incoming table, then the optional lookup for links held elsewhere, then our
// established outgoing calls; null means none has the id. The pointer refers to storage owned by
// the state or the lookup's owner, so use it before either changes.
const rns::link::Link* find_call_link(const TelephonyState& state, const base::Hash16& link_id) {
  if (auto incoming = state.incoming_links.find(link_id); incoming != state.incoming_links.end()) {
    return &incoming->second;
  }
  if (state.incoming_lookup) {
    if (const rns::link::Link* held = state.incoming_lookup(link_id)) return held;
  }
  if (auto outgoing = state.established_outgoing.find(link_id); outgoing != state.established_outgoing.end()) {
    return &outgoing->second.link;
  }
  return nullptr;
}

}  // namespace

std::expected<AudioSentCounts, TelephonyError> send_call_audio(TelephonyState& state, uint32_t requested_profile,
                                                               std::span<const AudioFrame> frames) {
  if (!state.active_call) return std::unexpected(TelephonyError::of(MediaErrorKind::NoActiveCall));
  const ActiveCall& call = *state.active_call;
  if (call.status != static_cast<int32_t>(CallStatus::Established)) {
    return std::unexpected(TelephonyError::of(MediaErrorKind::CallNotEstablished));
  }
  const LxstProfile profile = call.effective_profile();
  if (requested_profile != static_cast<uint32_t>(profile)) {
    return std::unexpected(TelephonyError::profile_mismatch(requested_profile, profile));
  }
  std::optional<LxstOpusEncoder>& encoder = state.media.encoder;
  if (!encoder || encoder->link_id != call.link_id || encoder->profile != profile) {
    // The old encoder goes first, so a failed build leaves none behind and the next call tries
    // again. The counter goes up after a successful build, the very first included.
    encoder.reset();
    auto built = build_opus_encoder(profile, call.link_id);
    if (!built) return std::unexpected(TelephonyError::opus(built.error()));
    encoder = std::move(*built);
    ++state.media.encoder_rebuilds;
  }
  std::vector<MediaFrame> media;
  media.reserve(frames.size());
  // Encoding finishes before anything is sealed. If a later frame fails, none is sent, although
  // the encoder has already advanced through the earlier ones.
  for (const AudioFrame& frame : frames) {
    auto encoded = encode_opus_frame(*encoder, frame);
    if (!encoded) return std::unexpected(TelephonyError::opus(encoded.error()));
    media.push_back(std::move(*encoded));
  }
  const base::Hash16 link_id = call.link_id;
  auto queued = send_frames_on_link(state, link_id, std::move(media));
  if (!queued) return std::unexpected(queued.error());
  return AudioSentCounts{link_id, frames.size(), *queued};
}

std::expected<std::vector<OutboundLinkPacket>, TelephonyError> send_raw_frames(const rns::link::Link& link,
                                                                               uint8_t format,
                                                                               std::span<const AudioFrame> frames) {
  const auto core_error = [](LxstWireError error) {
    return std::unexpected(TelephonyError::boundary(ReticulumBoundaryError::core(std::move(error))));
  };
  // The header has two bits for the format: a larger code would spill into the channel bits.
  if (format >= kRawFormatCount) return core_error(LxstWireError::of(LxstWireError::Kind::UnknownRawBitDepth, format));
  std::vector<MediaFrame> media;
  media.reserve(frames.size());
  for (const AudioFrame& frame : frames) {
    // The zero check has to come before the remainder below, which would otherwise divide by zero.
    if (frame.channels() == 0 || frame.channels() > kMaxAudioChannels) {
      return core_error(LxstWireError::of(LxstWireError::Kind::InvalidRawChannels, frame.channels()));
    }
    // Samples are interleaved, so three samples on two channels would leave the last step
    // incomplete.
    if (frame.samples().size() % frame.channels() != 0) {
      return core_error(
          LxstWireError::of(LxstWireError::Kind::RawSamplesNotDivisible, frame.samples().size(), frame.channels()));
    }
    media.push_back(MediaFrame{LxstCodec::Raw, encode_raw_payload(frame, format)});
  }
  return seal_media_frames(link, std::move(media));
}

std::expected<size_t, TelephonyError> send_frames_on_link(TelephonyState& state, const base::Hash16& link_id,
                                                          std::vector<MediaFrame> frames) {
  const rns::link::Link* link = find_call_link(state, link_id);
  // Checked for an empty batch too. The link's state, by contrast, is checked during sealing, so
  // an empty batch on a closed link returns zero instead of an error.
  if (!link) return std::unexpected(TelephonyError::of(MediaErrorKind::UnknownLink));
  auto sealed = seal_media_frames(*link, std::move(frames));
  if (!sealed) return std::unexpected(sealed.error());
  return queue_outbound_packets(state.transport, std::move(*sealed));
}

std::expected<size_t, TelephonyError> queue_outbound_packets(const rns::transport::TransportInbox& transport,
                                                             std::vector<OutboundLinkPacket> packets) {
  size_t queued = 0;
  for (OutboundLinkPacket& packet : packets) {
    auto sent = queue_outbound(transport, std::move(packet.raw), packet.link_id);
    // The error replaces the count, so the caller does not learn how many packets went in before
    // the refusal.
    if (!sent) return std::unexpected(transport_queue_error(sent.error()));
    ++queued;
  }
  return queued;
}

}  // namespace lxst
