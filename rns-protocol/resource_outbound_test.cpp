/*
 * Exercises the sending side of a resource transfer by calling its functions directly, with no
 * link and no real receiver behind them. The tests build a segment or a Resource, hand it packed
 * requests, proofs or instants, and read both the returned actions and the Resource's own fields,
 * since the functions change the state they are given. Parts leave in two ways: repeated
 * advertise_resource calls push the advertisement and then a window of parts, while the serving
 * functions answer what a receiver asks for. Time is an argument throughout, so minutes of silence
 * cost nothing. Within a test the order of calls matters, because each starts from the state the
 * last one left.
 */
#include "rns-protocol/resource_outbound.hpp"

#include <gtest/gtest.h>

#include "rns-crypto/crypto.hpp"
#include "rns-protocol/compression.hpp"

namespace rns::protocol::resource_outbound_test {
namespace {

using std::chrono::milliseconds;
// The zero of the monotonic clock: times in these tests are offsets from it, not readings of the
// machine's clock.
const base::MonoInstant kStart{};

// Takes fractional seconds. The cast cuts off anything finer than the clock's tick, so time limits
// are probed a little to either side and not on the exact instant.
base::MonoInstant at(double seconds) {
  return kStart + std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(seconds));
}

// The data travels behind a 4-byte random hash and is cut into parts of 464 bytes, so leaving out
// 4 bytes makes the last part exactly full: for 10 parts, 4636 + 4 = 10 * 464. One byte more would
// add a part and shift the counts the tests rely on.
Resource resource_of_parts(size_t parts, base::MonoDuration rtt = milliseconds(50)) {
  // Random data: parts of repeated bytes would share map hashes.
  return new_outbound_resource(rns::crypto::random_bytes(parts * 464 - 4), false, rtt, kStart).value();
}

// Keeps the order of the actions and passes over those that are not parts, so an empty result does
// not prove that nothing was sent.
std::vector<size_t> sent_parts(const std::vector<ResourceAction>& actions) {
  std::vector<size_t> out;
  for (const auto& a : actions) {
    if (const auto* p = a.get<ResourceAction::SendPart>()) out.push_back(p->index);
  }
  return out;
}

TEST(ResourceOutboundTest, SegmentLimits) {
  struct Case {
    std::string name;
    size_t data;
    std::optional<size_t> metadata;
    std::optional<ResourceError::Kind> error;
  };
  // A segment holds up to 1,048,575 bytes, and metadata takes its own size plus a 3-byte length
  // out of that: 3 + 1,048,572 fills it exactly. The last case, 2^24, is one more than three
  // length bytes can express; it would overflow the segment too, so the expected kind also fixes
  // which error wins.
  const Case cases[] = {
      {"largest segment", 1'048'575, std::nullopt, std::nullopt},
      {"one byte too many", 1'048'576, std::nullopt, ResourceError::Kind::TooLarge},
      {"metadata fills the segment", 0, 1'048'572, std::nullopt},
      {"metadata and one byte too many", 1, 1'048'572, ResourceError::Kind::TooLarge},
      {"metadata above 24 bits", 0, 16'777'216, ResourceError::Kind::MetadataTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::ByteVec> metadata;
    if (c.metadata) metadata = base::ByteVec(*c.metadata, 7);
    auto seg = build_resource_segment(base::ByteVec(c.data, 1), false, metadata, nullptr);
    if (c.error) {
      ASSERT_FALSE(seg.has_value());
      EXPECT_EQ(seg.error().kind, *c.error);
    } else {
      ASSERT_TRUE(seg.has_value());
      // The size covers the metadata block with its length bytes, not the caller's data alone.
      EXPECT_EQ(seg->data_size, c.data + (c.metadata ? 3 + *c.metadata : 0));
    }
  }
}

TEST(ResourceOutboundTest, SegmentDerivations) {
  const base::ByteVec data{0x42};
  auto seg = build_resource_segment(data, false, std::nullopt, nullptr).value();
  // Four bytes of random hash and one byte of data.
  EXPECT_EQ(seg.transfer_size, 5u);
  ASSERT_EQ(seg.parts.size(), 1u);
  const base::ByteVec stream = seg.parts[0].to_vec();
  EXPECT_TRUE(std::equal(seg.random_hash.begin(), seg.random_hash.end(), stream.begin()));
  EXPECT_EQ(stream.back(), 0x42);
  // The order of the inputs matters: data first, then the random hash. The proof below has the
  // same shape with the resource hash in second place, so it can be computed only by someone who
  // holds the data.
  EXPECT_EQ(seg.resource_hash, rns::crypto::full_hash_parts({data, seg.random_hash}));
  EXPECT_EQ(seg.expected_proof, rns::crypto::full_hash_parts({data, seg.resource_hash}));
  // A map hash covers the part as it travels, here with the random hash still in front of the
  // data, so a receiver can match a part before it has put the stream together.
  EXPECT_EQ(seg.map_hashes[0], resource_map_hash(stream, seg.random_hash));

  const base::ByteVec metadata{9, 9};
  auto with_meta = build_resource_segment(data, false, metadata, nullptr).value();
  // The length is written high byte first: two bytes of metadata give 0, 0, 2.
  EXPECT_EQ(with_meta.metadata, (base::ByteVec{0, 0, 2, 9, 9}));
  // Metadata is hashed as one run with the data, length bytes included, so changing either changes
  // the resource hash.
  EXPECT_EQ(with_meta.resource_hash,
            rns::crypto::full_hash_parts({base::ByteVec{0, 0, 2, 9, 9, 0x42}, with_meta.random_hash}));
}

TEST(ResourceOutboundTest, CompressionIsKeptOnlyWhenItShrinks) {
  struct Case {
    std::string name;
    base::ByteVec data;
    bool compressed;
  };
  // All three ask for compression. Random bytes do not shrink and an empty input cannot, so both
  // must stay as they are, with the flag cleared so that the receiver does not try to expand them.
  const Case cases[] = {
      {"repetitive", base::ByteVec(100'000, 'a'), true},
      {"random", rns::crypto::random_bytes(100'000), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seg = build_resource_segment(c.data, true, std::nullopt, nullptr).value();
    EXPECT_EQ(seg.compressed, c.compressed);
    // The data size stays that of the uncompressed input, even where the stream became shorter.
    EXPECT_EQ(seg.data_size, c.data.size());
  }
}

TEST(ResourceOutboundTest, EncryptionReplacesTheStream) {
  // Stands in for a cipher with a visible trace: 16 marker bytes in front, the input unchanged
  // behind them.
  auto encrypt = [](base::ByteSpan in) {
    base::ByteVec out(in.begin(), in.end());
    out.insert(out.begin(), 16, 0xEE);
    return out;
  };
  auto seg = build_resource_segment(base::ByteVec(10, 1), false, std::nullopt, encrypt).value();
  EXPECT_TRUE(seg.encrypted);
  // 10 bytes of data and 4 of random hash go into the function, which adds 16. A total of 30 shows
  // that the random hash is put in front before encryption, and the marker in the first byte of
  // the first part shows that parts are cut afterwards.
  EXPECT_EQ(seg.transfer_size, 30u);
  EXPECT_EQ(seg.parts[0][0], 0xEE);
}

TEST(ResourceOutboundTest, CreateResourceSplitsAndSharesTheOriginalHash) {
  struct Case {
    std::string name;
    size_t data;
    std::optional<size_t> metadata;
    std::vector<size_t> segment_sizes;
  };
  // One byte over the limit opens a second segment holding just that byte. Metadata of 1,048,572
  // bytes with its 3 length bytes leaves no room in the first segment, so all 5 data bytes move to
  // the second. Empty input still gives one segment, not none.
  const Case cases[] = {
      {"one segment", 1'048'575, std::nullopt, {1'048'575}},
      {"two segments", 1'048'576, std::nullopt, {1'048'575, 1}},
      {"metadata fills the first", 5, 1'048'572, {0, 5}},
      {"empty", 0, std::nullopt, {0}},
  };
  const base::ByteVec request_id(16, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::ByteVec> metadata;
    if (c.metadata) metadata = base::ByteVec(*c.metadata, 7);
    auto segs = create_resource(base::ByteVec(c.data, 1), false, metadata, request_id, true, nullptr).value();
    ASSERT_EQ(segs.size(), c.segment_sizes.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].data.size(), c.segment_sizes[i]);
      // Holds for a lone segment as well, so the flag does not mean that there is more than one.
      EXPECT_TRUE(segs[i].split);
      // Segment numbers start at 1, unlike the vector's indices.
      EXPECT_EQ(segs[i].segment_index, i + 1);
      EXPECT_EQ(segs[i].total_segments, segs.size());
      EXPECT_EQ(segs[i].original_hash, segs[0].original_hash);
      // Every segment reports the size of the whole resource: in the two-segment case the second
      // carries 1 byte but says 1,048,576.
      EXPECT_EQ(segs[i].data_size, c.data + (c.metadata ? 3 + *c.metadata : 0));
      EXPECT_EQ(segs[i].request_id, request_id);
      EXPECT_EQ(segs[i].has_metadata, i == 0 && c.metadata.has_value());
    }
    // The first call on a fresh Resource yields the advertisement, which is why its payload can be
    // read without checking the action first.
    Resource first(segs[0], milliseconds(10), kStart);
    auto adv = unpack_resource_advertisement(
                   advertise_resource(first, kStart).get<ResourceAction::SendAdvertisement>()->payload)
                   .value();
    EXPECT_TRUE(adv.split);
    EXPECT_EQ(adv.original_hash, *segs[0].original_hash);
    EXPECT_EQ(adv.total_segments, segs.size());
    EXPECT_EQ(adv.request_id, request_id);
  }
  // Metadata must fit in the first segment and is not split: 1,048,573 + 3 is one byte too many.
  // The error names the metadata, since moving data to a further segment could not help.
  EXPECT_EQ(create_resource({}, false, base::ByteVec(1'048'573, 0), std::nullopt, false, nullptr).error().kind,
            ResourceError::Kind::MetadataTooLarge);
}

TEST(ResourceOutboundTest, AdvertisementCarriesAtMostSeventyFourMapHashes) {
  // The two sides of the limit: 74 parts are fully described, while with 75 the part count is true
  // but the last hash is held back. A receiver notices the gap by comparing the two and asks for
  // the rest.
  for (size_t parts : {74u, 75u}) {
    SCOPED_TRACE(parts);
    auto r = resource_of_parts(parts);
    const auto payload = advertise_resource(r, kStart).get<ResourceAction::SendAdvertisement>()->payload;
    auto adv = unpack_resource_advertisement(payload).value();
    EXPECT_EQ(adv.part_count, parts);
    EXPECT_EQ(adv.hashmap.size(), 74u * 4);
  }
}

TEST(ResourceOutboundTest, RequestsAreAnsweredWithTheMatchingParts) {
  auto r = resource_of_parts(10);
  r.map_hashes[6] = r.map_hashes[2];  // two parts under one hash
  const MapHash wanted[] = {r.map_hashes[2], r.map_hashes[5]};
  const auto request = pack_part_request(false, std::nullopt, r.resource_hash, wanted);
  auto actions = serve_resource_request(r, request, at(0.2));
  // Two hashes bring three parts. A sender cannot tell which of two parts with the same hash is
  // meant, so it sends both, and the answer comes in order of part index.
  EXPECT_EQ(sent_parts(actions), (std::vector<size_t>{2, 5, 6}));
  EXPECT_EQ(r.state, ResourceState::Transferring);
  EXPECT_EQ(r.rtt, milliseconds(50));  // a longer measurement keeps the shorter estimate
  // Counts the parts that went out, not the hashes in the request.
  EXPECT_EQ(r.progress, 3u);
  EXPECT_EQ(*actions[0].get<ResourceAction::SendPart>()->part.data(), *r.parts[2].data());
}

TEST(ResourceOutboundTest, ExhaustedRequestsGetTheNextHashmapGroupOrACancel) {
  struct Case {
    size_t last_known;
    bool hmu;
  };
  // Hashes go out in groups of 74, so a receiver that has run out must name the last of a group.
  // Index 73 ends the first group and earns the second; index 72 ends none, so the two sides
  // disagree about the map and the transfer is cancelled.
  for (const auto& c : {Case{73, true}, Case{72, false}}) {
    SCOPED_TRACE(c.last_known);
    auto r = resource_of_parts(80);
    auto actions = serve_resource_request(r, pack_part_request(true, r.map_hashes[c.last_known], r.resource_hash, {}),
                                          at(0.1));
    ASSERT_EQ(actions.size(), 1u);
    if (c.hmu) {
      auto update = unpack_hashmap_update(actions[0].get<ResourceAction::SendHmu>()->payload).value();
      EXPECT_EQ(update.segment, 1u);
      // Parts 74 to 79 are left of the 80, with 4 bytes for each hash.
      EXPECT_EQ(update.hashmap.size(), 6u * 4);
      EXPECT_EQ(r.search_start, 0u);
    } else {
      const auto* cancel = actions[0].get<ResourceAction::SendCancel>();
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->kind, CancelKind::Icl);
      EXPECT_EQ(r.state, ResourceState::Failed);
      const auto later = pack_part_request(false, std::nullopt, r.resource_hash, {});
      // A failed transfer stays failed: even a well-formed request gets no answer.
      EXPECT_TRUE(serve_resource_request(r, later, at(1)).empty());
    }
  }
}

TEST(ResourceOutboundTest, ARequestPacketIsServedOnce) {
  auto r = resource_of_parts(4);
  const auto request = pack_part_request(false, std::nullopt, r.resource_hash, {r.map_hashes.data(), 4});
  const auto packet_hash = rns::crypto::full_hash(request);
  EXPECT_EQ(sent_parts(serve_resource_request_once(r, packet_hash, request, at(0.1))).size(), 4u);
  // Once each part has gone out, the sender waits for the proof.
  EXPECT_EQ(r.state, ResourceState::AwaitingProof);
  // The packet hash is what marks a repeat. The later time makes no difference, so a packet
  // delivered twice does not double the traffic.
  EXPECT_TRUE(serve_resource_request_once(r, packet_hash, request, at(0.2)).empty());
}

TEST(ResourceOutboundTest, PushTimeoutsGrowWithRetriesAndEndTheTransfer) {
  struct Case {
    double rtt;
    uint32_t retries;
    double timeout;
  };
  // The times fit one and a half round trips, with a floor: 20 s gives 30 s, but 10 ms and zero
  // both give 37.5 ms. Sixteen retries add 400 ms, which is 25 ms for each.
  const Case cases[] = {{0.01, 0, 0.0375}, {0.01, 16, 0.4375}, {20.0, 0, 30.0}, {0.0, 0, 0.0375}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    auto r = resource_of_parts(2, std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(c.rtt)));
    ASSERT_TRUE(advertise_resource(r, kStart).is<ResourceAction::SendAdvertisement>());
    ASSERT_TRUE(advertise_resource(r, kStart).is<ResourceAction::SendPart>());
    ASSERT_TRUE(advertise_resource(r, kStart).is<ResourceAction::SendPart>());
    // Both parts are out, so the sender has nothing left to push and starts to wait.
    ASSERT_TRUE(r.waiting);
    r.retries = c.retries;
    EXPECT_TRUE(advertise_resource(r, at(c.timeout - 1e-6)).is<ResourceAction::None>());
    EXPECT_TRUE(r.waiting);
    const auto after = advertise_resource(r, at(c.timeout + 1e-6));
    if (c.retries == 16) {
      // With 16 retries used up, the time-out ends the transfer. The reason is given once; later
      // calls report just that it failed.
      EXPECT_EQ(after.get<ResourceAction::Failed>()->message, "max retries exceeded");
      EXPECT_EQ(advertise_resource(r, at(100)).get<ResourceAction::Failed>()->message, "transfer failed");
    } else {
      // The receiver never answered: the advertisement may be what was lost, so it goes first.
      EXPECT_TRUE(after.is<ResourceAction::SendAdvertisement>());
      EXPECT_FALSE(r.waiting);
      EXPECT_EQ(advertise_resource(r, at(c.timeout)).get<ResourceAction::SendPart>()->index, 0u);
    }
  }
}

TEST(ResourceOutboundTest, PushFeedbackDeliversTheWindowAndGrowsIt) {
  auto r = resource_of_parts(12);
  advertise_resource(r, kStart);
  // The first window is four parts wide.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(advertise_resource(r, kStart).is<ResourceAction::SendPart>());
  // The receiver still wants part 2: parts 0, 1 and 3 count as delivered.
  const MapHash missing[] = {r.map_hashes[2]};
  apply_request_feedback(r, pack_part_request(false, std::nullopt, r.resource_hash, missing), at(1));
  EXPECT_EQ(r.delivered, (std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.window_start, 2u);
  // Pushing goes back to the first gap and not on from part 4, where it had stopped.
  EXPECT_EQ(r.next_part, 2u);
  EXPECT_EQ(r.window, 5u);
  EXPECT_FALSE(r.waiting);
  EXPECT_EQ(advertise_resource(r, at(1)).get<ResourceAction::SendPart>()->index, 2u);
  // Part 3 is passed over, because the request left it out and so marked it delivered.
  EXPECT_EQ(advertise_resource(r, at(1)).get<ResourceAction::SendPart>()->index, 4u);

  // A request that names the last part's hash and asks for nothing says that everything has
  // arrived.
  apply_request_feedback(r, pack_part_request(true, r.map_hashes[11], r.resource_hash, {}), at(2));
  EXPECT_EQ(r.state, ResourceState::AwaitingProof);
  EXPECT_EQ(r.window_start, 12u);
  apply_request_feedback(r, base::ByteVec{0xFF, 1, 2}, at(3));  // too short: nothing
  EXPECT_EQ(r.very_slow_rate_rounds, 1u);
}

// The answer to a request stands for the window's push: parts sent before go out again only
// when asked for or when the push times out.
TEST(ResourceOutboundTest, ARequestToAPushingSenderIsAnsweredOnceAndMovesItsWindow) {
  auto r = resource_of_parts(12);
  advertise_resource(r, kStart);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(advertise_resource(r, kStart).is<ResourceAction::SendPart>());
  uint8_t packets = 0;
  // Sends one request for the given parts and returns the indices of the parts that come back.
  const auto ask = [&](std::initializer_list<size_t> parts, double when) {
    std::vector<MapHash> wanted;
    for (size_t i : parts) wanted.push_back(r.map_hashes[i]);
    const auto request = pack_part_request(false, std::nullopt, r.resource_hash, wanted);
    // Each request packet is another: its token differs.
    base::ByteVec packet = request;
    packet.push_back(++packets);
    return sent_parts(answer_pushed_request(r, rns::crypto::full_hash(packet), request, at(when)));
  };
  // Asked for on the advertisement, while the pushed window is on its way: not sent again.
  EXPECT_EQ(ask({0, 1, 2, 3}, 0.1), (std::vector<size_t>{}));
  EXPECT_TRUE(r.waiting);
  // Asked for again later, they were lost.
  EXPECT_EQ(ask({0, 1, 2, 3}, 0.15), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(r.waiting);
  // The answer took the place of a push, so the sender keeps waiting and does not send the same
  // parts a second time.
  EXPECT_TRUE(advertise_resource(r, at(0.1)).is<ResourceAction::None>());
  // The next window: the first counts as delivered, the window grows, nothing is pushed twice.
  EXPECT_EQ(ask({4, 5, 6, 7, 8}, 0.2), (std::vector<size_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(r.window_start, 4u);
  EXPECT_EQ(r.window, 5u);
  EXPECT_EQ(r.delivered, (std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(advertise_resource(r, at(0.2)).is<ResourceAction::None>());
  // A smaller request leaves never-sent parts of the window to the push.
  EXPECT_EQ(ask({9}, 0.3), (std::vector<size_t>{9}));
  // Asking for part 9 alone implies that 4 to 8 arrived, so the window jumps past them.
  EXPECT_EQ(r.window_start, 9u);
  EXPECT_EQ(advertise_resource(r, at(0.3)).get<ResourceAction::SendPart>()->index, 10u);
  // Silence: the push time-out sends the window again from its start, without a new
  // advertisement, since the receiver has answered before.
  EXPECT_EQ(advertise_resource(r, at(0.3)).get<ResourceAction::SendPart>()->index, 11u);
  // The call that meets the time-out returns None and the next one gives the part. A caller that
  // stops at None must therefore come back for another round.
  EXPECT_TRUE(advertise_resource(r, at(5)).is<ResourceAction::None>());
  EXPECT_EQ(advertise_resource(r, at(5)).get<ResourceAction::SendPart>()->index, 9u);
}

TEST(ResourceOutboundTest, ProofCompletesOnlyOnAMatch) {
  auto r = resource_of_parts(1);
  // Well formed, but with the resource hash where the proof belongs. That hash is in the
  // advertisement, so knowing it must not be enough.
  auto wrong = pack_resource_proof(r.resource_hash, r.resource_hash);
  EXPECT_FALSE(apply_resource_proof(r, wrong));
  const auto right = pack_resource_proof(r.resource_hash, r.expected_proof);
  // The right proof cut short is refused, and the state must not move.
  EXPECT_FALSE(apply_resource_proof(r, base::ByteSpan(right).first(63)));
  EXPECT_NE(r.state, ResourceState::Complete);
  EXPECT_TRUE(apply_resource_proof(r, pack_resource_proof(r.resource_hash, r.expected_proof)));
  EXPECT_EQ(r.state, ResourceState::Complete);
  EXPECT_TRUE(advertise_resource(r, kStart).is<ResourceAction::Complete>());
}

TEST(ResourceOutboundTest, WatchdogReadvertisesThenGivesUp) {
  auto r = resource_of_parts(3, milliseconds(100));
  advertise_resource(r, kStart);
  double t = 0;
  for (uint32_t i = 0; i < kMaxReadvertisements; ++i) {
    // The wait is about 2 s and starts anew with each advertisement: quiet at 1.9 s, sent at 2.1
    // s, then quiet again until 4.0 s and sent at 4.2 s.
    EXPECT_TRUE(resource_sender_watchdog(r, at(t + 1.9)).empty());
    t += 2.1;
    auto actions = resource_sender_watchdog(r, at(t));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(actions[0].is<ResourceAction::SendAdvertisement>());
  }
  // With the repeats used up, the next expiry ends the transfer. No cancel goes out, as no
  // receiver has ever answered.
  auto actions = resource_sender_watchdog(r, at(t + 2.1));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].get<ResourceAction::Failed>()->message, "advertisement not answered");
  EXPECT_EQ(r.state, ResourceState::Failed);
}

TEST(ResourceOutboundTest, WatchdogFailsASilentTransfer) {
  auto r = resource_of_parts(3, milliseconds(100));
  advertise_resource(r, kStart);
  serve_resource_request(r, pack_part_request(false, std::nullopt, r.resource_hash, {r.map_hashes.data(), 1}), at(1));
  // The 120 s of silence count from the request served at 1 s, not from the advertisement.
  EXPECT_TRUE(resource_sender_watchdog(r, at(1 + 119.9)).empty());
  auto actions = resource_sender_watchdog(r, at(1 + 120.1));
  // The cancel comes first, to tell the receiver, and then the failure for the owner.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].get<ResourceAction::SendCancel>()->kind, CancelKind::Icl);
  EXPECT_EQ(actions[1].get<ResourceAction::Failed>()->message, "transfer timed out");
}

TEST(ResourceOutboundTest, AnOverdueProofIsAskedForWithTheLastPartAFewTimes) {
  auto r = resource_of_parts(3, milliseconds(100));
  advertise_resource(r, kStart);
  // Part 0 requested: still transferring, so a quiet receiver is not asked for a proof.
  serve_resource_request(r, pack_part_request(false, std::nullopt, r.resource_hash, {r.map_hashes.data(), 1}), at(1));
  ASSERT_EQ(r.state, ResourceState::Transferring);
  EXPECT_TRUE(resource_sender_watchdog(r, at(1 + 8.1)).empty());
  // Asked for all three: everything sent, the proof awaited.
  serve_resource_request(r, pack_part_request(false, std::nullopt, r.resource_hash, {r.map_hashes.data(), 3}), at(2));
  ASSERT_EQ(r.state, ResourceState::AwaitingProof);
  double t = 2;
  for (uint32_t i = 0; i < kMaxProofQueries; ++i) {
    EXPECT_TRUE(resource_sender_watchdog(r, at(t + 7.9)).empty());
    // Each query restarts the wait of about 8 s, so the steps add up: 10.1 s, 18.2 s and so on.
    t += 8.1;
    auto actions = resource_sender_watchdog(r, at(t));
    ASSERT_EQ(actions.size(), 1u);
    const auto* part = actions[0].get<ResourceAction::SendPart>();
    ASSERT_NE(part, nullptr);
    // Sending the last part again serves as the question; there is no packet of its own for it.
    EXPECT_EQ(part->index, 2u);
    EXPECT_EQ(part->part, r.parts[2]);
  }
  EXPECT_TRUE(resource_sender_watchdog(r, at(t + 60)).empty()) << "no more queries";
  // Measured from the request at 2 s. The queries in between do not push back the silence limit,
  // or a vanished receiver would hold the transfer longer.
  auto actions = resource_sender_watchdog(r, at(2 + 120.1));
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].get<ResourceAction::Failed>()->message, "transfer timed out");
}

}  // namespace
}  // namespace rns::protocol::resource_outbound_test
