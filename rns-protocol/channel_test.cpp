/*
 * Drives the channel functions directly on plain Channel values: sending, receiving, ticking and
 * marking proofs as delivered. Time is passed in as offsets from kStart, so timeouts are checked
 * to the nanosecond without waiting. Tests put a channel near an edge by writing its fields, such
 * as next_rx_sequence just below the wrap, then compare rings, counters and window limits
 * afterwards. Refused packets are checked by comparing a snapshot from before the call with one
 * from after it. The last test feeds thousands of mutated packets to one receiver and checks its
 * ring after each.
 */
#include "rns-protocol/channel.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/mutation_testing.hpp"

namespace rns::protocol::channel_test {
namespace {

using namespace std::chrono_literals;

const base::Hash16 kLinkId{0x4c, 0x49, 0x4e, 0x4b};
const base::MonoInstant kStart{};

// Fills the two 32-byte halves with fill and fill + 1, so equal fills give equal keys and
// test_key(1) and test_key(9) share no byte.
rns::link::DerivedLinkKey test_key(uint8_t fill) {
  return rns::link::DerivedLinkKey(base::ByteVec(32, fill), base::ByteVec(32, static_cast<uint8_t>(fill + 1)));
}

// The payload of a test envelope names its sequence, so a test sees which copy was delivered.
base::ByteVec envelope_for(uint16_t sequence, uint8_t copy = 0) {
  // The sequence goes in high byte first: 0xFFFE with copy 1 gives the payload ff fe 01. The
  // acceptance test rebuilds the sequence from these bytes, because a delivered message carries
  // only a type and a payload.
  const base::ByteVec payload{static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), copy};
  return pack_envelope(0x0101, sequence, payload);
}

// Writes n into the first four bytes, low byte first, and leaves the rest zero, so different
// numbers give different packet hashes without any hashing.
base::Hash32 hash_of(uint32_t n) {
  base::Hash32 h{};
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

std::vector<uint16_t> ring_sequences(const std::deque<ChannelEnvelope>& ring) {
  std::vector<uint16_t> out;
  for (const auto& env : ring) out.push_back(env.sequence);
  return out;
}

// What a received packet may change; compared before and after a refused one.
struct ChannelSnapshot {
  std::vector<uint16_t> rx;
  std::vector<uint16_t> tx;
  uint16_t next_rx;
  uint16_t next_tx;
  uint64_t window;
  bool open;
  size_t tracked;
  // Compares every field, but the rings only by their sequences and packet_sequences only by its
  // size; a change to an envelope's bytes or tries would not show here.
  friend bool operator==(const ChannelSnapshot&, const ChannelSnapshot&) = default;
};

ChannelSnapshot snapshot(const Channel& ch) {
  return {ring_sequences(ch.rx_ring), ring_sequences(ch.tx_ring), ch.next_rx_sequence, ch.next_tx_sequence,
          ch.window, ch.open, ch.packet_sequences.size()};
}

TEST(ChannelTest, NewChannelWindowFollowsTheLinkRtt) {
  struct Case {
    double rtt;
    uint64_t window, min, max, flexibility;
  };
  // The switch to the slow profile lies between 1.45 and 1.46 seconds. An RTT of 0.0, as most
  // tests here pass, gets the profile with a window of 2 and a maximum of 5.
  for (const auto& c : {Case{0.0, 2, 2, 5, 4}, Case{0.3, 2, 2, 5, 4}, Case{1.45, 2, 2, 5, 4}, Case{1.46, 1, 1, 1, 1},
                        Case{2.0, 1, 1, 1, 1}}) {
    SCOPED_TRACE(c.rtt);
    const Channel ch = new_channel(kLinkId, std::nullopt, c.rtt);
    EXPECT_EQ(ch.window, c.window);
    EXPECT_EQ(ch.window_min, c.min);
    EXPECT_EQ(ch.window_max, c.max);
    EXPECT_EQ(ch.window_flexibility, c.flexibility);
    EXPECT_EQ(ch.rtt, c.rtt);
    EXPECT_TRUE(ch.open);
    EXPECT_EQ(ch.next_tx_sequence, 0);
    EXPECT_EQ(ch.next_rx_sequence, 0);
  }
}

TEST(ChannelTest, AcceptanceOrdersDropsAndWraps) {
  struct Case {
    const char* name;
    uint16_t expected;                // next_rx_sequence before the arrivals
    std::vector<uint16_t> arrivals;   // envelopes in arrival order (copy 0, or 1 when repeated)
    std::vector<uint16_t> delivered;  // in delivery order
    std::vector<uint16_t> waiting;    // left in the receive ring
    uint16_t next;
  };
  // Age is judged by the distance uint16(sequence - expected): below 0x8000 is new, the rest is
  // old. With 0xFFF0 expected, 0x0031 is 0x41 ahead and kept; with 3 expected, 0xFFFA is 0xFFF7
  // ahead and therefore old. The ring is sorted by the same distance, which is why 0xFFFF comes
  // before 0 when 0xFFFD is expected.
  const std::vector<Case> cases = {
      {"in order", 0, {0, 1, 2}, {0, 1, 2}, {}, 3},
      {"one then zero", 0, {1, 0}, {0, 1}, {}, 2},
      {"gap kept sorted", 10, {14, 12, 13}, {}, {12, 13, 14}, 10},
      {"ahead past the wrap is kept", 0xFFF0, {0x0010}, {}, {0x0010}, 0xFFF0},
      {"far ahead past the wrap is kept too", 0xFFF0, {0x0031}, {}, {0x0031}, 0xFFF0},
      {"behind is old", 100, {99}, {}, {}, 100},
      {"half the space ahead is new", 0, {0x7FFF}, {}, {0x7FFF}, 0},
      {"more than half ahead is old", 0, {0x8000}, {}, {}, 0},
      {"late copy from before the wrap is old", 3, {0xFFFA}, {}, {}, 3},
      {"duplicate in the ring", 0, {5, 5}, {}, {5}, 0},
      {"delivered sequence repeated", 0, {0, 0}, {0}, {}, 1},
      {"65535 is followed by 0", 0xFFFE, {0, 0xFFFF, 0xFFFE}, {0xFFFE, 0xFFFF, 0}, {}, 1},
      {"ring ordered across the wrap", 0xFFFD, {1, 0xFFFF, 0}, {}, {0xFFFF, 0, 1}, 0xFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
    ch.next_rx_sequence = c.expected;
    std::vector<uint16_t> delivered;
    std::vector<uint16_t> seen;
    for (uint16_t s : c.arrivals) {
      // Counts the earlier arrivals of this sequence, so a first arrival is copy 0 and a repeat is
      // copy 1.
      const auto copy = static_cast<uint8_t>(std::count(seen.begin(), seen.end(), s));
      seen.push_back(s);
      auto receipt = channel_accept_envelope(ch, envelope_for(s, copy));
      ASSERT_TRUE(receipt.has_value());
      // Old and duplicate envelopes are also reported as taken, although nothing is delivered for
      // them.
      EXPECT_TRUE(receipt->taken);
      for (const auto& m : receipt->delivered) {
        EXPECT_EQ(m.payload[2], 0) << "a later copy was delivered";
        delivered.push_back(static_cast<uint16_t>((m.payload[0] << 8) | m.payload[1]));
      }
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(ring_sequences(ch.rx_ring), c.waiting);
    EXPECT_EQ(ch.next_rx_sequence, c.next);
  }
}

TEST(ChannelTest, ShortAndEmptyEnvelopesAreRefusedAndChangeNothing) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  const auto before = snapshot(ch);
  // An envelope's header is six bytes, so five is the longest input that is too short.
  for (size_t n : {0, 1, 5}) {
    SCOPED_TRACE(n);
    const auto receipt = channel_receive(ch, base::ByteVec(n, 0));
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message(), "invalid envelope");
    EXPECT_EQ(snapshot(ch), before);
  }
  // Six bytes are a whole envelope of type 7 and sequence 0 with no payload. The last two header
  // bytes are ffff although nothing follows them, and the envelope is accepted all the same.
  const auto six = channel_receive(ch, *base::from_hex("00070000ffff"));
  ASSERT_TRUE(six.has_value());
  ASSERT_EQ(six->delivered.size(), 1u);
  EXPECT_EQ(six->delivered[0], (ChannelMessage{7, {}}));
}

TEST(ChannelTest, RegisteredTypesRefuseOthers) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  // Once a type is registered, others are refused. Channels that leave this field alone accept any
  // type, as type 7 in the test above shows.
  ch.registered_types = {0x0101};
  const auto refused = channel_accept_envelope(ch, pack_envelope(0x0abc, 0, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unknown message type: 0x0ABC");
  // The refusal must not use up sequence 0; otherwise the valid envelope sent next with that
  // sequence would count as old.
  EXPECT_EQ(ch.next_rx_sequence, 0);
  EXPECT_TRUE(channel_accept_envelope(ch, envelope_for(0)).has_value());
  EXPECT_EQ(ch.next_rx_sequence, 1);
}

TEST(ChannelTest, EncryptedEnvelopesRoundTripAndForeignTokensAreRefused) {
  Channel sender = new_channel(kLinkId, test_key(1), 0.1);
  Channel receiver = new_channel(kLinkId, test_key(1), 0.1);
  Channel stranger = new_channel(kLinkId, test_key(9), 0.1);
  const auto sent = channel_send(sender, 0x0202, base::as_span("secret"), kStart);
  ASSERT_TRUE(sent.has_value());
  // The ring holds the plain envelope while the packet holds the encrypted one, so a
  // retransmission can encrypt the stored bytes again.
  EXPECT_NE(sent->packet_payload, sender.tx_ring.front().bytes);

  const auto before = snapshot(stranger);
  const auto refused = channel_receive(stranger, sent->packet_payload);
  ASSERT_FALSE(refused.has_value());
  // A token that does not decrypt gives the same message as a closed channel, yet the snapshot
  // shows that the stranger's channel stays open. The message alone does not tell the state of
  // ch.open.
  EXPECT_EQ(refused.error().message(), "channel is closed");
  EXPECT_EQ(snapshot(stranger), before);

  const auto got = channel_receive(receiver, sent->packet_payload);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->delivered.size(), 1u);
  EXPECT_EQ(got->delivered[0].message_type, 0x0202);
  EXPECT_EQ(std::string(got->delivered[0].payload.begin(), got->delivered[0].payload.end()), "secret");
}

TEST(ChannelTest, SendStopsAtTheWindowWithoutTakingASequence) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  // A window of 2 lets two unproven envelopes out, sequences 0 and 1. Without a key the packet
  // payload is the packed envelope itself.
  for (uint16_t s : {0, 1}) {
    const auto sent = channel_send(ch, 1, base::as_span("x"), kStart);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->sequence, s);
    EXPECT_EQ(sent->packet_payload, pack_envelope(1, s, base::as_span("x")));
  }
  const auto third = channel_send(ch, 1, base::as_span("x"), kStart);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "channel not ready to send");
  EXPECT_EQ(ch.next_tx_sequence, 2);
  EXPECT_EQ(ch.tx_ring.size(), 2u);

  ch.open = false;
  // The window is still full here, so this also fixes the order of the checks: closed is reported
  // ahead of not ready.
  const auto closed = channel_send(ch, 1, base::as_span("x"), kStart);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "channel is closed");
}

