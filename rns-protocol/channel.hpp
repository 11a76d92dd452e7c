#pragma once
// The ordered, windowed message stream of one link. Every step is a synchronous operation on
// the `Channel` value its owner holds: nothing here sends or waits; each step returns what
// the owner must send (packet payloads) or deliver (messages), with times passed in.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-protocol/channel_envelope.hpp"

namespace rns::protocol {

// A new channel on a link slower than this starts with every window field at 1.
inline constexpr double kChannelSlowRtt = 1.45;
inline constexpr uint64_t kChannelMaxTries = 5;
inline constexpr double kChannelFastRtt = 0.18;
inline constexpr double kChannelMediumRtt = 0.75;
inline constexpr uint64_t kChannelRoundsToGrow = 10;
// Envelopes waiting out of order. A sender moves on past every envelope proven, so one lost
// envelope lets it run ahead by its rate times the envelope's recovery time (845 were seen at
// a window of 20 under 5% loss). Refusing beyond this bound, unproven, keeps every sequence in
// flight far inside the 32768 counted as new, and a hostile peer at about 1.8 MB per link at
// the 431-byte link MDU.
inline constexpr size_t kChannelReceiveRingLimit = 4096;

enum class EnvelopeState : uint8_t { Received = 0, Sent = 1, Delivered = 2 };

struct ChannelEnvelope {
  base::ByteVec bytes;  // the whole envelope, header included
  std::optional<base::MonoInstant> sent_at;
  uint64_t tries = 0;
  uint16_t message_type = 0;
  uint16_t sequence = 0;
  EnvelopeState state = EnvelopeState::Received;
};

struct ChannelMessage {
  uint16_t message_type = 0;
  base::ByteVec payload;
  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

struct Channel {
  std::deque<ChannelEnvelope> tx_ring;  // oldest first
  std::deque<ChannelEnvelope> rx_ring;  // by distance from next_rx_sequence
  std::vector<uint16_t> registered_types;  // empty: every type is accepted
  uint64_t window = 2;
  uint64_t window_min = 2;
  uint64_t window_max = 5;
  uint64_t window_flexibility = 4;
  uint64_t fast_rounds = 0;
  uint64_t medium_rounds = 0;
  double rtt = 0.0;  // seconds, 0 when unmeasured
  uint16_t next_tx_sequence = 0;
  uint16_t next_rx_sequence = 0;
  bool open = true;
  std::optional<rns::link::DerivedLinkKey> key;  // absent: envelopes travel in the clear
  std::unordered_map<base::Hash32, uint16_t, base::ArrayHash> packet_sequences;
  base::Hash16 link_id{};
};

// What a received packet gave. `taken` is false only when the receive ring was full: the
// caller must not prove such a packet, so that the sender retransmits it.
struct ChannelReceipt {
  bool taken = true;
  std::vector<ChannelMessage> delivered;  // in delivery order
};

struct ChannelSent {
  base::ByteVec packet_payload;  // the envelope, or its token when the channel has a key
  uint16_t sequence = 0;
};

struct ChannelResend {
  uint16_t sequence = 0;
  // The new packet payload, or "channel is closed" when it could not be encrypted.
  std::expected<base::ByteVec, ChannelError> packet_payload;
};

struct ChannelTickResult {
  std::vector<ChannelResend> resend;  // send each in a new packet and track its hash
  std::vector<uint16_t> exhausted;    // past the try limit: the channel is closed
  // The link must be torn down once the pass is over.
  bool teardown() const { return !exhausted.empty(); }
};

// A channel for the link, with the window its RTT (seconds, 0 when unmeasured) calls for.
Channel new_channel(const base::Hash16& link_id, std::optional<rns::link::DerivedLinkKey> key, double rtt);

// Decrypts (with a key) and accepts the payload of a received channel packet.
std::expected<ChannelReceipt, ChannelError> channel_receive(Channel& channel, base::ByteSpan packet_payload);

// Accepts a plaintext envelope: orders it, drops old and duplicate ones, delivers what is due.
std::expected<ChannelReceipt, ChannelError> channel_accept_envelope(Channel& channel, base::ByteSpan envelope);

// Records a new envelope in the transmit ring and gives the payload of its packet.
std::expected<ChannelSent, ChannelError> channel_send(Channel& channel, uint16_t message_type,
                                                      base::ByteSpan payload, base::MonoInstant now);

// Remembers which sequence the sent packet with this hash carried.
void track_channel_packet(Channel& channel, const base::Hash32& packet_hash, uint16_t sequence);

// A delivery proof for `packet_hash`: the sequence it delivered, or none when the channel does
// not track that packet. Grows the window by the link's RTT (seconds; none when unmeasured).
std::optional<uint16_t> channel_mark_delivered(Channel& channel, const base::Hash32& packet_hash,
                                               std::optional<double> link_rtt);

// The first sent, undelivered envelope whose retransmission time-out has run out.
const ChannelEnvelope* find_overdue_envelope(const Channel& channel, base::MonoInstant now);

// The retransmission time-out of an envelope tried `tries` times with `undelivered` in flight.
base::MonoDuration channel_retransmit_timeout(double rtt, uint64_t tries, size_t undelivered);

// Every overdue envelope: counted, shrinking the window, and re-encrypted for a resend, or
// past the try limit (the channel closes).
ChannelTickResult channel_tick(Channel& channel, base::MonoInstant now);

}  // namespace rns::protocol
