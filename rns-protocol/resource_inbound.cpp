/*
 * Receives a resource: requests parts by map hash, stores what arrives, and turns the complete set
 * into checked bytes and a proof. request_next_parts opens a round, receive_resource_part fills
 * slots and opens the next round when the current one is done, and apply_hashmap_update supplies
 * hashes when they run out. The watchdog and request_lost_parts repeat requests. After Complete,
 * the owner calls assemble_resource, or verify_resource_segment and then the split coordinator,
 * which joins segments in order. The state lives in the record passed in, the time comes from the
 * caller, and sending is left to the owner through the returned actions.
 */
#include "rns-protocol/resource_inbound.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-protocol/compression.hpp"
#include "rns-protocol/resource_window.hpp"

namespace rns::protocol {

namespace {

constexpr const char* kInTarget = "rns_protocol::resource";
// Fills hashmap slots whose hash has not arrived. apply_hashmap_update raises hashmap_height only
// when it overwrites this value, so a repeated update is not counted twice.
constexpr MapHash kInUnknownHash{};

double in_seconds(base::MonoDuration d) { return std::chrono::duration<double>(d).count(); }

ResourceError in_error(ResourceError::Kind kind) { return ResourceError{kind}; }

uint64_t in_saturating_add(uint64_t a, uint64_t b) {
  // An unsigned sum that wrapped is smaller than either operand, which is how the overflow is
  // noticed.
  return a + b < a ? std::numeric_limits<uint64_t>::max() : a + b;
}

size_t in_window_end(const InboundResource& r) {
  // One past the last part that may be requested or accepted now. With height 10, window 4 and 12
  // parts in total, it is 12 rather than 14.
  return static_cast<size_t>(std::min<uint64_t>(r.total_parts, r.consecutive_height + r.window));
}

// The part table holds the parts below the window's end only: it grows with what arrives, not
// with the advertised count, which alone could make a peer allocate a mebibyte per resource.
void in_grow_parts(InboundResource& r) {
  const size_t end = in_window_end(r);
  // Only ever grows, so stored parts are kept even if the window's end moves back.
  if (r.parts.size() < end) r.parts.resize(end);
}

// The height counts the unbroken run of stored parts from index 0. With parts 0, 1 and 3 present
// it is 2, and storing part 2 moves it straight to 4.
void in_advance_height(InboundResource& r) {
  while (r.consecutive_height < r.parts.size() && r.parts[r.consecutive_height]) ++r.consecutive_height;
}

void in_log_part(const InboundResource& r, base::ByteSpan part, const MapHash& hash) {
  BASE_LOG(trace, kInTarget, "resource part map hash",
           {"resource_hash", base::to_hex(base::ByteSpan(r.resource_hash).first(8))},
           {"part_len", part.size()}, {"result", base::to_hex(hash)}, {"data_len", part.size()},
           {"data_first16", base::to_hex(part.first(std::min<size_t>(16, part.size())))},
           {"random_hash", base::to_hex(r.random_hash)}, {"random_len", r.random_hash.size()});
  if (!r.hashmap.empty()) {
    BASE_LOG(trace, kInTarget, "resource part expected hash", {"hash_0", base::to_hex(r.hashmap[0])},
             {"num_hashes", r.hashmap.size()});
  }
}

// A request round is over: measure the link rate and adapt the window.
void in_finish_round(InboundResource& r, base::MonoInstant now) {
  // Without a request, or with no time passed, there is no interval to divide by, and the previous
  // rates stay in place.
  if (r.request_sent && now > *r.request_sent) {
    const double g = in_seconds(now - *r.request_sent);
    // The difference is taken only when it is positive, because the unsigned subtraction would
    // otherwise wrap to a huge gain.
    const uint64_t gained = r.received_bytes > r.bytes_at_last_request ? r.received_bytes - r.bytes_at_last_request : 0;
    r.request_rate = static_cast<double>(gained) / g;
    // Bytes per second become bits per second, the unit resource_round_timeout uses for link_rate.
    double rate = r.request_rate * 8;
    if (rate <= 0) {
      // A round that gained nothing falls back to the last positive rate, or else to an estimate
      // from the round trip: 0.5 s gives 4800 / 0.5 = 9600 bits per second. The floor of 0.001 s
      // avoids dividing by zero.
      rate = r.last_positive_link_rate ? *r.last_positive_link_rate : 4800.0 / std::max(in_seconds(r.rtt), 0.001);
    }
    r.link_rate = rate;
    if (rate > 0) r.last_positive_link_rate = rate;
    r.bytes_at_last_request = r.received_bytes;
  }
  const double elapsed = in_seconds(now - r.created);
  // An average since the resource was created, counting each stored part at full size even if the
  // last one is shorter: 100 parts in 2 s give 23200 bytes per second.
  const auto transfer_rate =
      elapsed > 0 ? static_cast<uint64_t>(static_cast<double>(r.parts_stored * kResourcePartSize) / elapsed) : 0;
  grow_resource_window(r);
  classify_resource_rate(r, transfer_rate);
}

// A resource's verified bytes and, when it came compressed, the stream they came from.
struct InVerified {
  // Starts after the random hash but still includes the metadata and its prefix, because both are
  // covered by the hash and the proof.
  base::ByteVec plain;
  base::ByteVec stream;  // empty unless compressed
  // Offset in plain behind the metadata and its prefix; 0 without metadata.
  size_t data_start = 0;
  base::Hash32 proof{};
};

std::expected<InVerified, ResourceError> in_unwrap_stream(InboundResource& r, base::ByteVec joined,
                                                          const ResourceDecryptFn& decrypt, size_t max_decompressed) {
  // Whether a function was passed decides on decryption; the encrypted flag of the resource is not
  // consulted here. A decryption error is handed on and leaves the state as it was.
  if (decrypt) {
    auto plain = decrypt(joined);
    if (!plain) return std::unexpected(plain.error());
    joined = std::move(*plain);
  }
  if (joined.size() < kRandomHashSize) {
    r.state = ResourceState::Corrupt;
    return std::unexpected(in_error(ResourceError::Kind::Corrupt));
  }
  // The random hash travels in front; it is not compared with the advertised one.
  joined.erase(joined.begin(), joined.begin() + kRandomHashSize);
  if (!r.compressed) return InVerified{.plain = std::move(joined)};
  // A small stream can expand enormously, so the output is bounded by the caller's limit or the
  // fixed maximum, whichever is smaller.
  auto inflated = bzip2_decompress(joined, std::min(max_decompressed, kMaxDecompressedSize));
  if (!inflated) return std::unexpected(in_error(ResourceError::Kind::DecompressionFailed));
  return InVerified{.plain = std::move(*inflated), .stream = std::move(joined)};
}

bool in_hash_matches(base::ByteSpan plain, const RandomHash& random_hash, const base::Hash32& resource_hash) {
  // Hashes the segment with its metadata, followed by the advertised random hash.
  return rns::crypto::full_hash_parts({plain, random_hash}) == resource_hash;
}

// Where the data starts in the plain segment; the metadata is copied out.
std::expected<size_t, ResourceError> in_split_metadata(InboundResource& r, const base::ByteVec& plain) {
  if (!r.has_metadata) return 0;
  if (plain.size() < kMetadataPrefixSize) {
    r.state = ResourceState::Corrupt;
    return std::unexpected(ResourceError{ResourceError::Kind::InvalidMetadata, 0, plain.size()});
  }
  // A 24-bit big-endian length: 00 01 02 means 258 bytes. Widening before the shifts keeps the
  // later sum from overflowing.
  const uint64_t declared = uint64_t{plain[0]} << 16 | uint64_t{plain[1]} << 8 | plain[2];
  // With 10 bytes in total and 8 declared, 3 + 8 exceeds 10, and the error reports declared 8,
  // available 7.
  if (kMetadataPrefixSize + declared > plain.size()) {
    r.state = ResourceState::Corrupt;
    return std::unexpected(ResourceError{ResourceError::Kind::InvalidMetadata, declared, plain.size() - 3});
  }
  const size_t data_start = kMetadataPrefixSize + declared;
  r.metadata = base::ByteVec(plain.begin() + kMetadataPrefixSize, plain.begin() + static_cast<long>(data_start));
  return data_start;
}

// Joins, decrypts, decompresses and checks a resource that has all its parts.
std::expected<InVerified, ResourceError> in_verify(InboundResource& r, const ResourceDecryptFn& decrypt,
                                                   size_t max_decompressed) {
  // Checked before the state changes, so calling too early leaves the transfer able to continue.
  if (r.consecutive_height < r.total_parts) return std::unexpected(in_error(ResourceError::Kind::Incomplete));
  r.state = ResourceState::Assembling;
  // The height reaches total_parts only when the table has a slot for every part, so joining the
  // whole table covers the whole resource.
  auto joined = join_resource_parts(r.parts);
  if (!joined) return std::unexpected(joined.error());
  auto verified = in_unwrap_stream(r, std::move(*joined), decrypt, max_decompressed);
  if (!verified) return std::unexpected(verified.error());
  // Comes before the metadata is parsed, so a length prefix is read only from bytes that match the
  // advertised hash.
  if (!in_hash_matches(verified->plain, r.random_hash, r.resource_hash)) {
    r.state = ResourceState::Corrupt;
    return std::unexpected(in_error(ResourceError::Kind::HashMismatch));
  }
  auto data_start = in_split_metadata(r, verified->plain);
  if (!data_start) return std::unexpected(data_start.error());
  r.state = ResourceState::Complete;
  verified->data_start = *data_start;
  // The proof covers the same bytes as the resource hash but ends with the resource hash instead
  // of the random hash, so it can be computed only by someone who holds the content.
  verified->proof = rns::crypto::full_hash_parts({verified->plain, r.resource_hash});
  return verified;
}

// What a held segment decompresses to, metadata included but not its prefix.
uint64_t in_held_whole(const HeldSegment& held) {
  // The prefix is subtracted only when the size exceeds it, so the unsigned result cannot wrap.
  const uint64_t prefix = held.has_metadata ? kMetadataPrefixSize : 0;
  return held.plain_size > prefix ? held.plain_size - prefix : 0;
}

// Whether a segment keeps its verified bytes rather than the stream they came from: when they
// are not much larger, so what it holds stays within a small multiple of the traffic.
bool in_keeps_plain(const InVerified& verified) {
  return verified.stream.empty() || verified.plain.size() <= kHeldInflationLimit * verified.stream.size();
}

// The verified bytes of a held segment, taken from it: kept as they were verified, or a held
// stream decompressed again and checked against what was verified.
std::expected<base::ByteVec, ResourceError> in_held_plain(HeldSegment& held) {
  // Empties the held segment: a second call for the same one would find no bytes. The caller must
  // read the stream's size beforehand.
  base::ByteVec plain = std::move(held.stream);
  const bool verified = !held.compressed;
  if (held.compressed) {
    // The verified size bounds the output: more than it is as wrong as less.
    const uint64_t limit = std::min<uint64_t>(held.plain_size + 1, kMaxDecompressedSize);
    auto inflated = bzip2_decompress(plain, static_cast<size_t>(limit));
    if (!inflated) return std::unexpected(in_error(ResourceError::Kind::DecompressionFailed));
    plain = std::move(*inflated);
  }
  // The size and offset are checked in both cases, since the join builds iterators from
  // data_start. The hash is computed again only for a stream that was just decompressed.
  if (plain.size() != held.plain_size || held.data_start > plain.size() ||
      (!verified && !in_hash_matches(plain, held.random_hash, held.resource_hash))) {
    return std::unexpected(in_error(ResourceError::Kind::HashMismatch));
  }
  return plain;
}

}  // namespace

std::expected<InboundResource, ResourceError> new_inbound_resource(uint64_t total_parts, uint64_t transfer_size,
                                                                   uint64_t data_size, const RandomHash& random_hash,
                                                                   const base::Hash32& resource_hash,
                                                                   const ResourceFlags& flags,
                                                                   std::vector<MapHash> hashmap,
                                                                   base::MonoDuration rtt, base::MonoInstant now) {
  // Limits the part count relative to the transfer size: 100 bytes allow (100 + 31) / 32 + 16 = 20
  // parts. Testing the transfer size first also keeps the addition from overflowing.
  if (transfer_size > kMaxTransferSize || total_parts > (transfer_size + 31) / 32 + 16) {
    return std::unexpected(in_error(ResourceError::Kind::TooLarge));
  }
  InboundResource r;
  // Must be read before the vector is moved away in the next statement.
  r.hashmap_height = hashmap.size();
  r.hashmap = std::move(hashmap);
  r.total_parts = total_parts;
  r.resource_hash = resource_hash;
  r.transfer_size = transfer_size;
  r.data_size = data_size;
  r.random_hash = random_hash;
  r.encrypted = flags.encrypted;
  r.compressed = flags.compressed;
  r.split = flags.split;
  r.is_request = flags.is_request;
  r.is_response = flags.is_response;
  r.has_metadata = flags.has_metadata;
  // These start together but diverge later: last_activity also restarts with each request, while
  // heard moves only when something useful arrives from the sender.
  r.created = r.last_activity = r.heard = now;
  r.rtt = rtt;
  return r;
}

ResourceAction request_next_parts(InboundResource& r, base::MonoInstant now) {
  // While a hashmap update is pending, further requests are held back. The update itself or the
  // watchdog clears the flag and then calls this again.
  if (r.state == ResourceState::Failed || r.waiting_for_hashmap_update) return ResourceAction::None{};
  in_grow_parts(r);
  r.outstanding = 0;
  bool exhausted = false;
  std::vector<MapHash> wanted;
  wanted.reserve(r.window);
  for (size_t i = r.consecutive_height; i < in_window_end(r); ++i) {
    if (r.parts[i]) continue;
    // No hash is known for this slot, so the part cannot be named. The request then carries what
    // was collected so far and also asks for more hashes.
    if (i >= r.hashmap.size()) {
      exhausted = true;
      break;
    }
    wanted.push_back(r.hashmap[i]);
    ++r.outstanding;
    // After the loop this is the highest index requested. request_lost_parts takes its arrival as
    // the sign that the sender has passed the whole list.
    r.round_last = i;
  }
  // Prevents an index from an earlier round from being mistaken for part of this one.
  if (wanted.empty()) r.round_last.reset();
  std::optional<MapHash> last;
  if (exhausted) {
    // Tells the sender where the known hashes end: with 74 known, it is the one at index 73. With
    // none known, the request goes out without it.
    if (r.hashmap_height >= 1 && r.hashmap_height - 1 < r.hashmap.size()) last = r.hashmap[r.hashmap_height - 1];
    r.waiting_for_hashmap_update = true;
  }
  r.last_activity = now;
  r.request_sent = now;
  // The next part to arrive is then the first of this round and gives a new round-trip
  // measurement.
  r.first_part.reset();
  r.bytes_at_last_request = r.received_bytes;
  return ResourceAction::SendRequest{pack_part_request(exhausted, last, r.resource_hash, wanted)};
}

ResourceAction receive_resource_part(InboundResource& r, base::ByteSpan part, base::MonoInstant now) {
  // A part arrives without an index. Its hash, mixed with the resource's random hash, is what
  // identifies its slot.
  const MapHash hash = resource_map_hash(part, r.random_hash);
  in_log_part(r, part, hash);
  in_grow_parts(r);
  const size_t end = in_window_end(r);
  // The window's end doubles as the mark for "not found", since the search stays below it.
  size_t index = end;
  for (size_t i = r.consecutive_height; i < end && i < r.hashmap.size(); ++i) {
    // Filled slots are skipped, so a repeated part finds no place, and identical hashes fill their
    // slots from the lowest index up.
    if (!r.parts[i] && r.hashmap[i] == hash) {
      index = i;
      break;
    }
  }
  // Only a part that fills a slot counts as activity: a sender re-sending parts that arrived
  // long ago would otherwise keep the watchdog from asking again for one that was lost.
  if (index == end) return ResourceAction::None{};
  r.last_activity = r.heard = now;
  r.retries_left = kReceiverRetries;
  if (!r.first_part) {
    r.first_part = now;
    // Time from the request to the first part of the round. A later part would also include the
    // time spent sending those before it.
    if (r.request_sent) {
      r.rtt = now - *r.request_sent;
      r.part_timeout_factor = 2.0;
    }
  }

  // Copies the bytes, because the span belongs to the caller's buffer.
  r.parts[index].emplace(part.begin(), part.end());
  // Must run before the completeness test below, which looks only at the height.
  in_advance_height(r);
  ++r.parts_stored;
  r.received_bytes = r.received_bytes + part.size() < r.received_bytes ? std::numeric_limits<uint64_t>::max()
                                                                       : r.received_bytes + part.size();
  // A part can fit the window without being counted in the current request, so the counter may
  // already be zero.
  if (r.outstanding > 0) --r.outstanding;
  // The last part ends the transfer at once, without measuring the round or sending another
  // request. Assembly is left to the owner.
  if (r.consecutive_height == r.total_parts) {
    r.parts_stored = 0;
    return ResourceAction::Complete{};
  }
  if (r.outstanding > 0) return ResourceAction::None{};
  // Has to come before the next request, which overwrites request_sent and the byte baseline
  // measured here, and which should use the adapted window.
  in_finish_round(r, now);
  return request_next_parts(r, now);
}

ResourceAction apply_hashmap_update(InboundResource& r, uint64_t segment, base::ByteSpan hashmap,
                                    base::MonoInstant now) {
  if (r.state == ResourceState::Failed) return ResourceAction::None{};
  r.state = ResourceState::Transferring;
  r.last_activity = r.heard = now;
  r.retries_left = kReceiverRetries;
  const bool overflows = segment > std::numeric_limits<uint64_t>::max() / kHashmapMaxHashes;
  // Segment 1 starts at index 74. A segment number whose product would overflow is mapped to
  // total_parts, so the loop stops at its first step and stores nothing.
  const uint64_t first = overflows ? r.total_parts : segment * kHashmapMaxHashes;
  // Takes whole 4-byte hashes; leftover bytes at the end are ignored.
  for (size_t j = 0; j + kMapHashSize <= hashmap.size(); j += kMapHashSize) {
    const uint64_t index = first + j / kMapHashSize;
    // Tested before the resize, so an update cannot make the table longer than the resource has
    // parts.
    if (index >= r.total_parts) break;
    if (r.hashmap.size() <= index) r.hashmap.resize(index + 1, kInUnknownHash);
    if (r.hashmap[index] == kInUnknownHash) ++r.hashmap_height;
    std::memcpy(r.hashmap[index].data(), hashmap.data() + j, kMapHashSize);
  }
  // Cleared even when the update stored nothing; the request that follows sets it again if hashes
  // are still lacking.
  r.waiting_for_hashmap_update = false;
  return request_next_parts(r, now);
}

std::expected<AssembledResource, ResourceError> assemble_resource(InboundResource& r,
                                                                  const ResourceDecryptFn& decrypt,
                                                                  size_t max_decompressed) {
  auto verified = in_verify(r, decrypt, max_decompressed);
  if (!verified) return std::unexpected(verified.error());
  base::ByteVec& plain = verified->plain;
  // The metadata was already copied into r.metadata, so what remains is the data alone. The proof
  // was computed earlier, over the full bytes.
  plain.erase(plain.begin(), plain.begin() + static_cast<long>(verified->data_start));
  return AssembledResource{std::move(plain), pack_resource_proof(r.resource_hash, verified->proof)};
}

std::expected<VerifiedSegment, ResourceError> verify_resource_segment(InboundResource& r,
                                                                      const ResourceDecryptFn& decrypt,
                                                                      size_t max_decompressed) {
  auto verified = in_verify(r, decrypt, max_decompressed);
  if (!verified) return std::unexpected(verified.error());
  VerifiedSegment out;
  // Sizes and proof are taken here because plain may be moved into the held segment further down.
  out.data_size = verified->plain.size() - verified->data_start;
  out.proof_payload = pack_resource_proof(r.resource_hash, verified->proof);
  HeldSegment& held = out.held;
  held.compressed = r.compressed;
  held.has_metadata = r.has_metadata;
  held.plain_size = verified->plain.size();
  held.data_start = verified->data_start;
  held.resource_hash = r.resource_hash;
  held.random_hash = r.random_hash;
  // Bytes that were verified are not checked again; a stream is, once decompressed at the join.
  held.compressed = !in_keeps_plain(*verified);
  // Keeps one of the two forms and lets the other go. held.compressed records which, and
  // in_held_plain depends on it.
  held.stream = held.compressed ? std::move(verified->stream) : std::move(verified->plain);
  return out;
}

base::MonoDuration resource_round_timeout(const InboundResource& r) {
  const double rtt = std::max(in_seconds(r.rtt), in_seconds(kMinRoundTrip));
  const double rate = r.link_rate && *r.link_rate > 0 ? *r.link_rate : kFallbackRateBits / rtt;
  // The stall is measured from the last part placed, so only the parts still missing need
  // time; a whole window here would let a lost tail keep a fast sender waiting for many rounds.
  const double missing_bits = static_cast<double>(std::max<size_t>(r.outstanding, 1)) * kResourcePartSize * 8;
  // With a round trip of 0.5 s above the floor, factor 2, two parts missing and 37120 bits per
  // second: 2 * 464 * 8 = 7424 bits take 0.2 s, so the limit is 1.2 s. At least one part is
  // counted, which leaves time for an answer that is only a hashmap update.
  const double seconds = r.part_timeout_factor * rtt + missing_bits / rate;
  return std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(seconds));
}