TEST(ChannelTest, EnvelopeThatCannotBeEncryptedStaysRecordedForTheTick) {
  // Halves of a length no token takes: every encryption fails.
  Channel ch = new_channel(kLinkId, rns::link::DerivedLinkKey(base::ByteVec(5, 1), base::ByteVec(5, 2)), 0.0);
  const auto sent = channel_send(ch, 1, base::as_span("x"), kStart);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "channel is closed");
  // The sequence is taken and the envelope is in the ring before encryption is tried, so a failed
  // send must not be answered by sending the message again as if nothing had been queued.
  EXPECT_EQ(ch.next_tx_sequence, 1);
  ASSERT_EQ(ch.tx_ring.size(), 1u);
  EXPECT_TRUE(ch.open);

  // One second is well past the 62.5 ms timeout of a first try at RTT 0. The tick still lists the
  // envelope, with an error in place of its payload.
  const auto tick = channel_tick(ch, kStart + 1s);
  ASSERT_EQ(tick.resend.size(), 1u);
  EXPECT_EQ(tick.resend[0].sequence, 0);
  ASSERT_FALSE(tick.resend[0].packet_payload.has_value());
  EXPECT_EQ(tick.resend[0].packet_payload.error().message(), "channel is closed");
  EXPECT_EQ(ch.tx_ring.front().tries, 2u);  // counted all the same
}

