// Both ends of a resource transfer over lossy, reordering pipes, driven on a manual clock
// by their owners' loops and watchdogs.

#include "rns-protocol/resource.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-protocol/lossy_pipe_testing.hpp"

namespace rns::protocol::resource_test {
namespace {

using std::chrono::milliseconds;

// The kind also tells how to read the payload. Advertisements, requests and hashmap updates are
// sealed with the link key; parts and proofs travel as they are.
enum class Kind { Advertisement, Request, Hmu, Part, Proof };

struct Packet {
  Kind kind;
  base::ByteVec payload;
  // Set when the receiving end flips a bit on arrival, so that it can check that this very part
  // was refused.
  bool altered = false;
};

// Totals over the life of a Link, not per transfer: a test reads them once its last segment is
// through.
struct Counts {
  size_t readvertisements = 0;
  size_t rerequests = 0;
  size_t hashmap_updates = 0;
  size_t altered_dropped = 0;
  // Transfers that ended with the sender not Complete.
  size_t lost_proofs = 0;
};

// One link: the sender's and the receiver's owner, each with its half of the traffic.
class Link {
 public:
  // The return pipe takes the next seed, so that the two directions do not lose the same packets
  // in step. The keys are fresh on each run.
  Link(uint64_t seed, double loss)
      : to_receiver_(seed, loss, 0.10),
        to_sender_(seed + 1, loss, 0.10),
        key_(rns::crypto::random_bytes(32), rns::crypto::random_bytes(32)) {}

  // The function refers to this Link's key, so it must not outlive the Link.
  ResourceEncryptFn encryptor() const {
    return [this](base::ByteSpan in) { return rns::link::link_encrypt(key_, in).value(); };
  }

  // Sends one segment and runs both ends until the sender is done (proved or failed).
  // Gives the segment as the receiver keeps it, or nothing when the receiver did not finish.
  std::optional<HeldSegment> transfer(ResourceSegment segment) {
    // Replaces the ends of the previous transfer. The clock, the pipes and the part counter carry
    // on, as they would on a link that stays open.
    sender_.emplace(std::move(segment), milliseconds(50), clock_.now_mono());
    receiver_.reset();
    received_.reset();
    // The one direct call to advertise_resource. From here on parts leave just as answers to
    // requests, and further advertisements come from the watchdog.
    route_to_receiver(advertise_resource(*sender_, clock_.now_mono()));
    // At 10 ms a tick the limit is 2000 s of simulated time, well past the sender's own silence
    // limit. The loop goes on after the receiver has finished, since the sender still needs the
    // proof.
    for (int tick = 0; tick < 200'000 && !sender_done(); ++tick) {
      clock_.advance(milliseconds(10));
      const auto now = clock_.now_mono();
      for (auto& p : to_receiver_.drain()) receiver_take(p, now);
      for (auto& p : to_sender_.drain()) sender_take(p, now);
      for (auto& a : resource_sender_watchdog(*sender_, now)) {
        if (a.is<ResourceAction::SendAdvertisement>()) ++counts.readvertisements;
        route_to_receiver(std::move(a));
      }
      // A receiver that holds the segment has nothing more to ask for, so its watchdog rests.
      if (receiver_ && !received_) {
        for (auto& a : resource_receiver_watchdog(*receiver_, now)) {
          if (a.is<ResourceAction::SendRequest>()) ++counts.rerequests;
          route_to_sender(std::move(a));
        }
      }
    }
    if (sender_->state != ResourceState::Complete) ++counts.lost_proofs;
    return std::move(received_);
  }

  const Resource& sender() const { return *sender_; }
  // Counts arriving parts from zero over the whole link: 2 alters the third one.
  void alter_part(size_t nth) { alter_at_ = nth; }

  Counts counts;

 private:
  bool sender_done() const {
    return sender_->state == ResourceState::Complete || sender_->state == ResourceState::Failed;
  }

  base::ByteVec seal(base::ByteSpan plain) const { return rns::link::link_encrypt(key_, plain).value(); }
  base::ByteVec open(base::ByteSpan token) const { return rns::link::link_decrypt(key_, token).value(); }

  void route_to_receiver(ResourceAction action) {
    if (auto* adv = std::get_if<ResourceAction::SendAdvertisement>(&action.value)) {
      to_receiver_.send({Kind::Advertisement, seal(adv->payload)});
    } else if (auto* part = std::get_if<ResourceAction::SendPart>(&action.value)) {
      // Not sealed again: the segment was encrypted as a whole before it was cut into parts.
      to_receiver_.send({Kind::Part, part->part.to_vec()});
    } else if (auto* hmu = std::get_if<ResourceAction::SendHmu>(&action.value)) {
      ++counts.hashmap_updates;
      to_receiver_.send({Kind::Hmu, seal(hmu->payload)});
    } else {
      // A sender giving up on a lost proof cancels; the receiver is done with it by then.
      const bool quiet = action.is<ResourceAction::None>() || action.is<ResourceAction::Failed>() ||
                         action.is<ResourceAction::SendCancel>();
      // A failed ASSERT leaves just this function and needs it to return void; the transfer loop
      // runs on.
      ASSERT_TRUE(quiet) << action.debug_string();
    }
  }

