/*
 * Drives the receiving side of a resource transfer against real senders, hand-built streams and
 * mutated bytes, on simulated time. Most transfers start from an advertisement packed and unpacked
 * like on the wire, or from a stream cut into 464-byte parts that a receiver already holds. Tests
 * then pass instants explicitly and feed each returned action back in, so a round of request,
 * parts and next request runs without a network. Later tests carry verified segments through a
 * coordinator to the join, and step the watchdog just short of and just past its deadlines.
 */
#include "rns-protocol/resource_inbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/mutation_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-protocol/compression.hpp"
#include "rns-protocol/resource_outbound.hpp"
#include "rns-protocol/resource_window.hpp"

namespace rns::protocol::resource_inbound_test {
namespace {

using std::chrono::milliseconds;
const base::MonoInstant kStart{};

// Instants are offsets from kStart. The cast truncates to the clock's resolution, so tests that
// must land past a deadline add a millisecond instead of hitting it exactly.
base::MonoInstant at(double seconds) {
  return kStart + std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(seconds));
}

// The stream starts with the 4-byte random hash, so the data is 4 bytes short of a whole number of
// parts: for 10 parts, 4636 + 4 = 4640 = 10 x 464. One byte more would add an eleventh part and
// upset the indexes the tests use.
Resource sender_of_parts(size_t parts) {
  return new_outbound_resource(rns::crypto::random_bytes(parts * 464 - 4), false, milliseconds(50), kStart).value();
}

// Goes through the packed advertisement on purpose: the receiver learns just what the payload
// carries. With more than 74 parts it therefore starts with 74 map hashes and must ask for the
// others.
InboundResource accept(Resource& sender) {
  const auto adv = unpack_resource_advertisement(
                       advertise_resource(sender, kStart).get<ResourceAction::SendAdvertisement>()->payload)
                       .value();
  RandomHash random;
  std::copy_n(adv.random_hash.begin(), 4, random.begin());
  const ResourceFlags flags{adv.encrypted,  adv.compressed,  adv.split,
                            adv.is_request, adv.is_response, adv.has_metadata};
  return new_inbound_resource(adv.part_count, adv.transfer_size, adv.data_size, random, adv.resource_hash, flags,
                              rns::crypto::split_hashmap(adv.hashmap), milliseconds(50), kStart)
      .value();
}

// A receiver that already holds every part of `stream` (window opened wide).
InboundResource holding(base::ByteSpan stream, const base::Hash32& resource_hash, const RandomHash& random,
                        ResourceFlags flags) {
  // Each part's map hash is taken over the part together with the random hash, so the receiver
  // must be given the same `random` or it would drop the parts.
  std::vector<MapHash> hashes;
  std::vector<base::ByteSpan> parts;
  for (size_t off = 0; off < stream.size(); off += 464) {
    parts.push_back(stream.subspan(off, std::min<size_t>(464, stream.size() - off)));
    hashes.push_back(resource_map_hash(parts.back(), random));
  }
  // All hashes are given at the start, so no hashmap update is needed whatever the length of the
  // stream.
  auto in = new_inbound_resource(parts.size(), stream.size(), stream.size(), random, resource_hash, flags, hashes,
                                 milliseconds(50), kStart)
                .value();
  // No request is made here; parts are matched within the window, so it has to span the whole
  // stream for all of them to be accepted. An empty stream has no part to bring Complete, and
  // callers must not pass one.
  in.window = static_cast<uint32_t>(parts.size());
  ResourceAction last;
  for (auto p : parts) last = receive_resource_part(in, p, kStart);
  EXPECT_TRUE(last.is<ResourceAction::Complete>());
  return in;
}

// Builds the stream as assembly sees it after decryption: random hash first, then the payload,
// which may be compressed.
base::ByteVec stream_of(const RandomHash& random, base::ByteSpan payload) {
  base::ByteVec out(random.begin(), random.end());
  base::append(out, payload);
  return out;
}

TEST(ResourceInboundTest, ImplausibleSizesAreRefused) {
  struct Case {
    uint64_t parts;
    uint64_t transfer;
    bool ok;
  };
  // The cases sit on both sides of each bound. 464 bytes allow (464 + 31) / 32 + 16 = 31 parts, so
  // 31 pass and 32 do not. The largest count must be refused without its arithmetic wrapping
  // round, and an empty transfer is accepted.
  const Case cases[] = {{1, 1'048'643, true}, {1, 1'048'644, false}, {31, 464, true}, {32, 464, false},
                        {~uint64_t{0}, 1'000, false}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    auto in = new_inbound_resource(c.parts, c.transfer, 0, {}, {}, {}, {}, milliseconds(50), kStart);
    ASSERT_EQ(in.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(in.error().kind, ResourceError::Kind::TooLarge);
    }
  }
}

// The part table follows the request window: an advertisement alone allocates none of it,
// however many parts it announces (the most plausible count once took a mebibyte).
TEST(ResourceInboundTest, AdvertisementAloneAllocatesNoPartTable) {
  // The highest part count accepted for the largest transfer, by the same bound as the 31 parts
  // for 464 bytes above. It makes the table that must not be allocated as large as an
  // advertisement can announce.
  constexpr uint64_t kMostParts = (kMaxTransferSize + 31) / 32 + 16;
  constexpr size_t kSlot = sizeof(std::optional<base::ByteVec>);
  auto in = new_inbound_resource(kMostParts, kMaxTransferSize, 0, {}, {}, {}, std::vector<MapHash>(74, MapHash{1}),
                                 milliseconds(50), kStart)
                .value();
  EXPECT_EQ(in.parts.capacity() * kSlot, 0u) << "advertised table would be " << kMostParts * kSlot << " bytes";
  // The first request is what grows the table, and just to the end of the window, so memory
  // follows what was asked for and not what was announced.
  ASSERT_TRUE(request_next_parts(in, kStart).is<ResourceAction::SendRequest>());
  EXPECT_EQ(in.parts.size(), in.window);
  EXPECT_LE(in.parts.capacity() * kSlot, kResourceFastWindowMax * kSlot);
}

TEST(ResourceInboundTest, ARoundEndsWithItsLastPartAndStrayPartsAreDropped) {
  auto sender = sender_of_parts(10);
  auto in = accept(sender);
  request_next_parts(in, kStart);
  // The starting window of 4 makes the first round parts 0 to 3.
  EXPECT_EQ(in.outstanding, 4u);
  // Part 5 is genuine and its hash is known, but it lies outside the requested window, so it is
  // dropped instead of stored early.
  EXPECT_TRUE(receive_resource_part(in, sender.parts[5], at(0.1)).is<ResourceAction::None>());  // beyond window
  auto altered = sender.parts[1].to_vec();
  // One flipped bit changes the part's map hash, so it matches nothing in the window and the slot
  // of part 1 stays free for the real one.
  altered[10] ^= 1;
  EXPECT_TRUE(receive_resource_part(in, altered, at(0.1)).is<ResourceAction::None>());
  EXPECT_FALSE(in.parts[1].has_value());
  for (size_t i : {0, 1, 2}) {
    EXPECT_TRUE(receive_resource_part(in, sender.parts[i], at(0.1)).is<ResourceAction::None>());
  }
  // A copy must not count as an arrival: it would bring the outstanding count from 1 to 0 and end
  // the round while part 3 is still missing.
  EXPECT_TRUE(receive_resource_part(in, sender.parts[0], at(0.1)).is<ResourceAction::None>());  // a second copy
  EXPECT_EQ(in.consecutive_height, 3u);
  // The request left at 0 s and the first part came at 0.1 s, so the measured 100 ms takes the
  // place of the 50 ms given at the start. With a measured time the part time-out factor also
  // drops from 4 to 2.
  EXPECT_EQ(in.rtt, milliseconds(100));
  EXPECT_EQ(in.part_timeout_factor, 2.0);
  // Part 3 brings the outstanding count to zero, which ends the round. A full round widens the
  // window from 4 to 5, so the returned request names parts 4 to 8 in 5 x 4 = 20 bytes of map
  // hashes.
  const auto next = receive_resource_part(in, sender.parts[3], at(0.1));
  ASSERT_TRUE(next.is<ResourceAction::SendRequest>());
  EXPECT_EQ(in.window, 5u);
  EXPECT_EQ(in.outstanding, 5u);
  EXPECT_EQ(parse_part_request(next.get<ResourceAction::SendRequest>()->payload)->map_hashes.size(), 5u * 4);
}

TEST(ResourceInboundTest, SeventyFivePartsNeedOneHashmapUpdate) {
  // One part more than the 74 map hashes an advertisement carries, so the last part cannot be
  // named before an update brings its hash.
  auto sender = sender_of_parts(75);
  auto in = accept(sender);
  auto action = request_next_parts(in, kStart);
  int updates = 0;
  double t = 0;
  // Each pass answers one request. The action of the last answer handled decides whether there is
  // another pass: a new request continues the loop, Complete or None ends it.
  while (action.is<ResourceAction::SendRequest>()) {
    // The payload is moved out because `action` is overwritten below while `request` is still
    // being read.
    const auto request = std::get<ResourceAction::SendRequest>(std::move(action.value)).payload;
    t += 0.05;
    auto answers = serve_resource_request(sender, request, at(t));
    action = ResourceAction::None{};
    // A first byte of 0xFF says the receiver has run out of map hashes. The 4 bytes after it are
    // the last hash it knows, here that of part 73, which tells the sender where to continue.
    if (request[0] == 0xFF) {
      // The request may still name parts below 74 besides running out of hashes.
      EXPECT_LE(in.consecutive_height, 74u);
      EXPECT_TRUE(std::equal(sender.map_hashes[73].begin(), sender.map_hashes[73].end(), request.begin() + 1));
      // While the update is awaited, asking again yields nothing, so ordinary calls cannot flood
      // the sender with repeated hashmap requests.
      EXPECT_TRUE(request_next_parts(in, at(t)).is<ResourceAction::None>());
    }
    for (const auto& a : answers) {
      if (const auto* part = a.get<ResourceAction::SendPart>()) action = receive_resource_part(in, part->part, at(t));
      if (const auto* hmu = a.get<ResourceAction::SendHmu>()) {
        ++updates;
        auto update = unpack_hashmap_update(hmu->payload).value();
        action = apply_hashmap_update(in, update.segment, update.hashmap, at(t));
      }
    }
  }
  EXPECT_EQ(updates, 1);
  ASSERT_TRUE(action.is<ResourceAction::Complete>());
  auto assembled = assemble_resource(in, nullptr).value();
  EXPECT_EQ(assembled.data, sender.data);
  // The sender accepting the proof shows that both ends hashed the same bytes, beyond the data
  // being equal.
  EXPECT_TRUE(apply_resource_proof(sender, assembled.proof_payload));
}

TEST(ResourceInboundTest, HashmapUpdateStopsAtTheLastPart) {
  // The map hashes are non-zero because an all-zero entry counts as unknown.
  auto in = new_inbound_resource(76, 76 * 464, 0, {}, {}, {}, std::vector<MapHash>(74, MapHash{1, 1, 1, 1}),
                                 milliseconds(50), kStart)
                .value();
  // Update segment 1 starts at entry 74 x 1 = 74. Five hashes arrive but just entries 74 and 75
  // exist, so the other three are ignored and the height stops at 76.
  apply_hashmap_update(in, 1, base::ByteVec(5 * 4, 2), kStart);
  EXPECT_EQ(in.hashmap.size(), 76u);
  EXPECT_EQ(in.hashmap_height, 76u);
  apply_hashmap_update(in, ~uint64_t{0} / 2, base::ByteVec(8, 3), kStart);  // 74 x segment overflows
  EXPECT_EQ(in.hashmap.size(), 76u);
}

TEST(ResourceInboundTest, AssemblyFailuresTable) {
  const RandomHash random{1, 2, 3, 4};
  auto decrypt_fails = [](base::ByteSpan) -> std::expected<base::ByteVec, ResourceError> {
    return std::unexpected(ResourceError{ResourceError::Kind::DecryptFailed});
  };
  // Read with metadata, the first three bytes are a big-endian length of 8, but 7 bytes follow;
  // that is the 8 and 7 in the expected error. Without the metadata flag they are plain data.
  const base::ByteVec ten{0, 0, 8, 1, 2, 3, 4, 5, 6, 7};
  // Inflates to exactly the limit. Decompression fails once the output reaches the limit, so this
  // is the smallest size that is refused.
  const auto bomb = bzip2_compress(base::ByteVec(kMaxDecompressedSize, 0));
  struct Case {
    std::string name;
    base::ByteVec stream;
    std::optional<base::Hash32> hash;  // default: the hash of the payload as plain data
    ResourceFlags flags;
    ResourceDecryptFn decrypt;
    ResourceError error;
    // The state tells how far assembly got: a failed decryption or decompression leaves it at
    // Assembling, while a stream that is too short, does not match its hash or has bad metadata is
    // marked Corrupt.
    ResourceState state;
  };
  const Case cases[] = {
      {"wrong resource hash", stream_of(random, ten), base::Hash32{}, {}, nullptr,
       {ResourceError::Kind::HashMismatch}, ResourceState::Corrupt},
      {"bzip2 bomb", stream_of(random, bomb), std::nullopt, {.compressed = true}, nullptr,
       {ResourceError::Kind::DecompressionFailed}, ResourceState::Assembling},
      {"truncated bzip2", stream_of(random, base::ByteSpan(bomb).first(bomb.size() / 2)), std::nullopt,
       {.compressed = true}, nullptr, {ResourceError::Kind::DecompressionFailed}, ResourceState::Assembling},
      {"metadata longer than the segment", stream_of(random, ten), std::nullopt, {.has_metadata = true}, nullptr,
       {ResourceError::Kind::InvalidMetadata, 8, 7}, ResourceState::Corrupt},
      {"segment shorter than the prefix", stream_of(random, base::ByteVec{0, 0}), std::nullopt,
       {.has_metadata = true}, nullptr, {ResourceError::Kind::InvalidMetadata, 0, 2}, ResourceState::Corrupt},
      {"stream shorter than the random hash", base::ByteVec{1, 2, 3}, std::nullopt, {}, nullptr,
       {ResourceError::Kind::Corrupt}, ResourceState::Corrupt},
      {"decryption fails", stream_of(random, ten), std::nullopt, {}, decrypt_fails,
       {ResourceError::Kind::DecryptFailed}, ResourceState::Assembling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clamp is for the 3-byte stream: a subspan starting past the end would be undefined.
    const auto plain = base::ByteSpan(c.stream).subspan(std::min<size_t>(4, c.stream.size()));
    // With the correct hash by default, the metadata cases get past the hash check and fail on the
    // metadata itself.
    const auto hash = c.hash.value_or(rns::crypto::full_hash_parts({plain, random}));
    auto in = holding(c.stream, hash, random, c.flags);
    auto result = assemble_resource(in, c.decrypt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(in.state, c.state);
  }
}

TEST(ResourceInboundTest, MetadataIsSplitOffAndCoveredByTheProof) {
  const RandomHash random{9, 9, 9, 9};
  const base::ByteVec plain{0, 0, 2, 0xAA, 0xBB, 'd', 'a', 't', 'a'};
  // The resource hash covers the length prefix and the metadata as well as the data, followed by
  // the random hash. The proof below covers the same bytes followed by the resource hash, so
  // neither can be computed from the stripped data alone.
  const auto hash = rns::crypto::full_hash_parts({plain, random});
  auto in = holding(stream_of(random, plain), hash, random, {.has_metadata = true});
  auto out = assemble_resource(in, nullptr).value();
  EXPECT_EQ(out.data, (base::ByteVec{'d', 'a', 't', 'a'}));
  // The metadata is left in the receiver, not in the returned value; a caller that needs it must
  // read it from there.
  EXPECT_EQ(in.metadata, (base::ByteVec{0xAA, 0xBB}));
  EXPECT_EQ(out.proof_payload, pack_resource_proof(hash, rns::crypto::full_hash_parts({plain, hash})));
  EXPECT_EQ(in.state, ResourceState::Complete);
}

TEST(ResourceInboundTest, IncompleteAssemblyChangesNothing) {
  auto sender = sender_of_parts(3);
  auto in = accept(sender);
  // Asking too early must not move the state on, since parts are still due and the transfer has to
  // be able to finish.
  EXPECT_EQ(assemble_resource(in, nullptr).error().kind, ResourceError::Kind::Incomplete);
  EXPECT_EQ(in.state, ResourceState::Transferring);
  const std::vector<std::optional<base::ByteVec>> parts = {base::ByteVec{1}, std::nullopt};
  EXPECT_EQ(join_resource_parts(parts).error().kind, ResourceError::Kind::Incomplete);
}

// A held segment of uncompressed bytes: two of `fill`.
HeldSegment held_bytes(uint8_t fill) {
  const RandomHash random{fill, 1, 2, 3};
  // `compressed` and `data_start` keep their defaults, so both bytes are data and the join takes
  // them as they are.
  HeldSegment held{.stream = base::ByteVec(2, fill), .plain_size = 2, .random_hash = random};
  held.resource_hash = rns::crypto::full_hash_parts({held.stream, random});
  return held;
}

TEST(ResourceInboundTest, SplitCoordinatorTable) {
  // Segments are stored in the order 2, 1, 3 and numbered from 1, so 0 and 4 are out of range. The
  // join must order them by number, not by arrival.
  auto c = new_split_coordinator(3, base::Hash32{});
  struct Case {
    uint64_t segment;
    std::optional<ResourceError::Kind> error;
  };
  const Case cases[] = {{0, ResourceError::Kind::InvalidAdvertisement}, {4, ResourceError::Kind::InvalidAdvertisement},
                        {2, std::nullopt}, {2, ResourceError::Kind::DuplicateSegment}, {1, std::nullopt},
                        {3, std::nullopt}};
  for (const auto& s : cases) {
    SCOPED_TRACE(s.segment);
    auto stored = store_split_segment(c, s.segment, held_bytes(static_cast<uint8_t>(s.segment)));
    EXPECT_EQ(stored.has_value(), !s.error);
    if (s.error) {
      EXPECT_EQ(stored.error().kind, *s.error);
    }
  }
  // Three stored segments of 2 bytes each. The refused duplicate and the two out-of-range numbers
  // added nothing.
  EXPECT_EQ(c.received_bytes, 6u);
  EXPECT_EQ(c.whole_bytes, 6u);
  auto joined = join_split_segments(c).value();
  EXPECT_EQ(joined.data, (base::ByteVec{1, 1, 2, 2, 3, 3}));
  EXPECT_FALSE(joined.metadata.has_value());
  EXPECT_EQ(c.received_bytes, 0u);

  // An implausible total gets no slots at all, so no memory is reserved for it. Segment 5 is then
  // refused although it is below the announced total.
  auto absurd = new_split_coordinator(~uint64_t{0}, base::Hash32{});
  EXPECT_TRUE(absurd.segments.empty());
  EXPECT_EQ(store_split_segment(absurd, 5, {}).error().kind, ResourceError::Kind::InvalidAdvertisement);
  auto missing = new_split_coordinator(2, base::Hash32{});
  ASSERT_TRUE(store_split_segment(missing, 2, held_bytes(2)).has_value());
  EXPECT_EQ(join_split_segments(missing).error().kind, ResourceError::Kind::Incomplete);
}

// A compressed segment keeps the stream it came in, not the megabyte it holds; the join gives
// back the data and metadata assemble_resource gives, and refuses a stream that changed since.
TEST(ResourceInboundTest, SegmentsAreHeldAsSentAndJoinedAsVerified) {
  const RandomHash random{5, 6, 7, 8};
  base::ByteVec plain{0, 0, 2, 'm', 'd'};
  // One byte under the limit, the most that still decompresses. The first five bytes are the
  // prefix, which gives a length of 2, and the metadata "md".
  plain.resize(kMaxDecompressedSize - 1, 'z');
  const auto bzip = bzip2_compress(plain);
  const auto hash = rns::crypto::full_hash_parts({plain, random});
  // A second receiver runs the ordinary assembly, to give the data and proof that the segment path
  // must reproduce.
  auto whole = holding(stream_of(random, bzip), hash, random, {.compressed = true, .has_metadata = true});
  const auto expected = assemble_resource(whole, nullptr).value();

  auto in = holding(stream_of(random, bzip), hash, random, {.compressed = true, .has_metadata = true});
  auto verified = verify_resource_segment(in, nullptr).value();
  // The repeated letter inflates far beyond four times its stream, so the stream is kept, without
  // the random hash that came before it.
  EXPECT_EQ(verified.held.stream, bzip);
  EXPECT_EQ(verified.data_size, expected.data.size());
  EXPECT_EQ(verified.proof_payload, expected.proof_payload);
  EXPECT_EQ(in.metadata, (base::ByteVec{'m', 'd'}));

  struct Case {
    const char* name;
    std::function<void(HeldSegment&)> alter;
    std::optional<ResourceError::Kind> error;
  };
  // `plain_size` bounds the second decompression: one less and the output overruns it, one more
  // and the output falls short and fails the check. The all-'z' stream has the right size and
  // lacks just the prefix and metadata, so the hash alone can tell it apart.
  const Case cases[] = {
      {"as verified", [](HeldSegment&) {}, std::nullopt},
      {"decompresses to more", [](HeldSegment& h) { h.plain_size -= 1; }, ResourceError::Kind::DecompressionFailed},
      {"decompresses to less", [](HeldSegment& h) { h.plain_size += 1; }, ResourceError::Kind::HashMismatch},
      {"other bytes", [&](HeldSegment& h) { h.stream = bzip2_compress(base::ByteVec(plain.size(), 'z')); },
       ResourceError::Kind::HashMismatch},
      {"truncated", [](HeldSegment& h) { h.stream.resize(h.stream.size() / 2); },
       ResourceError::Kind::DecompressionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto coordinator = new_split_coordinator(2, base::Hash32{});
    // A copy, so that one case's change does not reach the next.
    HeldSegment first = verified.held;
    c.alter(first);
    ASSERT_TRUE(store_split_segment(coordinator, 1, first).has_value());
    ASSERT_TRUE(store_split_segment(coordinator, 2, held_bytes(9)).has_value());
    // Counts the bytes held in memory, here the compressed stream as altered plus the two plain
    // bytes of segment 2, not what they inflate to.
    EXPECT_EQ(coordinator.received_bytes, first.stream.size() + 2);
    auto joined = join_split_segments(coordinator);
    EXPECT_EQ(joined.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(joined.error().kind, *c.error);
      continue;
    }
    base::ByteVec data = expected.data;
    base::append(data, base::ByteVec{9, 9});
    EXPECT_EQ(joined->data, data);
    EXPECT_EQ(joined->metadata, (base::ByteVec{'m', 'd'}));
    EXPECT_EQ(coordinator.whole_bytes, 0u);
  }
}

// A segment that inflates little (text of random letters, as a long message is) keeps the bytes
// it was verified to hold, so the join decompresses nothing again; one that inflates beyond the
// limit keeps its stream. Either way the join gives what assemble_resource gives.
TEST(ResourceInboundTest, SegmentsThatInflateLittleAreHeldDecompressed) {
  const RandomHash random{1, 3, 5, 7};
  std::mt19937 rng(7);
  base::ByteVec letters(200'000);
  // 52 equally likely values carry about 5.7 bits per byte, so no compressor can shrink this much
  // below 71 percent. It inflates about 1.4 times, well under the limit of 4. The fixed seed gives
  // the same bytes on each run.
  for (auto& b : letters) b = static_cast<uint8_t>('A' + rng() % 52);
  base::ByteVec repetitive(200'000);
  // Runs of 64 equal letters repeating every 256 bytes compress far beyond the factor of 4.
  for (size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = static_cast<uint8_t>('a' + (i / 64) % 4);
  struct Case {
    const char* name;
    base::ByteVec plain;
    bool held_compressed;
  };
  const Case cases[] = {{"random letters", letters, false}, {"repetitive text", repetitive, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bzip = bzip2_compress(c.plain);
    const auto hash = rns::crypto::full_hash_parts({c.plain, random});
    auto in = holding(stream_of(random, bzip), hash, random, {.compressed = true});
    auto verified = verify_resource_segment(in, nullptr).value();
    EXPECT_EQ(verified.held.compressed, c.held_compressed);
    EXPECT_EQ(verified.held.stream, c.held_compressed ? bzip : c.plain);
    EXPECT_LE(verified.held.stream.size(), kHeldInflationLimit * bzip.size());
    auto coordinator = new_split_coordinator(1, base::Hash32{});
    // The size is read before the segment is moved into the coordinator, after which its stream
    // can no longer be relied on.
    const uint64_t held = verified.held.stream.size();
    ASSERT_TRUE(store_split_segment(coordinator, 1, std::move(verified.held)).has_value());
    EXPECT_EQ(coordinator.received_bytes, held);
    EXPECT_EQ(join_split_segments(coordinator).value().data, c.plain);
  }
}

// The request goes out again at growing intervals; spent retries alone do not end the transfer,
// a sender silent for the silence limit does.
TEST(ResourceInboundTest, WatchdogRequestsAgainLessOftenAndFailsOnlyAfterLongSilence) {
  auto sender = sender_of_parts(10);
  auto in = accept(sender);
  request_next_parts(in, kStart);
  // Before any part: factor 4 x 50 ms, plus 4 parts at the fallback rate of 4800 / 0.05 bit/s.
  const double timeout = 4 * 0.05 + 4 * 464 * 8 / (4800 / 0.05);
  EXPECT_NEAR(std::chrono::duration<double>(resource_round_timeout(in)).count(), timeout, 1e-9);
  EXPECT_TRUE(resource_receiver_watchdog(in, at(timeout - 0.001)).empty());
  const double max_interval = std::chrono::duration<double>(kMaxRequestInterval).count();
  double t = 0;
  for (uint32_t left = kReceiverRetries; left > 0; --left) {
    // The wait runs from the latest request and grows by one time-out per repeat: 0.355 s, 0.709 s
    // and so on to 5.67 s for the sixteenth, still below the 30 s cap. The retries are spent after
    // about 48 s, long before the silence limit.
    const double wait = std::min(timeout * (kReceiverRetries - left + 1), max_interval);
    EXPECT_TRUE(resource_receiver_watchdog(in, at(t + wait - 0.001)).empty());
    t += wait + 0.001;
    auto actions = resource_receiver_watchdog(in, at(t));
    ASSERT_EQ(actions.size(), 1u);
    // Four hashes of 4 bytes: the same four parts are named again, as none has arrived.
    EXPECT_EQ(parse_part_request(actions[0].get<ResourceAction::SendRequest>()->payload)->map_hashes.size(), 16u);
    EXPECT_EQ(in.retries_left, left - 1);
  }
  // Retries spent: asked again at the widest interval until the sender is silent for 120 s.
  const double last_wait = std::min(timeout * (kReceiverRetries + 1), max_interval);
  const double silence = std::chrono::duration<double>(kReceiverSilenceFloor).count();
  // 64 x 50 ms is just 3.2 s, so the floor of 120 s is the limit. From 48.25 s, steps of 6.03 s
  // give eleven more requests, the last at about 114.6 s; the next check at about 120.6 s is past
  // the limit and fails the transfer.
  while (t + last_wait + 0.001 <= silence) {
    t += last_wait + 0.001;
    auto actions = resource_receiver_watchdog(in, at(t));
    ASSERT_EQ(actions.size(), 1u) << "at " << t << " s";
    EXPECT_TRUE(actions[0].is<ResourceAction::SendRequest>());
  }
  auto actions = resource_receiver_watchdog(in, at(t + last_wait + 0.001));
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].get<ResourceAction::SendCancel>()->kind, CancelKind::Rcl);
  EXPECT_EQ(actions[1].get<ResourceAction::Failed>()->message, "no parts received");
  EXPECT_EQ(in.state, ResourceState::Failed);
  // Failure is final: a late call must not revive the transfer with a new request.
  EXPECT_TRUE(request_next_parts(in, at(200)).is<ResourceAction::None>());
}

// After a long stall the first part renews the retries and the transfer goes on.
TEST(ResourceInboundTest, APartAfterALongStallRenewsTheRetries) {
  auto sender = sender_of_parts(10);
  auto in = accept(sender);
  request_next_parts(in, kStart);
  double t = 0;
  // Runs on until the retries are spent and 100 s have passed, which still leaves the sender
  // within the 120 s of silence it is allowed.
  while (in.retries_left > 0 || t < 100) {
    t += 0.5;
    for (const auto& a : resource_receiver_watchdog(in, at(t))) ASSERT_TRUE(a.is<ResourceAction::SendRequest>());
  }
  EXPECT_TRUE(receive_resource_part(in, sender.parts[0], at(t + 1)).is<ResourceAction::None>());
  // The part's arrival gives back all 16 retries, so the next stall starts again with short
  // intervals.
  EXPECT_EQ(in.retries_left, kReceiverRetries);
  EXPECT_EQ(in.state, ResourceState::Transferring);
  EXPECT_EQ(in.consecutive_height, 1u);
}

// A pushing sender re-sends parts the receiver stored long ago while one it asked for was
// lost: those copies are no sign of life, and the watchdog still asks for the missing part.
TEST(ResourceInboundTest, StaleCopiesDoNotHoldBackTheRequestForALostPart) {
  auto sender = sender_of_parts(10);
  auto in = accept(sender);
  request_next_parts(in, kStart);
  for (size_t i : {0, 1, 2}) receive_resource_part(in, sender.parts[i], at(0.1));
  // The stall is timed for the one part missing: 2 x the measured 100 ms, plus one part at the
  // fallback rate of 4800 / 0.1 bit/s.
  EXPECT_NEAR(std::chrono::duration<double>(resource_round_timeout(in)).count(), 2 * 0.1 + 464 * 8 / (4800 / 0.1),
              1e-9);
  double t = 0.1;
  for (uint32_t left = kReceiverRetries; left > kReceiverRetries - 3; --left) {
    // One part missing gives 0.2 + 3712 / 48000 = 0.277 s, multiplied by the repeats so far plus
    // one. It is read anew on each pass because a repeated request can change what is outstanding.
    const double wait =
        std::chrono::duration<double>(resource_round_timeout(in)).count() * (kReceiverRetries - left + 1);
    // Copies of part 0 come more often than the round may stall.
    for (double copy = t + wait / 3; copy < t + wait; copy += wait / 3) {
      EXPECT_TRUE(receive_resource_part(in, sender.parts[0], at(copy)).is<ResourceAction::None>());
      // The copies must neither trigger a request early nor restart the timer; if they did, the
      // check just after `wait` would find nothing to send.
      EXPECT_TRUE(resource_receiver_watchdog(in, at(copy)).empty());
    }
    t += wait + 0.001;
    auto actions = resource_receiver_watchdog(in, at(t));
    ASSERT_EQ(actions.size(), 1u) << "no request at " << t << " s";
    const auto request = parse_part_request(actions[0].get<ResourceAction::SendRequest>()->payload);
    ASSERT_GE(request->map_hashes.size(), kMapHashSize);
    // Part 3 is the first one missing and so leads the request. More hashes may follow it, since
    // the window now starts at part 3.
    EXPECT_TRUE(std::ranges::equal(request->map_hashes.first(kMapHashSize), sender.map_hashes[3]));
    EXPECT_EQ(in.retries_left, left - 1);
  }
  EXPECT_EQ(in.rtt, milliseconds(100));
  // Returns None because the repeated request also named later parts, which are still outstanding.
  EXPECT_TRUE(receive_resource_part(in, sender.parts[3], at(t + 0.05)).is<ResourceAction::None>());
  EXPECT_EQ(in.retries_left, kReceiverRetries);
  EXPECT_EQ(in.consecutive_height, 4u);
}

// Parts arrive in order: once the last part a request named is in, the ones before it that are
// missing were lost and are asked for at once; before that, and with nothing missing, no request.
TEST(ResourceInboundTest, TheLastPartOfARoundArrivingBeforeOthersAsksForThemAgain) {
  struct Case {
    std::vector<size_t> arrive;  // parts of the first request (0 to 3) that arrive, in order
    std::vector<size_t> asked;   // the parts asked for at once after the last of them, if any
  };
  // The repeated request covers the window of 4 from the first missing part. After 0, 1 and 3 that
  // is parts 2 to 5 without the stored 3; after 3 alone it is 0 to 3 without 3. In the last two
  // cases part 3 may still be on its way, so nothing counts as lost.
  const Case cases[] = {
      {{0, 1, 3}, {2, 4, 5}},
      {{3}, {0, 1, 2}},
      {{0, 2}, {}},
      {{0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.arrive.size() << " arrivals, last " << c.arrive.back());
    auto sender = sender_of_parts(10);
    auto in = accept(sender);
    request_next_parts(in, kStart);
    ResourceAction lost;
    for (size_t i : c.arrive) {
      // Checked before each arrival too: a gap alone is no reason to ask again until the round's
      // last part is in.
      EXPECT_TRUE(request_lost_parts(in, at(0.1)).is<ResourceAction::None>());
      EXPECT_TRUE(receive_resource_part(in, sender.parts[i], at(0.1)).is<ResourceAction::None>());
      lost = request_lost_parts(in, at(0.1));
    }
    if (c.asked.empty()) {
      EXPECT_TRUE(lost.is<ResourceAction::None>());
      continue;
    }
    const auto* request = lost.get<ResourceAction::SendRequest>();
    ASSERT_NE(request, nullptr);
    base::ByteVec expected;
    for (size_t i : c.asked) base::append(expected, sender.map_hashes[i]);
    EXPECT_TRUE(std::ranges::equal(parse_part_request(request->payload)->map_hashes, expected));
    // Asked once: the new round waits for its own last part.
    EXPECT_TRUE(request_lost_parts(in, at(0.1)).is<ResourceAction::None>());
    // Asking at once costs no retry; those are kept for the watchdog.
    EXPECT_EQ(in.retries_left, kReceiverRetries);
  }
}

TEST(ResourceInboundTest, WatchdogAsksAgainForALostHashmapUpdate) {
  auto in = new_inbound_resource(80, 80 * 464, 0, {}, {}, {}, std::vector<MapHash>(74, MapHash{1, 1, 1, 1}),
                                 milliseconds(50), kStart)
                .value();
  // Puts the receiver by hand where 74 parts have arrived and all known hashes are used up. The
  // part table starts empty, so it must be resized before it is filled, and the height must agree
  // with it for the window to start at part 74.
  in.consecutive_height = 74;
  in.parts.resize(74);
  for (size_t i = 0; i < 74; ++i) in.parts[i] = base::ByteVec{0};
  ASSERT_EQ(request_next_parts(in, kStart).get<ResourceAction::SendRequest>()->payload[0], 0xFF);
  ASSERT_TRUE(in.waiting_for_hashmap_update);
  // Ten seconds is well past the round's time-out and well within the silence limit. The watchdog
  // has to ask again even though the receiver is waiting for an update, a state in which
  // request_next_parts returns None; otherwise one lost update would stall the transfer for good.
  auto actions = resource_receiver_watchdog(in, at(10));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].get<ResourceAction::SendRequest>()->payload[0], 0xFF);
}

TEST(ResourceInboundTest, MutatedPartsAndStreamsNeverCrash) {
  const RandomHash random{4, 3, 2, 1};
  const auto compressed = bzip2_compress(base::ByteVec(5000, 'x'));
  const auto stream = stream_of(random, compressed);
  base::Mutator mutator(77, {stream});
  for (int iteration = 0; iteration < 1500; ++iteration) {
    const base::ByteVec s = mutator.next();
    // Without a part, `holding` would never see Complete and its own check would fail.
    if (s.empty()) continue;
    const auto plain = base::ByteSpan(s).subspan(std::min<size_t>(4, s.size()));
    // The hash is taken over the payload as sent, whereas assembly hashes the decompressed bytes,
    // so a stream that still decompresses is expected to end in HashMismatch. Streams shorter than
    // the random hash give Corrupt.
    auto in = holding(s, rns::crypto::full_hash_parts({plain, random}), random, {.compressed = true});
    auto out = assemble_resource(in, nullptr);
    if (!out) {
      EXPECT_TRUE(out.error().kind == ResourceError::Kind::DecompressionFailed ||
                  out.error().kind == ResourceError::Kind::HashMismatch ||
                  out.error().kind == ResourceError::Kind::Corrupt);
    }
    // A stray part given to a fresh receiver is dropped without a trace.
    auto fresh =
        new_inbound_resource(2, 928, 0, random, {}, {}, {MapHash{}, MapHash{}}, milliseconds(1), kStart).value();
    // Both map hashes of this receiver are all zero, which marks them as unknown, so no part can
    // match them whatever its bytes.
    EXPECT_TRUE(receive_resource_part(fresh, s, kStart).is<ResourceAction::None>());
    EXPECT_EQ(fresh.consecutive_height, 0u);
  }
}

}  // namespace
}  // namespace rns::protocol::resource_inbound_test