TEST(ChannelTest, SequenceWrapsOnTheSendingSide) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  ch.next_tx_sequence = 0xFFFF;
  // The window of 2 has room for exactly these two sends, one on each side of the wrap.
  EXPECT_EQ(channel_send(ch, 1, {}, kStart)->sequence, 0xFFFF);
  EXPECT_EQ(channel_send(ch, 1, {}, kStart)->sequence, 0);
}

TEST(ChannelTest, RetransmitTimeoutValues) {
  struct Case {
    double rtt;
    uint64_t tries;
    size_t undelivered;
    base::MonoDuration expected;
  };
  // The values follow max(rtt * 2.5, 25 ms) * (undelivered + 1.5) * 1.5^(tries - 1). For RTT 0.1,
  // two tries and one undelivered envelope: 250 ms * 2.5 * 1.5 = 937.5 ms. For the last case: 125
  // ms * 49.5 = 6187.5 ms, times 1.5^4 = 5.0625, gives 31324.21875 ms.
  const std::vector<Case> cases = {
      {0.1, 1, 1, 625ms},
      {0.1, 2, 1, 937500us},
      {0.0, 1, 1, 62500us},
      {0.0, 0, 1, 62500us},  // an unsent try count counts as one
      {0.005, 1, 0, 37500us},  // rtt * 2.5 below the 25 ms floor
      {0.05, 1, 48, 6187500us},
      {0.05, 5, 48, 31324218750ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt << " " << c.tries << " " << c.undelivered);
    EXPECT_EQ(channel_retransmit_timeout(c.rtt, c.tries, c.undelivered), c.expected);
  }
}

