// A long stream over lossy, reordering pipes in both directions: envelopes one way, proofs the
// other, with retransmissions driven by the channel's own tick on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "rns-protocol/channel.hpp"
#include "rns-protocol/lossy_pipe_testing.hpp"

namespace rns::protocol::channel_lossy_test {
namespace {

using namespace std::chrono_literals;

constexpr double kLinkRtt = 0.05;  // a fast link: ten proofs raise the window to 48
constexpr uint32_t kMessages = 70'000;  // past the 65536 sequences, so both sides wrap
constexpr auto kStep = 100ms;

struct Packet {
  base::Hash32 hash;
  base::ByteVec payload;
};

base::ByteVec counter_bytes(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

uint32_t counter_of(const base::ByteVec& b) {
  return b.size() == 4 ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3] : ~0u;
}

// The two ends of one link and the pipes between them.
class LossyLink {
 public:
  explicit LossyLink(uint64_t seed, double loss)
      : key_(base::ByteVec(32, 0x21), base::ByteVec(32, 0x42)),
        sender_(new_channel(base::Hash16{7}, key_, kLinkRtt)),
        receiver_(new_channel(base::Hash16{7}, key_, kLinkRtt)),
        forward_(seed, loss, 0.2),
        back_(seed + 1, loss, 0.2) {}

  // One step: send while the window allows, receive and prove, take proofs, tick.
  void step(bool outage) {
    const auto now = clock_.now_mono();
    send_new(now);
    if (outage) {
      forward_.drain();
      back_.drain();
    }
    receive();
    for (const auto& hash : back_.drain()) {
      // A proof of a second copy of an envelope already proven finds nothing to deliver.
      channel_mark_delivered(sender_, hash, kLinkRtt);
      observe();
    }
    auto tick = channel_tick(sender_, now);
    ASSERT_FALSE(tick.teardown()) << "sequence " << tick.exhausted.front() << " ran out of tries";
    for (auto& resend : tick.resend) {
      ASSERT_TRUE(resend.packet_payload.has_value());
      send_packet(resend.sequence, std::move(*resend.packet_payload));
      ++retransmissions_;
    }
    observe();
    clock_.advance(kStep);
  }

  bool done() const { return delivered_ == kMessages && sender_.tx_ring.empty(); }

  uint32_t delivered_ = 0;
  uint32_t retransmissions_ = 0;
  uint64_t largest_window_ = 0;
  uint64_t smallest_window_since_growth_ = UINT64_MAX;
  size_t largest_receive_ring_ = 0;
  Channel& sender() { return sender_; }
  const LossyPipe<Packet>& forward() const { return forward_; }
  const LossyPipe<base::Hash32>& back() const { return back_; }

 private:
  void send_new(base::MonoInstant now) {
    while (next_message_ < kMessages) {
      auto sent = channel_send(sender_, 0x0101, counter_bytes(next_message_), now);
      if (!sent) {
        ASSERT_EQ(sent.error().kind, ChannelError::Kind::NotReady);
        return;
      }
      send_packet(sent->sequence, std::move(sent->packet_payload));
      ++next_message_;
    }
  }

  void send_packet(uint16_t sequence, base::ByteVec payload) {
    base::Hash32 hash{};
    const auto id = counter_bytes(next_packet_++);
    std::copy(id.begin(), id.end(), hash.begin());
    track_channel_packet(sender_, hash, sequence);
    forward_.send(Packet{hash, std::move(payload)});
  }

  void receive() {
    for (const auto& packet : forward_.drain()) {
      const auto receipt = channel_receive(receiver_, packet.payload);
      ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
      if (receipt->taken) back_.send(packet.hash);
      for (const auto& message : receipt->delivered) {
        ASSERT_EQ(counter_of(message.payload), delivered_) << "out of order or repeated";
        ++delivered_;
      }
      largest_receive_ring_ = std::max(largest_receive_ring_, receiver_.rx_ring.size());
    }
  }

  void observe() {
    ASSERT_LE(sender_.window, sender_.window_max);
    largest_window_ = std::max(largest_window_, sender_.window);
    if (largest_window_ == 48) smallest_window_since_growth_ = std::min(smallest_window_since_growth_, sender_.window);
  }

  base::ManualClock clock_;
  rns::link::DerivedLinkKey key_;
  Channel sender_;
  Channel receiver_;
  LossyPipe<Packet> forward_;
  LossyPipe<base::Hash32> back_;
  uint32_t next_message_ = 0;
  uint32_t next_packet_ = 0;
};

TEST(ChannelLossyTest, EveryMessageArrivesOnceInOrderAcrossTheWrap) {
  // 5% each way loses about 10% of round trips. At 10% each way a try fails with p = 0.19 and
  // the five-try limit would close the channel about 0.19^5 * 70000 = 17 times in this run.
  LossyLink link(/*seed=*/11, /*loss=*/0.05);
  // An outage of eight seconds: every envelope in flight times out once, none twice.
  const int outage_from = 300;
  const int outage_to = outage_from + 80;
  for (int i = 0; !link.done(); ++i) {
    ASSERT_LT(i, 200'000) << "stalled at message " << link.delivered_;
    const bool outage = i >= outage_from && i < outage_to;
    ASSERT_NO_FATAL_FAILURE(link.step(outage));
    if (i == outage_from - 1) {
      EXPECT_EQ(link.largest_window_, 48u);  // ten fast proofs raised the maximum, proofs the window
    }
    if (i == outage_to) {
      EXPECT_EQ(link.sender().window, 16u);      // shrunk to the minimum
      EXPECT_EQ(link.sender().window_max, 20u);  // minimum plus flexibility
    }
  }
  EXPECT_EQ(link.delivered_, kMessages);
  EXPECT_EQ(link.sender().next_tx_sequence, kMessages % 65536);
  EXPECT_EQ(link.sender().window, 20u);  // grown back to its maximum
  EXPECT_EQ(link.smallest_window_since_growth_, 16u);
  EXPECT_GT(link.retransmissions_, 0u);
  EXPECT_GT(link.forward().dropped(), 0u);
  EXPECT_GT(link.forward().reordered(), 0u);
  EXPECT_GT(link.back().dropped(), 0u);
  EXPECT_LE(link.largest_receive_ring_, kChannelReceiveRingLimit);
}

}  // namespace
}  // namespace rns::protocol::channel_lossy_test
