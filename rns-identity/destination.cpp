#include "rns-identity/destination.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "rns-identity/announce.hpp"

namespace rns::identity {

DestinationError DestinationError::of(Kind kind) {
  DestinationError e;
  e.kind = kind;
  return e;
}

DestinationError DestinationError::from_identity(IdentityError error) {
  DestinationError e;
  e.kind = Kind::FromIdentity;
  e.identity_error = std::move(error);
  return e;
}

std::string DestinationError::message() const {
  switch (kind) {
    case Kind::FromIdentity:
      return fmt::format("identity error: {}", identity_error.message());
    case Kind::SingleRequiresIdentity:
      return "SINGLE destination requires an identity";
    case Kind::OutboundSingleRequiresIdentity:
      return "outbound SINGLE destination requires an identity";
    case Kind::PlainCannotHaveIdentity:
      return "PLAIN destination cannot have an identity";
    case Kind::EncryptionNotAvailable:
      return "encryption not available for this destination type";
    case Kind::DecryptionFailed:
      return "decryption failed";
    case Kind::OnlySingleCanBeProved:
      return "only SINGLE destinations can be proved";
  }
  return {};
}

Hash16 destination_hash(const crypto::NameHash& name_hash, const std::optional<Hash16>& identity_hash) {
  Hash32 digest = identity_hash ? crypto::full_hash_parts({name_hash, *identity_hash}) : crypto::full_hash(name_hash);
  Hash16 out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Hash16 destination_hash(std::string_view name, const std::optional<Hash16>& identity_hash) {
  return destination_hash(crypto::name_hash(name), identity_hash);
}

bool TagLess::operator()(ByteSpan a, ByteSpan b) const {
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

Destination Destination::create(const Identity& identity, std::string name) {
  Destination d;
  d.name_hash = crypto::name_hash(name);
  d.hash = destination_hash(d.name_hash, identity.hash());
  d.name = std::move(name);
  return d;
}

namespace {

std::optional<ByteVec> current_app_data(const Destination& destination) {
  if (const auto* bytes = std::get_if<ByteVec>(&destination.default_app_data)) return *bytes;
  if (const auto* provider = std::get_if<AppDataProvider>(&destination.default_app_data)) {
    if (*provider) return (*provider)();
  }
  return std::nullopt;
}

void prune_path_response_cache(Destination& destination, double now) {
  std::erase_if(destination.path_response_cache, [now](const auto& entry) {
    return entry.second.built_at + kPathResponseCacheSeconds < now;
  });
}

// Public key | name hash | random hash | signature | app data, signed over the destination hash.
std::optional<ByteVec> signed_announce_data(const Destination& destination, const Identity& identity, double now) {
  AnnounceData announce;
  announce.public_key = identity.public_key();
  announce.name_hash = destination.name_hash;
  announce.random_hash = make_random_hash(now);
  announce.app_data = current_app_data(destination);
  auto signature = identity_sign(identity, announce_signed_data(destination.hash, announce));
  if (!signature) return std::nullopt;
  announce.signature = *signature;
  return pack_announce_data(announce);
}

}  // namespace

ByteVec announce_packet(const Hash16& destination_hash, bool path_response, ByteSpan announce_data) {
  wire::PacketHeader header;
  header.header_type = wire::HeaderType::Header1;
  header.context_flag = false;
  header.transport_type = wire::TransportType::BROADCAST;
  header.destination_type = DestinationType::SINGLE;
  header.packet_type = wire::PacketType::ANNOUNCE;
  header.context = path_response ? wire::PacketContext::PathResponse : wire::PacketContext::None;
  header.hops = 0;
  header.dest_hash = destination_hash;
  const ByteVec header_bytes = wire::pack_packet_header(header);

  ByteVec packet;
  packet.reserve(header_bytes.size() + announce_data.size());
  base::append(packet, header_bytes);
  base::append(packet, announce_data);
  return packet;
}

std::expected<ByteVec, DestinationError> destination_announce(Destination& destination, const Identity& identity,
                                                              bool path_response, std::optional<ByteSpan> tag,
                                                              double now) {
  if (destination.type != DestinationType::SINGLE || destination.direction != Direction::IN) {
    return std::unexpected(DestinationError::of(DestinationError::Kind::EncryptionNotAvailable));
  }
  prune_path_response_cache(destination, now);

  if (tag) {
    auto cached = destination.path_response_cache.find(*tag);
    // A repeated request gets the same announce: no new random hash, no new signature.
    if (cached != destination.path_response_cache.end()) {
      return announce_packet(destination.hash, path_response, cached->second.announce_data);
    }
  }

  auto announce_data = signed_announce_data(destination, identity, now);
  if (!announce_data) return std::unexpected(DestinationError::of(DestinationError::Kind::EncryptionNotAvailable));
  if (tag) {
    destination.path_response_cache.insert_or_assign(ByteVec(tag->begin(), tag->end()),
                                                      CachedAnnounce{*announce_data, now});
  }
  return announce_packet(destination.hash, path_response, *announce_data);
}

}  // namespace rns::identity