TEST(ChannelTest, OverdueEnvelopeIsRetriedFourTimesThenTheChannelCloses) {
  Channel ch = new_channel(kLinkId, test_key(3), 0.0);
  ASSERT_TRUE(channel_send(ch, 1, base::as_span("once"), kStart).has_value());
  base::MonoInstant now = kStart;
  for (uint64_t tries = 1; tries <= kChannelMaxTries; ++tries) {
    SCOPED_TRACE(tries);
    const auto timeout = channel_retransmit_timeout(0.0, tries, 1);
    // One nanosecond early nothing is due; at exactly the timeout the envelope is. Both the finder
    // and the tick are held to this edge.
    EXPECT_EQ(find_overdue_envelope(ch, now + timeout - 1ns), nullptr);
    EXPECT_TRUE(channel_tick(ch, now + timeout - 1ns).resend.empty());
    // Each timeout runs from the latest transmission, not from the first: the first retry comes at
    // 62.5 ms and the second 93.75 ms later, at 156.25 ms.
    now += timeout;
    ASSERT_NE(find_overdue_envelope(ch, now), nullptr);
    const auto result = channel_tick(ch, now);
    if (tries < kChannelMaxTries) {
      ASSERT_EQ(result.resend.size(), 1u);
      EXPECT_FALSE(result.teardown());
      ASSERT_TRUE(result.resend[0].packet_payload.has_value());
      // Compares the decrypted contents, which must be the same envelope with the same sequence on
      // every retry; a new sequence would make the receiver see a second message.
      const auto plain = rns::link::link_decrypt(*ch.key, *result.resend[0].packet_payload);
      EXPECT_EQ(*plain, pack_envelope(1, 0, base::as_span("once")));
      EXPECT_EQ(ch.tx_ring.front().tries, tries + 1);
      EXPECT_TRUE(ch.open);
    } else {
      EXPECT_TRUE(result.resend.empty());
      // The tick that finds the tries used up reports the sequence as exhausted instead of
      // resending it, and closes the channel itself.
      EXPECT_EQ(result.exhausted, std::vector<uint16_t>{0});
      EXPECT_TRUE(result.teardown());
      EXPECT_FALSE(ch.open);
    }
  }
  EXPECT_EQ(channel_send(ch, 1, {}, now).error().message(), "channel is closed");
}