  void route_to_sender(ResourceAction action) {
    if (auto* request = std::get_if<ResourceAction::SendRequest>(&action.value)) {
      to_sender_.send({Kind::Request, seal(request->payload)});
    } else {
      ASSERT_TRUE(action.is<ResourceAction::None>() || action.is<ResourceAction::Complete>()) << action.debug_string();
    }
  }

  void receiver_accept(const base::ByteVec& token, base::MonoInstant now) {
    if (receiver_) return;  // an advertisement sent again for a transfer under way
    const auto adv = unpack_resource_advertisement(open(token)).value();
    // The unpacked field is copied into the fixed-size type that the inbound resource takes.
    RandomHash random;
    std::copy_n(adv.random_hash.begin(), 4, random.begin());
    const ResourceFlags flags{adv.encrypted, adv.compressed, adv.split, adv.is_request, adv.is_response,
                              adv.has_metadata};
    // The advertisement may list just the first hashes. The rest arrive as Hmu packets once the
    // receiver has used these up.
    receiver_ = new_inbound_resource(adv.part_count, adv.transfer_size, adv.data_size, random, adv.resource_hash,
                                     flags, rns::crypto::split_hashmap(adv.hashmap), milliseconds(50), now)
                    .value();
    route_to_sender(request_next_parts(*receiver_, now));
  }

  void receiver_take(Packet& p, base::MonoInstant now) {
    // The counter moves for parts alone, because the kind is tested first.
    if (p.kind == Kind::Part && parts_received_++ == alter_at_) {
      // One flipped bit in the middle is enough to change the part's map hash, so it no longer
      // matches any place in the map.
      p.payload[p.payload.size() / 2] ^= 0x40;
      p.altered = true;
    }
    // Comes before the check for a receiver, as this is the packet that creates one.
    if (p.kind == Kind::Advertisement) return receiver_accept(p.payload, now);
    // Drops what arrives before the advertisement and what trails in after the segment is
    // complete, including the last part sent again to ask for a proof.
    if (!receiver_ || received_) return;
    if (p.kind == Kind::Hmu) {
      const auto update = unpack_hashmap_update(open(p.payload)).value();
      return route_to_sender(apply_hashmap_update(*receiver_, update.segment, update.hashmap, now));
    }
    ASSERT_EQ(p.kind, Kind::Part);
    // Read before the part is taken, so that an altered part can be shown to leave it unmoved.
    const size_t height = receiver_->consecutive_height;
    auto action = receive_resource_part(*receiver_, p.payload, now);
    if (p.altered) {
      EXPECT_TRUE(action.is<ResourceAction::None>());
      EXPECT_EQ(receiver_->consecutive_height, height);
      ++counts.altered_dropped;
    }
    if (!action.is<ResourceAction::Complete>()) return route_to_sender(std::move(action));
    auto verified = verify_resource_segment(*receiver_, [this](base::ByteSpan token) {
      return std::expected<base::ByteVec, ResourceError>(open(token));
    });
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    // Both ends work out the proof on their own: the receiver from the data it rebuilt, the sender
    // when it built the segment.
    EXPECT_EQ(verified->proof_payload, pack_resource_proof(sender_->resource_hash, sender_->expected_proof));
    // Sent a single time. If the pipe loses it, nothing here repeats it, and the sender ends as
    // Failed although the receiver has the data.
    to_sender_.send({Kind::Proof, verified->proof_payload});
    received_ = std::move(verified->held);
  }

  void sender_take(const Packet& p, base::MonoInstant now) {
    if (p.kind == Kind::Proof) {
      EXPECT_TRUE(apply_resource_proof(*sender_, p.payload));
      return;
    }
    ASSERT_EQ(p.kind, Kind::Request);
    // The hash is taken over the sealed packet, not the opened request. A packet delivered twice
    // is served once, while a new request for the same parts can still count as new.
    for (auto& a : serve_resource_request_once(*sender_, rns::crypto::full_hash(p.payload), open(p.payload), now)) {
      route_to_receiver(std::move(a));
    }
  }

