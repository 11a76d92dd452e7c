#pragma once
// What both ends of a resource transfer agree on: limits, states, the actions an operation
// asks its owner to carry out, the errors, and the byte layout of every resource message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.hpp"

namespace rns::protocol {

inline constexpr size_t kResourcePartSize = 464;
inline constexpr size_t kMapHashSize = 4;
inline constexpr size_t kRandomHashSize = 4;
inline constexpr size_t kHashmapMaxHashes = 74;
inline constexpr size_t kMaxSegmentSize = 1'048'575;
inline constexpr size_t kMaxResourceDataSize = 134'217'727;
inline constexpr size_t kMaxResourceMetadataSize = 1'048'572;
inline constexpr size_t kMaxSegmentMetadataSize = 16'777'215;
inline constexpr size_t kMetadataPrefixSize = 3;
inline constexpr uint64_t kMaxTransferSize = 1'048'643;
inline constexpr size_t kRequestSearchRange = 224;
// Exhausted-flag byte of a part request.
inline constexpr uint8_t kRequestExhausted = 0xFF;

using MapHash = std::array<uint8_t, kMapHashSize>;
using RandomHash = std::array<uint8_t, kRandomHashSize>;

enum class ResourceState : uint8_t {
  New = 0,
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
  Rejected = 9,
};

enum class CancelKind : uint8_t { Icl, Rcl };

// What a resource operation asks its owner to send or report.
struct ResourceAction {
  struct None {};
  struct SendAdvertisement {
    base::ByteVec payload;
  };
  struct SendPart {
    size_t index = 0;
    base::Bytes part;  // shared with the resource: sending it copies nothing
  };
  struct SendProof {};
  struct SendHmu {
    base::ByteVec payload;
  };
  struct SendRequest {
    base::ByteVec payload;
  };
  struct Complete {};
  struct Failed {
    std::string message;
  };
  struct SendCancel {
    base::Hash32 resource_hash{};
    CancelKind kind = CancelKind::Icl;
  };
  using Variant =
      std::variant<None, SendAdvertisement, SendPart, SendProof, SendHmu, SendRequest, Complete, Failed, SendCancel>;

  Variant value;

  ResourceAction() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  ResourceAction(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // The case name, e.g. "SendRequest", with the part index for SendPart (for logs).
  std::string debug_string() const;
};

struct ResourceError {
  enum class Kind {
    TooLarge,
    Incomplete,
    Corrupt,
    DecryptFailed,
    HashMismatch,
    DecompressionFailed,
    InvalidMetadata,
    InvalidAdvertisement,
    MapHashCollision,
    MetadataTooLarge,
    DuplicateSegment,
  };
  Kind kind;
  uint64_t declared = 0;   // InvalidMetadata only
  uint64_t available = 0;  // InvalidMetadata only

  // The case name; InvalidMetadata adds both fields.
  std::string message() const;
  friend bool operator==(const ResourceError&, const ResourceError&) = default;
};

// The decoded advertisement.
struct ResourceAdvertisement {
  base::ByteVec random_hash;  // all of `r`, at least 4 bytes
  base::ByteVec hashmap;
  std::optional<base::ByteVec> request_id;
  uint64_t transfer_size = 0;
  uint64_t data_size = 0;
  uint64_t part_count = 0;
  base::Hash32 resource_hash{};
  base::Hash32 original_hash{};
  uint64_t segment_index = 1;
  uint64_t total_segments = 1;
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;

  friend bool operator==(const ResourceAdvertisement&, const ResourceAdvertisement&) = default;
};

struct HashmapUpdate {
  base::Hash32 resource_hash{};
  uint64_t segment = 0;
  base::ByteVec hashmap;
};

// A part request as the sender reads it; the spans point into the payload.
struct PartRequest {
  bool exhausted = false;
  MapHash last_map_hash{};  // exhausted requests only
  base::Hash32 resource_hash{};
  base::ByteSpan map_hashes;  // whole 4-byte groups only
};

// The advertisement map, 11 entries in wire order, shortest MessagePack forms.
base::ByteVec pack_resource_advertisement(const ResourceAdvertisement& adv);
// Decodes an advertisement; the error is the text the owner logs.
std::expected<ResourceAdvertisement, std::string> unpack_resource_advertisement(base::ByteSpan bytes);

// Resource hash, then [segment, map hashes].
base::ByteVec pack_hashmap_update(const base::Hash32& resource_hash, uint64_t segment, base::ByteSpan hashmap);
// Nothing for any payload that is not exactly that shape.
std::optional<HashmapUpdate> unpack_hashmap_update(base::ByteSpan bytes);

// Flag byte, last map hash when exhausted and known, resource hash, requested map hashes.
base::ByteVec pack_part_request(bool exhausted, const std::optional<MapHash>& last_map_hash,
                                const base::Hash32& resource_hash, std::span<const MapHash> map_hashes);
// Nothing when the payload is shorter than its header (33, or 37 when exhausted).
std::optional<PartRequest> parse_part_request(base::ByteSpan payload);

// The flags byte of an advertisement and back.
uint8_t pack_resource_flags(const ResourceAdvertisement& adv);
void unpack_resource_flags(uint64_t flags, ResourceAdvertisement& adv);

// First 4 bytes of SHA-256(part, random hash).
MapHash resource_map_hash(base::ByteSpan part, base::ByteSpan random_hash);

// Resource hash followed by the proof: 64 bytes.
base::ByteVec pack_resource_proof(const base::Hash32& resource_hash, const base::Hash32& proof);

}  // namespace rns::protocol
