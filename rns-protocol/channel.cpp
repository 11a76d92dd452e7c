/*
 * Keeps both directions of one ordered message stream on 16-bit sequence numbers that wrap.
 * Sending appends an envelope to the transmit ring while fewer than `window` are undelivered; the
 * caller then reports the hash of the packet that carried it, and a proof for that hash settles
 * the envelope and widens the window. The tick finds envelopes past their time-out, seals them
 * again and narrows the window, or closes the channel when tries run out. Receiving opens the
 * payload, delivers the expected envelope with those waiting behind it, and parks early ones in
 * the receive ring.
 */
#include "rns-protocol/channel.hpp"

#include <algorithm>
#include <cmath>

namespace rns::protocol {
namespace {

// Sequences within half the sequence space ahead of the expected one are new; the rest are
// old copies, also across the wrap.
constexpr uint16_t kChannelHalfSpace = 0x8000;

// Subtraction modulo 65536: from 65535 to 2 is 3, while from 5 back to 3 is 65534, which lands in
// the old half.
uint16_t channel_distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

size_t channel_undelivered(const Channel& channel) {
  return static_cast<size_t>(std::count_if(channel.tx_ring.begin(), channel.tx_ring.end(), [](const auto& env) {
    return env.state != EnvelopeState::Delivered;
  }));
}

ChannelMessage channel_message_of(const ChannelEnvelope& env) {
  return ChannelMessage{env.message_type, base::ByteVec(env.bytes.begin() + kEnvelopeHeaderSize, env.bytes.end())};
}

// Hands out every envelope that is now next in line.
void channel_deliver_due(Channel& channel, std::vector<ChannelMessage>& out) {
  while (!channel.rx_ring.empty() && channel.rx_ring.front().sequence == channel.next_rx_sequence) {
    out.push_back(channel_message_of(channel.rx_ring.front()));
    channel.rx_ring.pop_front();
    ++channel.next_rx_sequence;
  }
}

std::expected<base::ByteVec, ChannelError> channel_seal(const Channel& channel, base::ByteSpan envelope) {
  if (!channel.key) return base::ByteVec(envelope.begin(), envelope.end());
  auto token = rns::link::link_encrypt(*channel.key, envelope);
  if (!token) return std::unexpected(ChannelError{ChannelError::Kind::Closed});
  return std::move(*token);
}

void channel_count_round(Channel& channel, std::optional<double> link_rtt) {
  if (!link_rtt || *link_rtt <= 0.0) return;
  const double r = *link_rtt;
  if (r > kChannelMediumRtt) {
    channel.fast_rounds = 0;
    channel.medium_rounds = 0;
  } else if (r > kChannelFastRtt) {
    channel.fast_rounds = 0;
    // Equality makes the limit rise once, on the tenth round. Later rounds only count on, so a
    // maximum that has since shrunk stays down until a slower round resets the counter.
    if (++channel.medium_rounds == kChannelRoundsToGrow && channel.window_max < 12) {
      channel.window_max = 12;
      channel.window_min = 5;
    }
  } else if (++channel.fast_rounds == kChannelRoundsToGrow && channel.window_max < 48) {
    channel.window_max = 48;
    channel.window_min = 16;
  }
}

// Window and maximum fall together until the maximum is the minimum plus the flexibility. From
// 48/48 with minimum 16 and flexibility 4, 32 calls leave the window at 16 and the maximum at 20.
void channel_shrink_window(Channel& channel) {
  if (channel.window <= channel.window_min) return;
  --channel.window;
  if (channel.window_max > channel.window_min + channel.window_flexibility) --channel.window_max;
}

bool channel_is_overdue(const ChannelEnvelope& env, const Channel& channel, size_t undelivered,
                        base::MonoInstant now) {
  if (env.state == EnvelopeState::Delivered || !env.sent_at) return false;
  // A `now` earlier than the send time counts as no time elapsed.
  const auto elapsed = std::max(now - *env.sent_at, base::MonoDuration::zero());
  return elapsed >= channel_retransmit_timeout(channel.rtt, env.tries, undelivered);
}

}  // namespace

Channel new_channel(const base::Hash16& link_id, std::optional<rns::link::DerivedLinkKey> key, double rtt) {
  Channel channel;
  if (rtt > kChannelSlowRtt) {
    channel.window = channel.window_min = channel.window_max = channel.window_flexibility = 1;
  }
  channel.rtt = rtt;
  channel.key = std::move(key);
  channel.link_id = link_id;
  return channel;
}

std::expected<ChannelReceipt, ChannelError> channel_receive(Channel& channel, base::ByteSpan packet_payload) {
  if (!channel.key) {
    if (packet_payload.empty()) return std::unexpected(ChannelError{ChannelError::Kind::InvalidEnvelope});
    return channel_accept_envelope(channel, packet_payload);
  }
  auto plain = rns::link::link_decrypt(*channel.key, packet_payload);
  if (!plain) return std::unexpected(ChannelError{ChannelError::Kind::Closed});
  return channel_accept_envelope(channel, *plain);
}

std::expected<ChannelReceipt, ChannelError> channel_accept_envelope(Channel& channel, base::ByteSpan envelope) {
  auto view = parse_envelope(envelope);
  if (!view) return std::unexpected(view.error());
  const auto& types = channel.registered_types;
  // Tested before any sequence state changes, so a refused type leaves next_rx_sequence where it
  // was.
  if (!types.empty() && std::find(types.begin(), types.end(), view->message_type) == types.end()) {
    return std::unexpected(ChannelError{ChannelError::Kind::UnknownMessageType, view->message_type});
  }
  ChannelReceipt receipt;
  const uint16_t e = channel.next_rx_sequence;
  const uint16_t distance = channel_distance(e, view->sequence);
  if (distance >= kChannelHalfSpace) return receipt;  // an old copy: proven again, not delivered
  if (distance == 0) {
    receipt.delivered.push_back(ChannelMessage{view->message_type, base::ByteVec(view->payload.begin(),
                                                                                 view->payload.end())});
    ++channel.next_rx_sequence;
    // The gap may just have closed: with 6 and 7 waiting, the arrival of 5 delivers 5, 6 and 7 and
    // leaves 8 expected.
    channel_deliver_due(channel, receipt.delivered);
    return receipt;
  }
  auto& ring = channel.rx_ring;
  // Most arrivals extend the ring at its end.
  const bool beyond_last = ring.empty() || channel_distance(e, ring.back().sequence) < distance;
  // Order is by distance, not by number: when 65534 is expected, 65535 (distance 1) stands before
  // 0 (distance 2).
  const auto at = beyond_last ? ring.end() : std::find_if(ring.begin(), ring.end(), [&](const ChannelEnvelope& env) {
    return channel_distance(e, env.sequence) >= distance;
  });
  if (at != ring.end() && at->sequence == view->sequence) return receipt;  // duplicate
  // Comes after the duplicate test, so a copy of a waiting envelope still counts as taken when the
  // ring is full. The expected envelope returned earlier, so a full ring can always drain.
  if (ring.size() >= kChannelReceiveRingLimit) {
    receipt.taken = false;
    return receipt;
  }
  // The bytes are copied because the view may point into a decrypted buffer that ends with the
  // caller.
  ring.insert(at, ChannelEnvelope{base::ByteVec(envelope.begin(), envelope.end()), std::nullopt, 0,
                                  view->message_type, view->sequence, EnvelopeState::Received});
  return receipt;
}

std::expected<ChannelSent, ChannelError> channel_send(Channel& channel, uint16_t message_type,
                                                      base::ByteSpan payload, base::MonoInstant now) {
  if (!channel.open) return std::unexpected(ChannelError{ChannelError::Kind::Closed});
  // Counts undelivered envelopes, not the ring's size: proven ones held behind an unproven front
  // take no room in the window.
  if (channel_undelivered(channel) >= channel.window) {
    return std::unexpected(ChannelError{ChannelError::Kind::NotReady});
  }
  // Taken only once the send is admitted, so a refusal leaves no gap in the numbers;
  // channel_mark_delivered indexes the ring on that basis.
  const uint16_t sequence = channel.next_tx_sequence++;
  auto& env = channel.tx_ring.emplace_back(ChannelEnvelope{pack_envelope(message_type, sequence, payload), now, 1,
                                                           message_type, sequence, EnvelopeState::Sent});
  // On failure the envelope stays recorded and goes out again on a later tick.
  auto sealed = channel_seal(channel, env.bytes);
  if (!sealed) return std::unexpected(sealed.error());
  return ChannelSent{std::move(*sealed), sequence};
}

void track_channel_packet(Channel& channel, const base::Hash32& packet_hash, uint16_t sequence) {
  channel.packet_sequences[packet_hash] = sequence;
}

std::optional<uint16_t> channel_mark_delivered(Channel& channel, const base::Hash32& packet_hash,
                                               std::optional<double> link_rtt) {
  const auto found = channel.packet_sequences.find(packet_hash);
  if (found == channel.packet_sequences.end()) return std::nullopt;
  const uint16_t sequence = found->second;
  // Every copy of this envelope is settled now: a hash left behind would, after the sequence
  // wraps, let a late proof of this envelope deliver a newer one that reuses its number.
  std::erase_if(channel.packet_sequences, [&](const auto& entry) { return entry.second == sequence; });
  auto& ring = channel.tx_ring;
  // Sends append consecutive sequences and only the front is removed, so the ring is indexed
  // by the distance from its first sequence.
  if (!ring.empty()) {
    // With 65534 at the front, sequence 1 has index 3. A sequence already removed from the front
    // gives an index past the end and is ignored.
    const uint16_t index = channel_distance(ring.front().sequence, sequence);
    if (index < ring.size()) ring[index].state = EnvelopeState::Delivered;
  }
  while (!ring.empty() && ring.front().state == EnvelopeState::Delivered) ring.pop_front();
  if (channel.window < channel.window_max) ++channel.window;
  channel_count_round(channel, link_rtt);
  return sequence;
}

base::MonoDuration channel_retransmit_timeout(double rtt, uint64_t tries, size_t undelivered) {
  const double growth = std::pow(1.5, static_cast<double>(std::max<uint64_t>(tries, 1) - 1));
  const double base_time = std::max(rtt * 2.5, 0.025);
  // Clamped so that a huge try count cannot overflow the conversion.
  const double seconds = std::clamp(growth * base_time * (static_cast<double>(undelivered) + 1.5), 0.025, 1e9);
  return std::chrono::round<base::MonoDuration>(std::chrono::duration<double>(seconds));
}

const ChannelEnvelope* find_overdue_envelope(const Channel& channel, base::MonoInstant now) {
  const size_t undelivered = channel_undelivered(channel);
  for (const auto& env : channel.tx_ring) {
    if (channel_is_overdue(env, channel, undelivered, now)) return &env;
  }
  return nullptr;
}

ChannelTickResult channel_tick(Channel& channel, base::MonoInstant now) {
  // Counted once, so every envelope in this pass is judged by the same load.
  const size_t undelivered = channel_undelivered(channel);
  std::vector<ChannelEnvelope*> overdue;
  for (auto& env : channel.tx_ring) {
    if (channel_is_overdue(env, channel, undelivered, now)) overdue.push_back(&env);
  }
  ChannelTickResult result;
  for (ChannelEnvelope* env : overdue) {
    // The first send was try 1, so an envelope is resent at tries 2 to 5 and given up at 6. Others
    // overdue in the same pass are still resent after the channel closes.
    if (++env->tries > kChannelMaxTries) {
      channel.open = false;
      result.exhausted.push_back(env->sequence);
      continue;
    }
    env->sent_at = now;
    channel_shrink_window(channel);
    // The stored envelope keeps its sequence and is sealed afresh; a sealing failure travels in
    // the result and has already used up a try.
    result.resend.push_back(ChannelResend{env->sequence, channel_seal(channel, env->bytes)});
  }
  return result;
}

}  // namespace rns::protocol