  LossyPipe<Packet> to_receiver_;
  LossyPipe<Packet> to_sender_;
  rns::link::DerivedLinkKey key_;
  base::ManualClock clock_;
  std::optional<Resource> sender_;
  std::optional<InboundResource> receiver_;
  std::optional<HeldSegment> received_;
  size_t parts_received_ = 0;
  // The largest index, which no part reaches, so nothing is altered unless a test asks for it.
  size_t alter_at_ = SIZE_MAX;
};

// A repeating 18-byte text, XORed with a number that changes every 4096 bytes. Byte 4096 falls on
// index 10, an 'r', and with 1 it becomes 's'. The blocks differ from each other but still
// compress well.
base::ByteVec compressible(size_t n) {
  base::ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>("resource transfer "[i % 18] ^ (i / 4096 % 7));
  return out;
}

TEST(ResourceTest, FourMebibytesCrossLossyPipesInFiveSegments) {
  struct Case {
    std::string name;
    base::ByteVec data;
    bool compressed;
  };
  const Case cases[] = {{"compressible", compressible(4 << 20), true},
                        {"random", rns::crypto::random_bytes(4 << 20), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(/*seed=*/11, /*loss=*/0.05);
    link.alter_part(2);
    auto segments = create_resource(c.data, true, std::nullopt, std::nullopt, false, link.encryptor()).value();
    // 4 MiB is 4,194,304 bytes, or four full segments of 1,048,575 and 4 bytes over.
    ASSERT_EQ(segments.size(), 5u);
    auto coordinator = new_split_coordinator(segments.size(), *segments[0].original_hash);
    for (auto& segment : segments) {
      // Read before the segment is moved into the transfer.
      const uint64_t index = segment.segment_index;
      // The 4-byte tail is too short to gain from compression, even in the compressible case.
      EXPECT_EQ(segment.compressed, c.compressed && segment.data.size() > 1000);
      auto held = link.transfer(std::move(segment));
      ASSERT_TRUE(held.has_value());
      // A proof lost on the way leaves the sender to its silence limit.
      const auto state = link.sender().state;
      EXPECT_TRUE(state == ResourceState::Complete || state == ResourceState::Failed);
      ASSERT_TRUE(store_split_segment(coordinator, index, std::move(*held)).has_value());
    }
    auto joined = join_split_segments(coordinator);
    ASSERT_TRUE(joined.has_value());
    // Compared as a plain bool, so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(joined->data == c.data);
    EXPECT_EQ(link.counts.altered_dropped, 1u);
    EXPECT_GT(link.counts.rerequests, 0u);
    if (!c.compressed) {
      // A full random segment makes at least 2260 parts, as 1,048,579 / 464 is just under that.
      // Those need 31 groups of 74 hashes: one comes with the advertisement and 30 as updates.
      // Lost updates may be sent again, hence no upper limit.
      EXPECT_GE(link.counts.hashmap_updates, 4u * 30);  // the fifth segment holds 4 bytes
    }
    EXPECT_LT(link.counts.lost_proofs, 5u);
  }
}

// What a lossy pipe lets through, arriving `latency` after it was sent.
template <typename T>
class LatePipe {
 public:
  LatePipe(uint64_t seed, double loss, base::MonoDuration latency) : pipe_(seed, loss, 0.0), latency_(latency) {}
  void send(T item) { pipe_.send(std::move(item)); }
  std::vector<T> drain(base::MonoInstant now) {
    // The delay runs from the drain that lets an item through, so the pipe has to be drained on
    // every step for the latency to be true. With 10 ms steps, 100 ms means ten steps later.
    for (auto& item : pipe_.drain()) late_.emplace_back(now + latency_, std::move(item));
    std::vector<T> out;
    // Looking at the front is enough: the latency is fixed and the clock does not run backwards,
    // so items are queued in order of arrival.
    while (!late_.empty() && late_.front().first <= now) {
      out.push_back(std::move(late_.front().second));
      late_.pop_front();
    }
    return out;
  }

 private:
  LossyPipe<T> pipe_;
  base::MonoDuration latency_;
  std::deque<std::pair<base::MonoInstant, T>> late_;
};

// A sender that pushes its window, as the messenger's delivery does, and answers the receiver's
// requests, driven on a manual clock over lossy pipes with 100 ms of latency each way. Gives the
// parts it sent, or nothing when the transfer did not end with the receiver holding the data.
std::optional<size_t> pushed_transfer(const base::ByteVec& data, uint64_t seed, double loss, Resource* out = nullptr) {
  base::ManualClock clock;
  // The owner gives the link's round-trip time.
  Resource sender(build_resource_segment(data, false, std::nullopt, nullptr).value(), milliseconds(200),
                  clock.now_mono());
  LatePipe<ResourceAction> to_receiver(seed, loss, milliseconds(100));
  LatePipe<base::ByteVec> to_sender(seed + 1, loss, milliseconds(100));
  std::optional<InboundResource> receiver;
  std::optional<base::ByteVec> received;
  size_t parts_sent = 0;
  // Passes on requests and ignores other actions, which ask nothing of the sender.
  const auto to_sender_if_request = [&](const ResourceAction& a) {
    if (const auto* r = a.get<ResourceAction::SendRequest>()) to_sender.send(r->payload);
  };
  for (int step = 0; step < 100'000 && sender.state != ResourceState::Complete; ++step) {
    clock.advance(milliseconds(10));
    const auto now = clock.now_mono();
    // Up to 16 actions go out per step. None means that the sender is waiting for an answer or a
    // time-out, so asking again within the same step would gain nothing.
    for (int n = 0; n < 16; ++n) {
      ResourceAction a = advertise_resource(sender, now);
      if (a.is<ResourceAction::None>() || a.is<ResourceAction::Failed>()) break;
      // Adds 1 for a part and 0 for an advertisement, and has to come before the action is moved
      // away.
      parts_sent += a.is<ResourceAction::SendPart>();
      to_receiver.send(std::move(a));
    }
    for (auto& a : to_receiver.drain(now)) {
      if (const auto* adv = a.get<ResourceAction::SendAdvertisement>()) {
        // A repeated advertisement must not replace a receiver that already holds parts.
        if (receiver) continue;
        const auto u = unpack_resource_advertisement(adv->payload).value();
        RandomHash random;
        std::copy_n(u.random_hash.begin(), 4, random.begin());
        // No flags are set, which fits a segment built without compression, encryption or
        // metadata.
        receiver = new_inbound_resource(u.part_count, u.transfer_size, u.data_size, random, u.resource_hash,
                                        ResourceFlags{}, rns::crypto::split_hashmap(u.hashmap), milliseconds(50), now)
                       .value();
        to_sender_if_request(request_next_parts(*receiver, now));
      } else if (const auto* part = a.get<ResourceAction::SendPart>(); part && receiver && !received) {
        const ResourceAction got = receive_resource_part(*receiver, part->part.span(), now);
        to_sender_if_request(got);
        if (!got.is<ResourceAction::Complete>()) continue;
        auto assembled = assemble_resource(*receiver, nullptr).value();
        received = std::move(assembled.data);
        // Handed over directly and not through the lossy pipe, so the proof cannot get lost and
        // the loop ends with this step.
        EXPECT_TRUE(apply_resource_proof(sender, assembled.proof_payload));
      }
    }
    if (receiver && !received) {
      // Asks again for what was lost; without it, a dropped request or part would leave progress
      // to the sender's time-outs.
      for (const auto& a : resource_receiver_watchdog(*receiver, now)) to_sender_if_request(a);
    }
    for (const auto& request : to_sender.drain(now)) {
      for (auto& a : answer_pushed_request(sender, rns::crypto::full_hash(request), request, now)) {
        // Parts sent as answers count together with pushed ones, so the total shows any part that
        // went out twice.
        parts_sent += a.is<ResourceAction::SendPart>();
        to_receiver.send(std::move(a));
      }
    }
  }
  if (out) *out = sender;
  // An empty optional is unequal to any data, so this covers both a transfer that never finished
  // and one that gave the wrong bytes.
  if (received != data) return std::nullopt;
  return parts_sent;
}

// Requests move the pushing sender's window: each part goes out once, but for the first window,
// which the receiver asks for on the advertisement while it is already on its way; parts lost on
// the way are asked for again.
TEST(ResourceTest, APushingSenderAdvancesOnTheReceiversRequests) {
  struct Case {
    double loss;
    double most_per_part;
  };
  // With the 4-byte random hash in front, this fills 24 parts exactly.
  const base::ByteVec data = rns::crypto::random_bytes(24 * 464 - 4);
  // Without loss, 24 parts and a second copy of the first window of 4 give at most 28. The lossy
  // cases allow 36 and 60 parts.
  for (const auto& c : {Case{0.0, 28.0 / 24}, Case{0.05, 1.5}, Case{0.2, 2.5}}) {
    SCOPED_TRACE(c.loss);
    Resource sender;
    const auto sent = pushed_transfer(data, 3, c.loss, &sender);
    ASSERT_TRUE(sent.has_value());
    EXPECT_LE(static_cast<double>(*sent), c.most_per_part * 24) << *sent;
    if (c.loss == 0.0) {
      // The window starts at 4, so a larger one shows that the requests moved it and that the
      // sender did not get by on time-outs.
      EXPECT_GT(sender.window, 4u);
    }
  }
}

}  // namespace
}  // namespace rns::protocol::resource_test
