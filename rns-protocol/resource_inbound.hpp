#pragma once
// The receiving end of a resource transfer: requests for parts, parts placed by their map
// hashes, hashmap updates, assembly with the proof, and the collector of a resource's
// segments. Every operation works on a value its owner holds and returns what to send.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-protocol/compression.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace rns::protocol {

// The owner's decryption of the joined stream (for link resources, the link's token).
using ResourceDecryptFn = std::function<std::expected<base::ByteVec, ResourceError>(base::ByteSpan)>;

// Receiver watchdog: a request round stalls after
//   part time-out factor x max(RTT, kMinRoundTrip) + missing parts x part size x 8 / link rate
// (the link rate falls back to kFallbackRateBits / RTT seconds while unmeasured). The request is
// sent again after that time multiplied by the requests already repeated plus one, at most
// kMaxRequestInterval apart. Retries (16, renewed by every part) only pace it: the transfer fails
// once they are spent and the sender has not been heard for
// max(kReceiverSilenceRttFactor x RTT, kReceiverSilenceFloor), so a link that stalls for a while
// and comes back keeps its transfer.
inline constexpr base::MonoDuration kMinRoundTrip = std::chrono::milliseconds(25);
inline constexpr double kFallbackRateBits = 4800.0;
inline constexpr uint32_t kReceiverRetries = 16;
inline constexpr base::MonoDuration kMaxRequestInterval = std::chrono::seconds(30);
inline constexpr double kReceiverSilenceRttFactor = 64.0;
inline constexpr base::MonoDuration kReceiverSilenceFloor = std::chrono::seconds(120);
// The most segments create_resource makes: 130 (maximal metadata leaves the first one empty).
inline constexpr uint64_t kMaxSplitSegments = 130;

struct InboundResource {
  std::optional<double> link_rate;  // bits per second
  std::optional<double> last_positive_link_rate;
  std::vector<std::optional<base::ByteVec>> parts;  // up to the request window's end, grown as it moves
  std::vector<MapHash> hashmap;  // all-zero entries are unknown
  std::optional<base::ByteVec> metadata;
  uint64_t total_parts = 0;
  base::Hash32 resource_hash{};
  uint64_t transfer_size = 0;
  uint64_t data_size = 0;
  size_t consecutive_height = 0;
  uint32_t window = 4;
  uint32_t window_min = 2;
  uint32_t window_max = 10;
  uint32_t fast_rate_rounds = 0;
  uint32_t very_slow_rate_rounds = 0;
  size_t part_size = kResourcePartSize;
  RandomHash random_hash{};
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;
  ResourceState state = ResourceState::Transferring;
  base::MonoInstant created{};
  base::MonoDuration rtt{};
  base::MonoInstant last_activity{};
  // When the sender was last heard: a part placed or a hashmap update.
  base::MonoInstant heard{};
  std::optional<base::MonoInstant> request_sent;
  // The highest part index the latest request named.
  std::optional<size_t> round_last;
  std::optional<base::MonoInstant> first_part;
  size_t parts_stored = 0;
  size_t outstanding = 0;
  uint32_t retries_left = kReceiverRetries;
  size_t hashmap_height = 0;
  double part_timeout_factor = 4.0;
  uint64_t received_bytes = 0;
  uint64_t bytes_at_last_request = 0;
  double request_rate = 0.0;
  bool waiting_for_hashmap_update = false;
};

// The advertisement's flags as the receiver keeps them.
struct ResourceFlags {
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;
};

struct AssembledResource {
  base::ByteVec data;           // metadata removed
  base::ByteVec proof_payload;  // resource hash, then proof
};

// A verified segment of a split resource as it waits for the others. It keeps the bytes it was
// verified to hold (metadata prefix, metadata and data) when they are at most
// kHeldInflationLimit times the stream the sender sent, and otherwise that stream (decrypted,
// random hash removed, still compressed), so what it holds stays bounded by the traffic while
// ordinary data is decompressed once.
inline constexpr size_t kHeldInflationLimit = 4;

struct HeldSegment {
  base::ByteVec stream;     // the verified bytes, or the compressed stream when `compressed`
  bool compressed = false;  // `stream` must be decompressed (and checked again) at the join
  bool has_metadata = false;
  uint64_t plain_size = 0;  // the verified bytes: metadata prefix, metadata and data
  uint64_t data_start = 0;  // where the data starts in them
  base::Hash32 resource_hash{};
  RandomHash random_hash{};
};

