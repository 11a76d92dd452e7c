#pragma once
// The sending end of a resource transfer: segments built from the caller's data, and the
// sender's state that advertises them, answers part requests and waits for the proof. Every
// operation works on a value its owner holds and returns what the owner must send.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace rns::protocol {

// The owner's encryption of a segment's stream (for link resources, the link's token).
using ResourceEncryptFn = std::function<base::ByteVec(base::ByteSpan)>;

// Sender watchdog bounds. A resource nobody requests is advertised again after
// max(kAdvertiseRttFactor x RTT, kAdvertiseTimeoutFloor), at most kMaxReadvertisements times;
// a transfer that hears no request for max(kSenderSilenceRttFactor x RTT, kSenderSilenceFloor)
// fails. The silence limit is long enough for a window of parts on a slow radio link.
inline constexpr double kAdvertiseRttFactor = 4.0;
inline constexpr base::MonoDuration kAdvertiseTimeoutFloor = std::chrono::seconds(2);
inline constexpr uint32_t kMaxReadvertisements = 3;
inline constexpr double kSenderSilenceRttFactor = 64.0;
inline constexpr base::MonoDuration kSenderSilenceFloor = std::chrono::seconds(120);
// A sender that sent everything and hears no proof for max(kProofQueryRttFactor x RTT,
// kProofQueryFloor) sends one part again: a receiver that proved the resource answers a part of
// it with the proof once more, so a lost proof costs one part, not the whole transfer. At most
// kMaxProofQueries times; the silence limit above still ends the transfer.
inline constexpr double kProofQueryRttFactor = 8.0;
inline constexpr base::MonoDuration kProofQueryFloor = std::chrono::seconds(8);
inline constexpr uint32_t kMaxProofQueries = 4;

struct ResourceSegment {
  base::ByteVec data;
  std::vector<base::Bytes> parts;
  std::vector<MapHash> map_hashes;
  std::optional<base::ByteVec> request_id;
  std::optional<base::ByteVec> metadata;  // 3-byte length prefix, then the metadata
  base::Hash32 resource_hash{};
  base::Hash32 expected_proof{};
  uint64_t transfer_size = 0;
  uint64_t data_size = 0;
  uint64_t segment_index = 1;
  uint64_t total_segments = 1;
  uint32_t window = 4;
  uint32_t window_min = 2;
  uint32_t window_max = 10;
  uint32_t fast_rate_rounds = 0;
  uint32_t very_slow_rate_rounds = 0;
  size_t part_size = kResourcePartSize;
  size_t metadata_prefix_len = 0;
  RandomHash random_hash{};
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;
  std::optional<base::Hash32> original_hash;
  ResourceState state = ResourceState::New;
};

// The sender's transfer of one segment.
struct Resource : ResourceSegment {
  Resource() = default;
  // A fresh transfer of `segment`: nothing delivered, created at `now`.
  Resource(ResourceSegment segment, base::MonoDuration rtt, base::MonoInstant now);

  std::vector<uint8_t> delivered;
  base::MonoInstant created{};
  base::MonoDuration rtt{};  // zero while unknown
  std::optional<base::MonoInstant> last_part_sent;
  std::vector<uint8_t> sent;  // per part: sent at least once
  size_t progress = 0;        // parts in `sent`
  std::unordered_set<base::Hash32, base::ArrayHash> served_requests;
  size_t window_start = 0;
  size_t next_part = 0;
  uint32_t retries = 0;
  size_t window_end = 0;
  size_t search_start = 0;
  bool waiting = false;
  bool advertised = false;
  // Watchdog state: when the advertisement last went out and the receiver was last heard.
  std::optional<base::MonoInstant> last_advertised;
  std::optional<base::MonoInstant> last_heard;
  uint32_t readvertisements = 0;
  std::optional<base::MonoInstant> last_proof_query;
  uint32_t proof_queries = 0;
};

// One segment of at most kMaxSegmentSize plain bytes (metadata prefix included).
std::expected<ResourceSegment, ResourceError> build_resource_segment(base::ByteSpan data, bool compress,
                                                                     const std::optional<base::ByteVec>& metadata,
                                                                     const ResourceEncryptFn& encrypt,
                                                                     uint32_t attempt = 0);

// The segments of one resource, split at kMaxSegmentSize and sharing one original hash.
std::expected<std::vector<ResourceSegment>, ResourceError> create_resource(
    base::ByteSpan data, bool compress, const std::optional<base::ByteVec>& metadata,
    const std::optional<base::ByteVec>& request_id, bool is_response, const ResourceEncryptFn& encrypt);

// A transfer of `data` without metadata or encryption.
std::expected<Resource, ResourceError> new_outbound_resource(base::ByteSpan data, bool compress,
                                                             base::MonoDuration rtt, base::MonoInstant now);

// The next step of the sender: the advertisement, a pushed part, Complete, Failed or None.
ResourceAction advertise_resource(Resource& resource, base::MonoInstant now);

// Answers a part request with parts and, when the receiver ran out of map hashes, an update.
std::vector<ResourceAction> serve_resource_request(Resource& resource, base::ByteSpan payload, base::MonoInstant now);
// As serve_resource_request, but a request packet seen before is answered with nothing.
std::vector<ResourceAction> serve_resource_request_once(Resource& resource, const base::Hash32& request_packet_hash,
                                                        base::ByteSpan payload, base::MonoInstant now);

// For a pushing sender: reads a request as an acknowledgement of the window.
void apply_request_feedback(Resource& resource, base::ByteSpan payload, base::MonoInstant now);

// For a pushing sender, a receiver's request: answered as serve_resource_request_once, then read
// as an acknowledgement of the window. Parts sent before are not pushed again on its account:
// what the receiver still misses it asks for, and the answer carries it. The push goes on with
// parts never sent, or waits for the next request or its time-out. The first request, made
// from the advertisement alone, is not answered with parts already pushed.
std::vector<ResourceAction> answer_pushed_request(Resource& resource, const base::Hash32& request_packet_hash,
                                                  base::ByteSpan payload, base::MonoInstant now);

// Checks a proof payload against this resource; a match completes it.
bool apply_resource_proof(Resource& resource, base::ByteSpan payload);

// Sends a part again when everything was sent and the proof is overdue (see kProofQueryFloor);
// nothing otherwise.
std::optional<ResourceAction> resource_proof_query(Resource& resource, base::MonoInstant now);

// Advertises again, asks again for a proof that did not come, or fails a transfer whose receiver
// has fallen silent.
std::vector<ResourceAction> resource_sender_watchdog(Resource& resource, base::MonoInstant now);

}  // namespace rns::protocol