TEST(ChannelTest, RetransmissionsShrinkTheWindowToItsBounds) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  // Set by hand above the starting values so that there is room to shrink and ten envelopes can be
  // outstanding at once.
  ch.window = 10;
  ch.window_max = 12;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(channel_send(ch, 1, {}, kStart).has_value());
  // With ten undelivered envelopes the timeout is 25 ms * 11.5 = 287.5 ms, so one second makes all
  // of them overdue in a single tick. Ten retries would take the window below zero if it had no
  // lower bound.
  const auto result = channel_tick(ch, kStart + 1s);
  EXPECT_EQ(result.resend.size(), 10u);
  EXPECT_EQ(ch.window, 2u);      // window_min
  EXPECT_EQ(ch.window_max, 6u);  // window_min + window_flexibility
  for (size_t i = 0; i < result.resend.size(); ++i) EXPECT_EQ(result.resend[i].sequence, i);  // ring order
}

TEST(ChannelTest, ProofsGrowTheWindowAndCountRoundsByRtt) {
  struct Case {
    std::optional<double> rtt;
    uint64_t window_max, window_min;
  };
  // Ten proofs at 0.5 s raise the limits to the middle step and ten at 0.1 s to the top one. A
  // slow RTT of 0.9 s, a missing RTT and an RTT of 0 leave them as they were.
  for (const auto& c : {Case{0.5, 12, 5}, Case{0.1, 48, 16}, Case{0.9, 5, 2}, Case{std::nullopt, 5, 2},
                        Case{0.0, 5, 2}}) {
    SCOPED_TRACE(c.rtt.value_or(-1));
    Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
    for (uint32_t i = 0; i < 10; ++i) {
      const auto sent = channel_send(ch, 1, {}, kStart);
      ASSERT_TRUE(sent.has_value());
      track_channel_packet(ch, hash_of(i), sent->sequence);
      if (i < 9) {
        EXPECT_EQ(ch.window_max, 5u);  // nothing changes before the tenth
      }
      EXPECT_EQ(channel_mark_delivered(ch, hash_of(i), c.rtt), sent->sequence);
    }
    EXPECT_EQ(ch.window_max, c.window_max);
    EXPECT_EQ(ch.window_min, c.window_min);
    // From 2 the window reaches 5 after three proofs and is held there. The tenth proof raises the
    // maximum, but the window does not grow past the old one in the same call.
    EXPECT_EQ(ch.window, 5u);  // grew to the maximum of the moment, one per proof
    EXPECT_TRUE(ch.tx_ring.empty());
  }
}

TEST(ChannelTest, DeliveredEnvelopesLeaveTheRingFromTheFrontOnly) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  for (uint32_t i = 0; i < 2; ++i) track_channel_packet(ch, hash_of(i), channel_send(ch, 1, {}, kStart)->sequence);
  // The proof for sequence 1 is accepted out of order, but the envelope stays in the ring behind
  // the unproven 0. Once 0 is proven, both leave together.
  EXPECT_EQ(channel_mark_delivered(ch, hash_of(1), std::nullopt), 1);
  EXPECT_EQ(ring_sequences(ch.tx_ring), (std::vector<uint16_t>{0, 1}));
  // Even after an hour the finder returns sequence 0 and not the delivered envelope behind it.
  EXPECT_EQ(find_overdue_envelope(ch, kStart + 1h)->sequence, 0);
  EXPECT_EQ(channel_mark_delivered(ch, hash_of(0), std::nullopt), 0);
  EXPECT_TRUE(ch.tx_ring.empty());
  EXPECT_EQ(channel_mark_delivered(ch, hash_of(7), std::nullopt), std::nullopt);
}

TEST(ChannelTest, ProofOfAnEarlierCopyCannotDeliverTheEnvelopeThatReusesItsSequence) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  ch.next_tx_sequence = 7;
  track_channel_packet(ch, hash_of(1), channel_send(ch, 1, {}, kStart)->sequence);
  const auto retry = channel_tick(ch, kStart + 1s);
  ASSERT_EQ(retry.resend.size(), 1u);
  // The retry is a new packet with its own hash, so two hashes now lead to sequence 7.
  track_channel_packet(ch, hash_of(2), retry.resend[0].sequence);
  EXPECT_EQ(channel_mark_delivered(ch, hash_of(2), 0.1), 7);
  // Proof of one copy must forget the hashes of all copies. If hash 1 stayed, its late proof would
  // mark the next envelope numbered 7 as delivered although it may never have arrived.
  EXPECT_TRUE(ch.packet_sequences.empty());

  ch.next_tx_sequence = 7;  // the sequence has come round again
  track_channel_packet(ch, hash_of(3), channel_send(ch, 1, {}, kStart + 2s)->sequence);
  EXPECT_EQ(channel_mark_delivered(ch, hash_of(1), 0.1), std::nullopt);
  EXPECT_EQ(ch.tx_ring.front().state, EnvelopeState::Sent);
}