std::vector<ResourceAction> resource_receiver_watchdog(InboundResource& r, base::MonoInstant now) {
  std::vector<ResourceAction> actions;
  if (r.state != ResourceState::Transferring || !r.request_sent) return actions;
  if (r.consecutive_height >= r.total_parts) return actions;
  // The number of repeats since the sender was last heard. It stretches the wait linearly: a 1.2 s
  // timeout becomes 3.6 s after two repeats, up to the fixed maximum.
  const uint32_t repeated = kReceiverRetries - std::min(r.retries_left, kReceiverRetries);
  const base::MonoDuration wait = std::min(resource_round_timeout(r) * (repeated + 1), kMaxRequestInterval);
  if (now - r.last_activity <= wait) return actions;
  const base::MonoDuration silence_limit = std::max(
      std::chrono::duration_cast<base::MonoDuration>(r.rtt * kReceiverSilenceRttFactor), kReceiverSilenceFloor);
  // Giving up needs both spent retries and a long silence. The silence is measured from heard,
  // since last_activity restarts with every repeated request and would never grow old enough.
  if (r.retries_left == 0 && now - r.heard > silence_limit) {
    r.state = ResourceState::Failed;
    actions.push_back(ResourceAction::SendCancel{r.resource_hash, CancelKind::Rcl});
    actions.push_back(ResourceAction::Failed{"no parts received"});
    return actions;
  }
  // At zero, requests still go out at the longest interval until the silence limit is reached.
  if (r.retries_left > 0) --r.retries_left;
  // A lost hashmap update is asked for again like a lost part.
  r.waiting_for_hashmap_update = false;
  actions.push_back(request_next_parts(r, now));
  return actions;
}

