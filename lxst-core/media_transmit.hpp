#pragma once
// The media path of a call: captured audio is encoded with the call's Opus profile (or written
// as Raw samples), each media frame becomes one LXST packet sealed for the call link, and the
// packets are queued for the transport without waiting.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/link_packets.hpp"
#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-core/telephony_error.hpp"
#include "lxst-core/telephony_state.hpp"

namespace lxst {

// What the frames-sent event reports.
struct AudioSentCounts {
  base::Hash16 link_id{};
  uint64_t frames = 0;
  uint64_t packets = 0;
};

// Encodes a batch of captured frames with the established call's profile and queues one packet
// per frame on the call link. The encoder is kept while the link and profile stay the same.
std::expected<AudioSentCounts, TelephonyError> send_call_audio(TelephonyState& state, uint32_t requested_profile,
                                                               std::span<const AudioFrame> frames);

// One sealed packet per frame of Raw samples in `format` (0 to 3) on the link.
std::expected<std::vector<OutboundLinkPacket>, TelephonyError> send_raw_frames(const rns::link::Link& link,
                                                                               uint8_t format,
                                                                               std::span<const AudioFrame> frames);

// Seals one packet per media frame on the call link `link_id` and queues them; the count queued.
std::expected<size_t, TelephonyError> send_frames_on_link(TelephonyState& state, const base::Hash16& link_id,
                                                          std::vector<MediaFrame> frames);

// Puts the packets in order into the transport inbox without waiting. A refusal ends the batch;
// what was queued before it stays queued.
std::expected<size_t, TelephonyError> queue_outbound_packets(const rns::transport::TransportInbox& transport,
                                                             std::vector<OutboundLinkPacket> packets);

}  // namespace lxst