TEST(ChannelTest, FullReceiveRingRefusesButStillTakesTheExpectedEnvelope) {
  Channel ch = new_channel(kLinkId, std::nullopt, 0.0);
  // Leaves out sequence 0, the expected one, so nothing can be delivered and the ring fills to its
  // limit.
  for (uint16_t s = 1; s <= kChannelReceiveRingLimit; ++s) ASSERT_TRUE(channel_accept_envelope(ch, envelope_for(s)));
  const auto before = snapshot(ch);
  const auto refused = channel_accept_envelope(ch, envelope_for(kChannelReceiveRingLimit + 1));
  ASSERT_TRUE(refused.has_value());
  // A full ring is not an error: the call succeeds with taken false, and the envelope can be
  // accepted later when it is sent again.
  EXPECT_FALSE(refused->taken);
  EXPECT_EQ(snapshot(ch), before);
  // Duplicates and old copies are still taken, so that their proofs stop the sender.
  EXPECT_TRUE(channel_accept_envelope(ch, envelope_for(5))->taken);

  // The expected envelope gets in although the ring is full, because it goes straight to delivery
  // and frees all that waited behind it. Refusing it would leave the ring full for good.
  const auto flushed = channel_accept_envelope(ch, envelope_for(0));
  ASSERT_TRUE(flushed.has_value());
  EXPECT_TRUE(flushed->taken);
  EXPECT_EQ(flushed->delivered.size(), kChannelReceiveRingLimit + 1);
  EXPECT_TRUE(ch.rx_ring.empty());
}

// The receive ring stays ordered by distance, free of duplicates, of the expected sequence
// and of old sequences, and within its bound.
void expect_receive_ring_sound(const Channel& ch) {
  ASSERT_LE(ch.rx_ring.size(), kChannelReceiveRingLimit);
  uint32_t previous = 0;
  for (const auto& env : ch.rx_ring) {
    // The cast back to 16 bits keeps the distance right across the wrap: with 0xFFFD expected,
    // sequence 1 is 4 ahead.
    const uint16_t distance = static_cast<uint16_t>(env.sequence - ch.next_rx_sequence);
    // Strictly greater, starting from 0, covers three rules at once: sorted order, no duplicates,
    // and no envelope at distance 0, which should have been delivered.
    ASSERT_GT(distance, previous);
    ASSERT_LT(distance, 0x8000);
    previous = distance;
  }
}

TEST(ChannelTest, MutatedPacketsOnTheReceivePathAreRefusedWithoutChangeOrKeepTheRingSound) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    std::optional<rns::link::DerivedLinkKey> key;
    if (keyed) key = test_key(5);
    Channel sender = new_channel(kLinkId, key, 0.0);
    Channel receiver = new_channel(kLinkId, key, 0.0);
    // No proofs come back in this test, so the window must be wide enough for all 64 sends.
    sender.window = 1'000'000;
    std::vector<base::ByteVec> valid;
    for (int i = 0; i < 64; ++i) valid.push_back(channel_send(sender, 0x0101, envelope_for(0), kStart)->packet_payload);
    base::Mutator mutator(20240611 + keyed, valid);
    for (int i = 0; i < 3000; ++i) {
      // One receiver takes all 3000 packets of a round, so later ones meet whatever ring and
      // expected sequence the earlier ones left.
      const base::ByteVec bytes = mutator.next();
      const auto before = snapshot(receiver);
      const auto receipt = channel_receive(receiver, bytes);
      if (!receipt) {
        ASSERT_EQ(snapshot(receiver), before);
        const auto kind = receipt.error().kind;
        // With a key, damage shows up as a failed decryption, reported as Closed. Without one, the
        // bytes reach the envelope parser, and the only refusal possible is InvalidEnvelope.
        ASSERT_TRUE(kind == (keyed ? ChannelError::Kind::Closed : ChannelError::Kind::InvalidEnvelope));
      }
      expect_receive_ring_sound(receiver);
    }
  }
}

}  // namespace
}  // namespace rns::protocol::channel_test