ResourceAction request_lost_parts(InboundResource& r, base::MonoInstant now) {
  // Handles gaps without waiting for the timeout. Say parts 4 to 7 were requested with a window of
  // 4, and 4 and 7 arrived: the last one is in while two are outstanding, so a new request names
  // 5, 6 and also 8, which the window now reaches.
  if (r.state != ResourceState::Transferring || r.outstanding == 0 || !r.round_last) return ResourceAction::None{};
  // The bounds test must come first, as the index was recorded in an earlier call.
  if (*r.round_last >= r.parts.size() || !r.parts[*r.round_last]) return ResourceAction::None{};
  return request_next_parts(r, now);
}

std::expected<base::ByteVec, ResourceError> join_resource_parts(std::span<const std::optional<base::ByteVec>> parts) {
  // A first pass finds gaps and the total size, so that nothing is copied for an incomplete set
  // and the output is allocated once.
  size_t total = 0;
  for (const auto& p : parts) {
    if (!p) return std::unexpected(in_error(ResourceError::Kind::Incomplete));
    total += p->size();
  }
  base::ByteVec out;
  out.reserve(total);
  for (const auto& p : parts) base::append(out, *p);
  return out;
}

SplitCoordinator new_split_coordinator(uint64_t total_segments, const base::Hash32& original_hash) {
  SplitCoordinator c;
  c.total_segments = total_segments;
  c.original_hash = original_hash;
  // No slots for a count no sender can produce: every segment then counts as invalid.
  if (total_segments <= kMaxSplitSegments) c.segments.resize(total_segments);
  return c;
}

