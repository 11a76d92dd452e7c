/*
 * Cuts plain bytes into hashed parts and runs the sending side of their transfer as a state
 * machine on a Resource the caller owns. Nothing here does I/O: the functions take the current
 * time, change the Resource and return the actions to carry out. A transfer opens with an
 * advertisement from advertise_resource, whose later calls push parts window by window, while
 * requests from the receiver are answered by map hash and may double as acknowledgements. Both
 * paths share the sent, delivered and window fields, and a matching proof completes the transfer.
 * The watchdog has to be called regularly, since it handles silence.
 */
#include "rns-protocol/resource_outbound.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "rns-crypto/crypto.hpp"
#include "rns-protocol/compression.hpp"
#include "rns-protocol/resource_window.hpp"

namespace rns::protocol {

namespace {

// Counted from the attempt passed in: starting at 0, up to six builds run, and the sixth is kept
// even if two map hashes collide.
constexpr uint32_t kOutMaxBuildAttempts = 5;
constexpr uint32_t kOutMaxRetries = 16;
// Applied to the doubled RTT before the retry factor, so the shortest wait in practice is 1.5 x
// 0.025 = 0.0375 s.
constexpr double kOutMinPushTimeout = 0.025;
constexpr double kOutMaxPushTimeout = 30.0;
// Parts the search start keeps behind the receiver's last known map hash.
constexpr size_t kOutSearchBacktrack = 76;

double out_seconds(base::MonoDuration d) { return std::chrono::duration<double>(d).count(); }

// The key is in the machine's own byte order, which is enough because keys are compared with one
// another inside this process and not sent.
uint32_t out_map_key(const MapHash& h) {
  uint32_t v;
  std::memcpy(&v, h.data(), sizeof(v));
  return v;
}

// A receiver names the parts it wants by map hash alone, so two parts with one key could not be
// told apart: out_send_requested would send both.
bool out_has_collision(const std::vector<MapHash>& hashes) {
  std::unordered_set<uint32_t> seen;
  seen.reserve(hashes.size());
  for (const auto& h : hashes) {
    if (!seen.insert(out_map_key(h)).second) return true;
  }
  return false;
}

// Fills parts and map_hashes in step, so index i means the same part in both. The count rounds up
// and only reserves space: with a part size of 400, a 1000-byte stream gives (1000 + 399) / 400 =
// 3 parts, the last of 200 bytes. The map hashes depend on seg.random_hash, which must therefore
// be set before the call.
void out_cut_parts(ResourceSegment& seg, base::ByteSpan stream) {
  const size_t count = std::max<size_t>(1, (stream.size() + kResourcePartSize - 1) / kResourcePartSize);
  seg.parts.clear();
  seg.map_hashes.clear();
  seg.parts.reserve(count);
  seg.map_hashes.reserve(count);
  for (size_t offset = 0; offset < stream.size(); offset += kResourcePartSize) {
    auto piece = stream.subspan(offset, std::min(kResourcePartSize, stream.size() - offset));
    seg.map_hashes.push_back(resource_map_hash(piece, seg.random_hash));
    seg.parts.emplace_back(piece);
  }
}

base::ByteVec out_hashmap_slice(const ResourceSegment& seg, size_t first, size_t end) {
  base::ByteVec out;
  // The sizes are unsigned, so without the test a first beyond end would wrap round to a huge
  // reservation. The loop already yields nothing in that case. The caller keeps end within
  // map_hashes.
  out.reserve((end > first ? end - first : 0) * kMapHashSize);
  for (size_t i = first; i < end; ++i) base::append(out, seg.map_hashes[i]);
  return out;
}

base::ByteVec out_pack_advertisement(const Resource& r) {
  ResourceAdvertisement adv;
  adv.random_hash.assign(r.random_hash.begin(), r.random_hash.end());
  // At most one group of map hashes fits in here, while part_count below gives the full number.
  // Further groups go out through out_answer_exhausted when the receiver asks.
  adv.hashmap = out_hashmap_slice(r, 0, std::min(r.parts.size(), kHashmapMaxHashes));
  adv.request_id = r.request_id;
  adv.transfer_size = r.transfer_size;
  adv.data_size = r.data_size;
  adv.part_count = r.parts.size();
  adv.resource_hash = r.resource_hash;
  const bool split_origin = r.split && r.original_hash;
  // A segment that is not split, or has no original hash, names itself as the original.
  adv.original_hash = split_origin ? *r.original_hash : r.resource_hash;
  adv.segment_index = r.split ? r.segment_index : 1;
  adv.total_segments = r.split ? r.total_segments : 1;
  adv.encrypted = r.encrypted;
  adv.compressed = r.compressed;
  adv.split = r.split;
  adv.is_request = r.is_request;
  adv.is_response = r.is_response;
  adv.has_metadata = r.has_metadata;
  return pack_resource_advertisement(adv);
}

void out_mark_sent(Resource& r, size_t index) {
  // Resending a part leaves progress alone, so it stays equal to the number of flags set in sent.
  if (!r.sent[index]) {
    r.sent[index] = 1;
    ++r.progress;
  }
}

// Called while the sender waits at the end of a window. The wait grows with each time-out: with an
// RTT of 0.1 s it is 1.5 x 0.2 = 0.3 s at first and 4.5 x 0.2 = 0.9 s after three retries. An
// expired wait usually returns None as well, having rewound the state so that the next call pushes
// the window again.
ResourceAction out_push_timeout(Resource& r, base::MonoInstant now) {
  if (!r.last_part_sent) return ResourceAction::None{};
  const double timeout = std::min((r.retries + 1.5) * std::max(2 * out_seconds(r.rtt), kOutMinPushTimeout),
                                  kOutMaxPushTimeout);
  if (out_seconds(now - *r.last_part_sent) <= timeout) return ResourceAction::None{};
  // Sixteen time-outs in a row are survived and the seventeenth fails the transfer. A request from
  // the receiver sets the count back to zero.
  if (++r.retries > kOutMaxRetries) {
    r.state = ResourceState::Failed;
    return ResourceAction::Failed{"max retries exceeded"};
  }
  r.waiting = false;
  // Without going back to the window start the next call would find nothing left to send.
  r.next_part = r.window_start;
  if (r.window > r.window_min) --r.window;
  // The ceiling drops by one, and by a second step while it is still 4 or more above the window.
  // From window 4 and ceiling 10, one time-out gives window 3 and ceiling 8. Testing m > r.window
  // first keeps the unsigned subtraction from wrapping.
  uint32_t m = r.window_max;
  if (m > r.window_min) --m;
  if (m > r.window && m - r.window >= 4) --m;
  r.window_max = m;
  // A receiver never heard from may have lost the advertisement, and without it the parts it
  // gets are ignored: the window goes again behind a new advertisement.
  if (!r.last_heard) {
    r.last_advertised = now;
    return ResourceAction::SendAdvertisement{out_pack_advertisement(r)};
  }
  return ResourceAction::None{};
}

// Hands out one part per call, so the owner paces the push by how often it calls. Parts already
// delivered are skipped, but parts merely sent are not, which is what lets a rewound window go out
// again.
ResourceAction out_push_next(Resource& r, base::MonoInstant now) {
  const size_t end = std::min(r.parts.size(), r.window_start + r.window);
  for (size_t i = r.next_part; i < end; ++i) {
    if (r.delivered[i]) continue;
    r.next_part = i + 1;
    r.last_part_sent = now;
    r.state = ResourceState::Transferring;
    out_mark_sent(r, i);
    // The window's last part is leaving: waiting turns the following advertise_resource calls into
    // time-out checks, and window_end remembers how far this push reached even if the window
    // shrinks later.
    if (r.next_part >= end) {
      r.waiting = true;
      r.window_end = end;
    }
    return ResourceAction::SendPart{i, r.parts[i]};
  }
  if (std::all_of(r.delivered.begin(), r.delivered.end(), [](uint8_t d) { return d != 0; })) {
    r.state = ResourceState::AwaitingProof;
  }
  return ResourceAction::None{};
}

// Parts in the search range whose map hash was requested, in part order.
size_t out_send_requested(Resource& r, base::ByteSpan requested, size_t range_end,
                          std::vector<ResourceAction>& actions) {
  // Sorting the requested keys once lets each part be looked up by binary search. A hash named
  // twice still sends its part once, and leftover bytes too short for a hash are ignored.
  std::vector<uint32_t> wanted;
  wanted.reserve(requested.size() / kMapHashSize);
  for (size_t off = 0; off + kMapHashSize <= requested.size(); off += kMapHashSize) {
    uint32_t v;
    std::memcpy(&v, requested.data() + off, sizeof(v));
    wanted.push_back(v);
  }
  std::sort(wanted.begin(), wanted.end());
  size_t sent = 0;
  for (size_t i = r.search_start; i < range_end && !wanted.empty(); ++i) {
    if (!std::binary_search(wanted.begin(), wanted.end(), out_map_key(r.map_hashes[i]))) continue;
    // Built in place: moving a temporary action in is what g++ 12 misjudges at -O2 as reading
    // an alternative that is not there.
    actions.emplace_back().value.emplace<ResourceAction::SendPart>(i, r.parts[i]);
    out_mark_sent(r, i);
    ++sent;
  }
  return sent;
}

// The receiver knows no further map hashes: send the next group of 74, or cancel when its
// last known hash does not end a group.
void out_answer_exhausted(Resource& r, const MapHash& last, size_t range_end, std::vector<ResourceAction>& actions) {
  // l becomes the index just after the receiver's last known hash, or range_end if that hash is
  // not in the range. If the last known hash belongs to part 147, l is 148, the search start moves
  // to 148 - 76 = 72, and group 2 with the hashes of parts 148 to 221 is sent, cut short at the
  // end of the resource.
  size_t l = r.search_start;
  if (range_end > r.search_start) {
    l = range_end;
    for (size_t i = r.search_start; i < range_end; ++i) {
      if (r.map_hashes[i] == last) {
        l = i + 1;
        break;
      }
    }
  }
  r.search_start = l > kOutSearchBacktrack ? l - kOutSearchBacktrack : 0;
  if (l % kHashmapMaxHashes != 0) {
    r.state = ResourceState::Failed;
    actions.push_back(ResourceAction::SendCancel{r.resource_hash, CancelKind::Icl});
    return;
  }
  const size_t segment = l / kHashmapMaxHashes;
  const size_t first = std::min(r.parts.size(), segment * kHashmapMaxHashes);
  const size_t end = std::min(r.parts.size(), first + kHashmapMaxHashes);
  const auto hashes = out_hashmap_slice(r, first, end);
  actions.push_back(ResourceAction::SendHmu{pack_hashmap_update(r.resource_hash, segment, hashes)});
}

// A request without the map hashes of parts already pushed.
base::ByteVec out_without_pushed(const Resource& r, base::ByteSpan payload) {
  // The requested hashes begin at byte 37 if the first byte is kRequestExhausted, otherwise at
  // byte 33. The payload must not be empty, as its first byte is read before any length check.
  const size_t header = payload[0] == kRequestExhausted ? 37 : 33;
  if (payload.size() < header) return base::ByteVec(payload.begin(), payload.end());
  base::ByteVec out(payload.begin(), payload.begin() + static_cast<long>(header));
  for (size_t off = header; off + kMapHashSize <= payload.size(); off += kMapHashSize) {
    const auto group = payload.subspan(off, kMapHashSize);
    bool pushed = false;
    // Only parts below next_part that were really sent count as pushed. With parts 0 to 3 pushed
    // and a request naming 0 to 5, the hashes of 4 and 5 remain.
    for (size_t i = 0; i < r.next_part && i < r.parts.size() && !pushed; ++i) {
      pushed = r.sent[i] && std::memcmp(r.map_hashes[i].data(), group.data(), kMapHashSize) == 0;
    }
    if (!pushed) base::append(out, group);
  }
  return out;
}

size_t out_delivered_count(const Resource& r) {
  return static_cast<size_t>(std::count_if(r.delivered.begin(), r.delivered.end(), [](uint8_t d) { return d; }));
}

void out_fill_window_from_feedback(Resource& r, base::ByteSpan requested, size_t& newly) {
  // A time-out may have shrunk the window since the push, so the range also covers window_end;
  // otherwise parts pushed beyond the smaller window would get no verdict.
  const size_t end = std::max(std::min(r.parts.size(), r.window_start + r.window), r.window_end);
  for (size_t i = r.window_start; i < end && i < r.parts.size(); ++i) {
    if (r.delivered[i]) continue;
    bool asked = false;
    for (size_t off = 0; off + kMapHashSize <= requested.size(); off += kMapHashSize) {
      if (std::memcmp(requested.data() + off, r.map_hashes[i].data(), kMapHashSize) == 0) {
        asked = true;
        break;
      }
    }
    // Parts the request names are still missing. The others in the range are taken as received, so
    // silence about a part is its acknowledgement.
    if (asked) continue;
    r.delivered[i] = 1;
    ++newly;
  }
}

}  // namespace

// The base is initialised first and takes over the segment, so the flag vectors must be sized from
// the inherited parts and not from the moved-from parameter.
Resource::Resource(ResourceSegment segment, base::MonoDuration round_trip, base::MonoInstant now)
    : ResourceSegment(std::move(segment)),
      delivered(parts.size(), 0),
      created(now),
      rtt(round_trip),
      sent(parts.size(), 0) {}

std::expected<ResourceSegment, ResourceError> build_resource_segment(base::ByteSpan data, bool compress,
                                                                     const std::optional<base::ByteVec>& metadata,
                                                                     const ResourceEncryptFn& encrypt,
                                                                     uint32_t attempt) {
  if (metadata && metadata->size() > kMaxSegmentMetadataSize) {
    return std::unexpected(ResourceError{ResourceError::Kind::MetadataTooLarge});
  }
  const size_t prefix_len = metadata ? kMetadataPrefixSize + metadata->size() : 0;
  if (prefix_len + data.size() > kMaxSegmentSize) return std::unexpected(ResourceError{ResourceError::Kind::TooLarge});

  ResourceSegment seg;
  seg.data.assign(data.begin(), data.end());
  base::ByteVec plain;
  plain.reserve(prefix_len + data.size());
  if (metadata) {
    const size_t n = metadata->size();
    // The length goes in most significant byte first: 70000 bytes of metadata give 0x01, 0x11,
    // 0x70.
    plain = {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    base::append(plain, *metadata);
    seg.metadata = plain;
  }
  base::append(plain, data);
  base::ByteVec compressed;
  if (compress) {
    compressed = bzip2_compress(plain);
    // Compressed bytes that are no shorter than the plain ones are dropped, and the segment is
    // then marked uncompressed.
    seg.compressed = compressed.size() < plain.size();
  }
  const base::ByteSpan payload = seg.compressed ? base::ByteSpan(compressed) : base::ByteSpan(plain);

  // A collision is cured by a new random hash, which changes the map hashes. It is also part of
  // the stream, so encryption and cutting have to be repeated with it.
  for (;; ++attempt) {
    rns::crypto::random_fill(seg.random_hash);
    base::ByteVec stream;
    stream.reserve(kRandomHashSize + payload.size());
    base::append(stream, seg.random_hash);
    base::append(stream, payload);
    if (encrypt) stream = encrypt(stream);
    out_cut_parts(seg, stream);
    seg.transfer_size = stream.size();
    if (attempt >= kOutMaxBuildAttempts || !out_has_collision(seg.map_hashes)) break;
  }
  // Both hashes cover the plain bytes before compression and encryption, with the metadata prefix.
  // They have to follow the loop because they depend on the random hash finally kept. The proof
  // hash also takes in resource_hash, so that one must be computed first.
  seg.resource_hash = rns::crypto::full_hash_parts({plain, seg.random_hash});
  seg.expected_proof = rns::crypto::full_hash_parts({plain, seg.resource_hash});
  seg.data_size = plain.size();
  seg.metadata_prefix_len = prefix_len;
  seg.encrypted = static_cast<bool>(encrypt);
  seg.has_metadata = metadata.has_value();
  return seg;
}

std::expected<std::vector<ResourceSegment>, ResourceError> create_resource(
    base::ByteSpan data, bool compress, const std::optional<base::ByteVec>& metadata,
    const std::optional<base::ByteVec>& request_id, bool is_response, const ResourceEncryptFn& encrypt) {
  if (data.size() > kMaxResourceDataSize) return std::unexpected(ResourceError{ResourceError::Kind::TooLarge});
  RandomHash original_random;
  rns::crypto::random_fill(original_random);
  // Covers the caller's data without the metadata, and uses a random value of its own, apart from
  // those of the segments.
  const auto original_hash = rns::crypto::full_hash_parts({data, original_random});
  if (metadata && metadata->size() > kMaxResourceMetadataSize) {
    return std::unexpected(ResourceError{ResourceError::Kind::MetadataTooLarge});
  }
  const size_t prefix_len = metadata ? kMetadataPrefixSize + metadata->size() : 0;
  std::vector<ResourceSegment> segments;
  size_t offset = 0;
  // The loop body runs at least once, so empty data still gives one segment. Only the first
  // segment carries metadata and gives up room for it: with a limit of 1000 bytes, a prefix of 100
  // and 2500 bytes of data, the segments take 900, 1000 and 600.
  do {
    const size_t room = segments.empty() ? kMaxSegmentSize - prefix_len : kMaxSegmentSize;
    const size_t take = std::min(room, data.size() - offset);
    const auto& seg_metadata = segments.empty() ? metadata : std::optional<base::ByteVec>{};
    auto seg = build_resource_segment(data.subspan(offset, take), compress, seg_metadata, encrypt, 0);
    if (!seg) return std::unexpected(seg.error());
    segments.push_back(std::move(*seg));
    offset += take;
  } while (offset < data.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    auto& seg = segments[i];
    seg.request_id = request_id;
    // Replaces the segment's own size set by build_resource_segment with that of the whole
    // resource. These fields wait for a second pass because the number of segments is not known
    // until the split is done.
    seg.data_size = data.size() + prefix_len;
    seg.segment_index = i + 1;
    seg.total_segments = segments.size();
    seg.split = true;
    seg.is_response = is_response;
    seg.original_hash = original_hash;
  }
  return segments;
}

std::expected<Resource, ResourceError> new_outbound_resource(base::ByteSpan data, bool compress,
                                                             base::MonoDuration rtt, base::MonoInstant now) {
  auto seg = build_resource_segment(data, compress, std::nullopt, nullptr, 0);
  if (!seg) return std::unexpected(seg.error());
  return Resource(std::move(*seg), rtt, now);
}

ResourceAction advertise_resource(Resource& r, base::MonoInstant now) {
  if (r.state == ResourceState::Complete) return ResourceAction::Complete{};
  if (r.state == ResourceState::Failed) return ResourceAction::Failed{"transfer failed"};
  if (!r.advertised) {
    r.advertised = true;
    r.state = ResourceState::Advertised;
    r.last_advertised = now;
    return ResourceAction::SendAdvertisement{out_pack_advertisement(r)};
  }
  // After the advertisement, calls alternate between pushing the window and, once its last part is
  // out, waiting for feedback or the time-out.
  if (r.waiting) return out_push_timeout(r, now);
  return out_push_next(r, now);
}

std::vector<ResourceAction> serve_resource_request(Resource& r, base::ByteSpan payload, base::MonoInstant now) {
  std::vector<ResourceAction> actions;
  if (payload.empty() || r.state == ResourceState::Failed) return actions;
  const auto since_created = now - r.created;
  // The time from creation to a request serves as an RTT estimate and replaces an unknown or
  // larger one. Given 500 ms, a request after 120 ms lowers it to 120 ms, and one after 300 ms
  // then changes nothing.
  if (r.rtt == base::MonoDuration::zero() || since_created < r.rtt) r.rtt = since_created;
  r.state = ResourceState::Transferring;
  r.retries = 0;
  r.last_heard = now;
  const auto request = parse_part_request(payload);
  if (!request) return actions;

  // Taken before out_answer_exhausted moves search_start, so that the search for parts and the
  // search for the last known hash cover the same range.
  const size_t range_end = std::min(r.parts.size(), r.search_start + kRequestSearchRange);
  const size_t sent = out_send_requested(r, request->map_hashes, range_end, actions);
  r.last_part_sent = now;
  if (request->exhausted) {
    out_answer_exhausted(r, request->last_map_hash, range_end, actions);
    if (r.state == ResourceState::Failed) return actions;
  }
  // Parts sent in this answer plus those acknowledged earlier must cover the resource: with 10
  // parts and 6 delivered, an answer of 4 moves on to waiting for the proof.
  if (sent > 0 && sent + out_delivered_count(r) >= r.parts.size()) r.state = ResourceState::AwaitingProof;
  return actions;
}

std::vector<ResourceAction> serve_resource_request_once(Resource& r, const base::Hash32& request_packet_hash,
                                                        base::ByteSpan payload, base::MonoInstant now) {
  if (!r.served_requests.insert(request_packet_hash).second) return {};
  return serve_resource_request(r, payload, now);
}

void apply_request_feedback(Resource& r, base::ByteSpan payload, base::MonoInstant now) {
  if (payload.empty()) return;
  if (payload[0] == kRequestExhausted) {
    if (payload.size() < 37) return;
    r.last_heard = now;
    std::fill(r.delivered.begin(), r.delivered.end(), 1);
    r.window_start = r.next_part = r.parts.size();
    r.waiting = false;
    r.state = ResourceState::AwaitingProof;
    grow_resource_window(r);
    note_very_slow_round(r);
    return;
  }
  if (payload.size() < 33) return;
  r.last_heard = now;
  size_t newly = 0;
  out_fill_window_from_feedback(r, payload.subspan(33), newly);
  while (r.window_start < r.parts.size() && r.delivered[r.window_start]) ++r.window_start;
  // Everything in the window not yet delivered becomes due for pushing again;
  // answer_pushed_request moves next_part on past the parts already sent.
  r.next_part = r.window_start;
  r.waiting = false;
  if (newly == 0) return;
  const double elapsed = out_seconds(now - r.created);
  const auto rate = elapsed > 0 ? static_cast<uint64_t>(static_cast<double>(newly * kResourcePartSize) / elapsed) : 0;
  grow_resource_window(r);
  classify_resource_rate(r, rate);
  r.retries = 0;
}

std::vector<ResourceAction> answer_pushed_request(Resource& r, const base::Hash32& request_packet_hash,
                                                  base::ByteSpan payload, base::MonoInstant now) {
  // A repeated packet must stop here, before the feedback step, or an old request would be read as
  // a fresh acknowledgement of the present window.
  if (r.served_requests.contains(request_packet_hash) || payload.empty()) return {};
  // The receiver made its first request from the advertisement, before any pushed part could
  // reach it: what of those parts it names is on its way. A part that was lost it asks for again.
  const base::ByteVec first = r.served_requests.empty() ? out_without_pushed(r, payload) : base::ByteVec{};
  // An empty first means nothing was filtered, since a filtered request keeps at least its header.
  // Serving also records the packet hash, which is why served_requests had to be tested for
  // emptiness beforehand.
  std::vector<ResourceAction> actions =
      serve_resource_request_once(r, request_packet_hash, first.empty() ? payload : base::ByteSpan(first), now);
  if (r.state == ResourceState::Failed) return actions;
  // Takes the full payload and not the filtered copy: a hash removed from the copy would look like
  // a part the receiver no longer misses and be marked delivered.
  apply_request_feedback(r, payload, now);
  const size_t end = std::min(r.parts.size(), r.window_start + r.window);
  size_t next = r.next_part;
  while (next < end && (r.delivered[next] || r.sent[next])) ++next;
  r.next_part = next;
  // Nothing unsent is left in the window, so the sender waits. If window_start has reached the end
  // of the parts, waiting stays false and the next push call can find everything delivered and
  // move to AwaitingProof.
  if (next >= end && end > r.window_start) {
    r.waiting = true;
    r.window_end = end;
  }
  return actions;
}

// The payload holds the resource hash in its first 32 bytes and the proof in the next 32; anything
// after that is ignored. A mismatch leaves the state untouched.
bool apply_resource_proof(Resource& r, base::ByteSpan payload) {
  if (payload.size() < 64) return false;
  if (std::memcmp(payload.data(), r.resource_hash.data(), 32) != 0) return false;
  if (std::memcmp(payload.data() + 32, r.expected_proof.data(), 32) != 0) return false;
  r.state = ResourceState::Complete;
  return true;
}

std::optional<ResourceAction> resource_proof_query(Resource& r, base::MonoInstant now) {
  if (r.state != ResourceState::AwaitingProof || r.parts.empty() || r.proof_queries >= kMaxProofQueries) {
    return std::nullopt;
  }
  // The wait runs from the latest of the three events, so a query also postpones the next one.
  // With an RTT of 0.5 s the wait is the 8 s floor, with 2 s it is 16 s. A query does not touch
  // last_heard and so does not extend the silence limit.
  std::optional<base::MonoInstant> since = r.last_heard;
  for (const auto& t : {r.last_part_sent, r.last_proof_query}) {
    if (t && (!since || *t > *since)) since = t;
  }
  if (!since) return std::nullopt;
  const auto wait =
      std::max(std::chrono::duration_cast<base::MonoDuration>(r.rtt * kProofQueryRttFactor), kProofQueryFloor);
  if (now - *since <= wait) return std::nullopt;
  ++r.proof_queries;
  r.last_proof_query = now;
  // The last part is usually the smallest.
  const size_t last = r.parts.size() - 1;
  return ResourceAction::SendPart{last, r.parts[last]};
}

std::vector<ResourceAction> resource_sender_watchdog(Resource& r, base::MonoInstant now) {
  std::vector<ResourceAction> actions;
  // Applies while no part has been pushed and no request has come. Once pushing starts the state
  // is Transferring, and out_push_timeout repeats the advertisement instead. At an RTT of 0.1 s
  // the 2 s floor holds: three repeats, then failure at the fourth expiry.
  if (r.state == ResourceState::Advertised && r.last_advertised && !r.last_heard) {
    const auto timeout = std::max(std::chrono::duration_cast<base::MonoDuration>(r.rtt * kAdvertiseRttFactor),
                                  kAdvertiseTimeoutFloor);
    if (now - *r.last_advertised <= timeout) return actions;
    if (r.readvertisements < kMaxReadvertisements) {
      ++r.readvertisements;
      r.last_advertised = now;
      actions.push_back(ResourceAction::SendAdvertisement{out_pack_advertisement(r)});
      return actions;
    }
    r.state = ResourceState::Failed;
    actions.push_back(ResourceAction::Failed{"advertisement not answered"});
    return actions;
  }
  const bool listening = r.state == ResourceState::Transferring || r.state == ResourceState::AwaitingProof;
  if (!listening || !r.last_heard) return actions;
  const auto limit = std::max(std::chrono::duration_cast<base::MonoDuration>(r.rtt * kSenderSilenceRttFactor),
                              kSenderSilenceFloor);
  // Proof queries go out only within the silence limit. At an RTT of 3 s the limit is 192 s and
  // queries are at least 24 s apart, which leaves time for all four.
  if (now - *r.last_heard <= limit) {
    if (auto query = resource_proof_query(r, now)) actions.push_back(std::move(*query));
    return actions;
  }
  r.state = ResourceState::Failed;
  actions.push_back(ResourceAction::SendCancel{r.resource_hash, CancelKind::Icl});
  actions.push_back(ResourceAction::Failed{"transfer timed out"});
  return actions;
}

}  // namespace rns::protocol