// A finished segment: what to keep until the join, its data size and its proof.
struct VerifiedSegment {
  HeldSegment held;
  uint64_t data_size = 0;  // metadata removed
  base::ByteVec proof_payload;
};

struct JoinedResource {
  base::ByteVec data;
  std::optional<base::ByteVec> metadata;
};

struct SplitCoordinator {
  uint64_t total_segments = 0;
  base::Hash32 original_hash{};
  std::vector<std::optional<HeldSegment>> segments;
  uint64_t received_bytes = 0;  // what the held segments hold
  uint64_t whole_bytes = 0;     // what the held segments decompress to, metadata included (not its prefix)
  base::MonoInstant last_activity{};  // the owner's: when it last saw a segment of this resource
};

// Receiver state from an accepted advertisement; TooLarge for implausible sizes.
std::expected<InboundResource, ResourceError> new_inbound_resource(uint64_t total_parts, uint64_t transfer_size,
                                                                   uint64_t data_size, const RandomHash& random_hash,
                                                                   const base::Hash32& resource_hash,
                                                                   const ResourceFlags& flags,
                                                                   std::vector<MapHash> hashmap,
                                                                   base::MonoDuration rtt, base::MonoInstant now);

// Asks for the missing parts of the window (None while waiting for a hashmap update).
ResourceAction request_next_parts(InboundResource& resource, base::MonoInstant now);
// Places an arrived part; None, Complete, or the next request when the round is over.
ResourceAction receive_resource_part(InboundResource& resource, base::ByteSpan part, base::MonoInstant now);
// Adds the map hashes of hashmap segment `segment` and asks for more parts.
ResourceAction apply_hashmap_update(InboundResource& resource, uint64_t segment, base::ByteSpan hashmap,
                                    base::MonoInstant now);
// Joins, decrypts (an empty `decrypt` leaves the stream as it is), decompresses and verifies.
// Decompression stops, and fails, once the output reaches `max_decompressed` bytes (at most
// kMaxDecompressedSize): the receiver's limit, whatever the sender announced.
std::expected<AssembledResource, ResourceError> assemble_resource(InboundResource& resource,
                                                                  const ResourceDecryptFn& decrypt,
                                                                  size_t max_decompressed = kMaxDecompressedSize);

// Verifies a segment of a split resource exactly as assemble_resource does, then keeps its
// verified bytes, or its stream when they inflate beyond kHeldInflationLimit.
std::expected<VerifiedSegment, ResourceError> verify_resource_segment(InboundResource& resource,
                                                                      const ResourceDecryptFn& decrypt,
                                                                      size_t max_decompressed = kMaxDecompressedSize);

// Re-sends a stalled request, or fails a transfer whose sender stays silent.
std::vector<ResourceAction> resource_receiver_watchdog(InboundResource& resource, base::MonoInstant now);
// The request again at once when the last part the latest request named has arrived while
// others it named have not: over a link that keeps packets in order those are lost. None
// otherwise.
ResourceAction request_lost_parts(InboundResource& resource, base::MonoInstant now);
// How long the current request round may stall before the watchdog acts.
base::MonoDuration resource_round_timeout(const InboundResource& resource);

// The concatenation of all entries, or Incomplete when one is missing.
std::expected<base::ByteVec, ResourceError> join_resource_parts(std::span<const std::optional<base::ByteVec>> parts);

// A collector for the segments of one resource.
SplitCoordinator new_split_coordinator(uint64_t total_segments, const base::Hash32& original_hash);
// Stores segment `segment` (1-based); InvalidAdvertisement or DuplicateSegment drop it.
std::expected<void, ResourceError> store_split_segment(SplitCoordinator& coordinator, uint64_t segment,
                                                       HeldSegment held);
// Decompresses every segment held as a stream again, checks it against what was verified, and
// joins the data; the metadata is the first segment's. Empties the coordinator as it goes. Incomplete
// when a segment is missing, DecompressionFailed or HashMismatch when one is not what was verified.
std::expected<JoinedResource, ResourceError> join_split_segments(SplitCoordinator& coordinator);

}  // namespace rns::protocol
