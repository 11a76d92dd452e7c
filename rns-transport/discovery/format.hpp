#pragma once
// Interface discovery announces: the app data envelope (flags, optional encryption, stamp),
// the integer-keyed MessagePack info map inside it and the record it decodes to.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"

namespace rns::transport::discovery {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;

// The announce aspect that carries discovery app data.
inline constexpr const char* kDiscoveryAspect = "rnstransport.discovery.interface";
// Flags bit: the payload is encrypted to the network identity.
inline constexpr uint8_t kFlagEncrypted = 0x02;
inline constexpr size_t kStampSize = 32;

// Info map keys.
namespace key {
inline constexpr uint8_t kType = 0, kTransport = 1, kReachableOn = 2, kLatitude = 3, kLongitude = 4,
                         kHeight = 5, kPort = 6, kIfacNetname = 7, kIfacNetkey = 8, kFrequency = 9,
                         kBandwidth = 10, kSf = 11, kCr = 12, kModulation = 13, kChannel = 14,
                         kTransportId = 254, kName = 255;
}

enum class Freshness : uint8_t { Stale = 0, Recent = 1, Fresh = 2, Unrated = 255 };

struct DiscoveredInterface {
  std::string type;
  bool transport = false;
  std::string name;
  Hash16 transport_id{};
  Hash16 network_id{};
  uint8_t hops = 0;
  uint8_t value = 0;
  ByteVec stamp;
  double latitude = 0.0;
  double longitude = 0.0;
  double height = 0.0;
  std::optional<std::string> reachable_on;
  std::optional<uint16_t> port;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;
  std::optional<uint64_t> frequency;
  std::optional<uint64_t> bandwidth;
  std::optional<uint8_t> sf;
  std::optional<uint8_t> cr;
  std::optional<std::string> modulation;
  std::optional<uint16_t> channel;
  uint64_t discovered = 0;
  uint64_t last_heard = 0;
  uint64_t heard_count = 0;
  Freshness freshness = Freshness::Unrated;

  friend bool operator==(const DiscoveredInterface&, const DiscoveredInterface&) = default;
};

struct DiscoveryDecodeError {
  struct BadTransportId { size_t length; };
  struct MissingKey { uint64_t key; };
  struct TypeMismatch { uint64_t key; std::string expected; };
  struct Msgpack { std::string text; };
  struct NotAMap {};
  struct UnsupportedInterfaceType { std::string type; };
  struct InvalidReachableOn { std::string text; };
  using Variant = std::variant<BadTransportId, MissingKey, TypeMismatch, Msgpack, NotAMap,
                               UnsupportedInterfaceType, InvalidReachableOn>;
  Variant error;

  // Variant name and fields, e.g. TypeMismatch(1, "bool"); what the receiver logs.
  std::string debug() const;
  std::string message() const { return debug(); }
};

// Encrypts a plain payload to the network identity; nothing on failure.
using DiscoveryEncryptor = std::function<std::optional<ByteVec>(ByteSpan)>;

// flags (bit 0x02 set when encrypted) | payload, where the payload is info | stamp, or its
// encryption. Nothing for a stamp that is not 32 bytes, for encryption without an
// encryptor, or when encryption fails.
std::optional<ByteVec> build_discovery_announce_data(ByteVec info, ByteSpan stamp, bool encrypt, uint8_t flags,
                                                     const DiscoveryEncryptor* encryptor);

// Decodes an info map; the fields set by the receiver stay zero and freshness Unrated.
std::expected<DiscoveredInterface, DiscoveryDecodeError> decode_discovery_info(ByteSpan info);

// SHA-256 of the lower-case hex of the transport id followed by the cleaned name.
Hash32 discovered_interface_id(const Hash16& transport_id, ByteSpan name);

// The announced name reduced to printable ASCII words separated by single spaces and cut
// after its last letter, digit or ")".
std::string clean_interface_name(std::string_view name);
// Whether a (trimmed) reachable_on text is an IP address literal or a valid host name.
bool reachable_on_valid(std::string_view text);

// UTF-8 helpers shared with the store reader.
bool is_valid_utf8(ByteSpan bytes);
// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteSpan bytes);

}  // namespace rns::transport::discovery