std::expected<void, ResourceError> store_split_segment(SplitCoordinator& c, uint64_t segment, HeldSegment held) {
  // Segments are numbered from 1, so 0 has no slot. The last comparison covers a coordinator that
  // was left without slots because its count was too large.
  if (segment == 0 || segment > c.total_segments || segment > c.segments.size()) {
    return std::unexpected(in_error(ResourceError::Kind::InvalidAdvertisement));
  }
  auto& slot = c.segments[segment - 1];
  // Returned before the counters change, so a repeated segment neither replaces the first nor is
  // counted twice.
  if (slot) return std::unexpected(in_error(ResourceError::Kind::DuplicateSegment));
  // received_bytes tracks what is held in memory and whole_bytes what it expands to. Both are
  // updated before the segment is moved into its slot.
  c.received_bytes = in_saturating_add(c.received_bytes, held.stream.size());
  c.whole_bytes = in_saturating_add(c.whole_bytes, in_held_whole(held));
  slot = std::move(held);
  return {};
}

std::expected<JoinedResource, ResourceError> join_split_segments(SplitCoordinator& c) {
  uint64_t total = 0;
  for (const auto& slot : c.segments) {
    // Checking every slot before any is emptied means an incomplete set stays intact and can be
    // joined later.
    if (!slot) return std::unexpected(in_error(ResourceError::Kind::Incomplete));
    total = in_saturating_add(total, slot->plain_size - std::min(slot->plain_size, slot->data_start));
  }
  JoinedResource out;
  out.data.reserve(static_cast<size_t>(total));
  for (auto& slot : c.segments) {
    // Reads the stream's size before in_held_plain takes the stream, which would leave nothing to
    // subtract.
    c.received_bytes -= std::min<uint64_t>(c.received_bytes, slot->stream.size());
    c.whole_bytes -= std::min(c.whole_bytes, in_held_whole(*slot));
    auto plain = in_held_plain(*slot);
    const auto data_start = static_cast<long>(slot->data_start);
    const bool has_metadata = slot->has_metadata;
    // Frees the slot as soon as its values are copied, so used segments do not pile up beside the
    // growing output. If a later segment fails, the earlier ones are already gone and the join
    // cannot be repeated.
    slot.reset();
    if (!plain) return std::unexpected(plain.error());
    // The first segment that has metadata supplies it for the whole resource. Metadata in later
    // segments is skipped, because the data is copied from data_start on.
    if (has_metadata && !out.metadata) {
      const auto metadata_start = plain->begin() + static_cast<long>(kMetadataPrefixSize);
      out.metadata = base::ByteVec(metadata_start, plain->begin() + data_start);
    }
    out.data.insert(out.data.end(), plain->begin() + data_start, plain->end());
  }
  return out;
}

}  // namespace rns::protocol
