/*
 * Converts the messages of a resource transfer to and from bytes: advertisements, hashmap updates,
 * part requests and proofs. Advertisements and hashmap updates use MessagePack, written byte by
 * byte here and read through base::DecodedValue; part requests and proofs are plain concatenated
 * fields. When an advertisement is read, its map is first indexed by key, then the required
 * entries are checked in a fixed order, then the optional ones are filled in. The decoded message
 * must stay alive during this, because the index points into it. The texts for actions and errors
 * are also built here.
 */
#include "rns-protocol/resource_adv.hpp"

#include <algorithm>
#include <cstring>

#include "base/msgpack/reader.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::protocol {

namespace {

// Shortest MessagePack forms, written by hand: the formats fix every byte.
void adv_put_be(base::ByteVec& out, uint64_t v, int bytes) {
  // Most significant byte first, as MessagePack requires: 0x1234 in two bytes gives 12 34.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Takes the first form that fits: 127 is the single byte 7F, 128 becomes CC 80, 300 becomes CD 01
// 2C and 70000 becomes CE 00 01 11 70.
void adv_put_uint(base::ByteVec& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFF) {
    out.push_back(0xCC);
    adv_put_be(out, v, 1);
  } else if (v <= 0xFFFF) {
    out.push_back(0xCD);
    adv_put_be(out, v, 2);
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(0xCE);
    adv_put_be(out, v, 4);
  } else {
    out.push_back(0xCF);
    adv_put_be(out, v, 8);
  }
}

// The length prefix grows with the size, so a 32-byte hash is written as C4 20 and then its bytes.
void adv_put_bin(base::ByteVec& out, base::ByteSpan b) {
  if (b.size() <= 0xFF) {
    out.push_back(0xC4);
    adv_put_be(out, b.size(), 1);
  } else if (b.size() <= 0xFFFF) {
    out.push_back(0xC5);
    adv_put_be(out, b.size(), 2);
  } else {
    out.push_back(0xC6);
    adv_put_be(out, b.size(), 4);
  }
  base::append(out, b);
}

// A string of length one: 't' gives A1 74.
void adv_put_key(base::ByteVec& out, char key) {
  out.push_back(0xA1);
  out.push_back(static_cast<uint8_t>(key));
}

// Strings count as bytes too, because MessagePack encoders without a separate binary type write
// raw bytes as strings.
bool adv_is_bytes(const msgpack::object& o) {
  return o.type == msgpack::type::BIN || o.type == msgpack::type::STR;
}

using AdvEntries = std::array<const msgpack::object*, 256>;

std::string adv_missing(char key) { return std::string("missing or invalid key: ") + key; }

std::expected<uint64_t, std::string> adv_read_uint(const AdvEntries& entries, char key) {
  const auto* o = entries[static_cast<uint8_t>(key)];
  // A missing key and a value of the wrong type give the same error. Negative integers have their
  // own type and are refused here, so via.u64 is valid below.
  if (o == nullptr || o->type != msgpack::type::POSITIVE_INTEGER) return std::unexpected(adv_missing(key));
  return o->via.u64;
}

// min is a lower bound only; longer values pass at full length. The returned span owns nothing, so
// callers copy from it while the decoded message is alive. A hash one byte short gives "h:
// expected 32 bytes, got 31".
std::expected<base::ByteSpan, std::string> adv_read_bytes(const AdvEntries& entries, char key, size_t min) {
  const auto* o = entries[static_cast<uint8_t>(key)];
  if (o == nullptr || !adv_is_bytes(*o)) return std::unexpected(adv_missing(key));
  auto bytes = base::string_or_binary_bytes(*o);
  if (bytes.size() < min) {
    return std::unexpected(std::string(1, key) + ": expected " + std::to_string(min) + " bytes, got " +
                           std::to_string(bytes.size()));
  }
  return bytes;
}

std::expected<base::Hash32, std::string> adv_read_hash(const AdvEntries& entries, char key) {
  auto bytes = adv_read_bytes(entries, key, 32);
  if (!bytes) return std::unexpected(bytes.error());
  // The minimum of 32 checked above is what allows the result to be dereferenced without a test.
  return *base::to_array<32>(*bytes);
}

// Builds a table indexed by the key's byte value, with null for absent keys. The pointers lead
// into the map and are valid only as long as it is.
AdvEntries adv_collect_entries(const msgpack::object_map& map) {
  AdvEntries entries{};
  for (uint32_t i = 0; i < map.size; ++i) {
    const auto& kv = map.ptr[i];
    // Keys that are not one-character strings are skipped rather than refused, so additional
    // entries do not make an advertisement fail.
    if (kv.key.type != msgpack::type::STR || kv.key.via.str.size != 1) continue;
    // The cast keeps the index within 0 to 255 even where char is signed.
    auto& slot = entries[static_cast<uint8_t>(kv.key.via.str.ptr[0])];
    // The first of several equal keys wins: t = 1 followed by t = 2 reads as 1.
    if (slot == nullptr) slot = &kv.val;
  }
  return entries;
}

// Never fails: an entry that is absent or has the wrong type leaves its default. The nil written
// for a missing request id therefore reads back as no request id.
void adv_read_optional(const AdvEntries& entries, ResourceAdvertisement& adv) {
  if (const auto* q = entries['q']; q != nullptr && adv_is_bytes(*q)) {
    auto bytes = base::string_or_binary_bytes(*q);
    adv.request_id = base::ByteVec(bytes.begin(), bytes.end());
  }
  const auto* f = entries['f'];
  // Without a usable flags entry the value 0 clears all six flags.
  unpack_resource_flags(f != nullptr && f->type == msgpack::type::POSITIVE_INTEGER ? f->via.u64 : 0, adv);
  if (const auto* m = entries['m']; m != nullptr && adv_is_bytes(*m)) {
    auto bytes = base::string_or_binary_bytes(*m);
    adv.hashmap.assign(bytes.begin(), bytes.end());
  }
}

// The required entries in the order whose first failure is reported.
std::expected<void, std::string> adv_read_required(const AdvEntries& entries, ResourceAdvertisement& adv) {
  // Pairs each key with the field it fills. On a failure the fields before it are already set, so
  // adv must be dropped, as the caller does.
  for (auto [key, field] : {std::pair{'t', &adv.transfer_size}, {'d', &adv.data_size}, {'n', &adv.part_count}}) {
    auto v = adv_read_uint(entries, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  auto h = adv_read_hash(entries, 'h');
  if (!h) return std::unexpected(h.error());
  adv.resource_hash = *h;
  auto r = adv_read_bytes(entries, 'r', kRandomHashSize);
  if (!r) return std::unexpected(r.error());
  // Keeps the whole value even when it is longer than kRandomHashSize, unlike the hashes, which
  // have a fixed size.
  adv.random_hash.assign(r->begin(), r->end());
  auto o = adv_read_hash(entries, 'o');
  if (!o) return std::unexpected(o.error());
  adv.original_hash = *o;
  for (auto [key, field] : {std::pair{'i', &adv.segment_index}, {'l', &adv.total_segments}}) {
    auto v = adv_read_uint(entries, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return {};
}

}  // namespace

std::string ResourceAction::debug_string() const {
  static constexpr const char* kNames[] = {"None",   "SendAdvertisement", "SendPart", "SendProof", "SendHmu",
                                           "SendRequest", "Complete", "Failed",   "SendCancel"};
  // The names are looked up by the variant's index, so their order must follow the order of its
  // alternatives; a new alternative needs a name at the same place.
  std::string name = kNames[value.index()];
  if (const auto* p = get<SendPart>()) name += "(" + std::to_string(p->index) + ")";
  if (const auto* f = get<Failed>()) name += "(" + f->message + ")";
  return name;
}

std::string ResourceError::message() const {
  static constexpr const char* kNames[] = {
      "TooLarge",           "Incomplete",       "Corrupt",           "DecryptFailed",
      "HashMismatch",       "DecompressionFailed", "InvalidMetadata", "InvalidAdvertisement",
      "MapHashCollision",   "MetadataTooLarge", "DuplicateSegment",
  };
  // Indexed by the enum's value, so the list must keep the order of Kind.
  std::string text = kNames[static_cast<size_t>(kind)];
  if (kind == Kind::InvalidMetadata) {
    // The only kind that shows its numbers, for example "InvalidMetadata { declared: 900,
    // available: 12 }".
    text += " { declared: " + std::to_string(declared) + ", available: " + std::to_string(available) + " }";
  }
  return text;
}

// One bit per flag, from encrypted at bit 0 to has_metadata at bit 5. An encrypted and compressed
// resource with metadata gives 1 + 2 + 32 = 0x23. The positions must match those in
// unpack_resource_flags.
uint8_t pack_resource_flags(const ResourceAdvertisement& adv) {
  return static_cast<uint8_t>(adv.encrypted | adv.compressed << 1 | adv.split << 2 | adv.is_request << 3 |
                              adv.is_response << 4 | adv.has_metadata << 5);
}

// Overwrites all six flags and ignores higher bits, so 0x43 reads the same as 0x03: encrypted and
// compressed.
void unpack_resource_flags(uint64_t flags, ResourceAdvertisement& adv) {
  adv.encrypted = flags & 0x01;
  adv.compressed = flags & 0x02;
  adv.split = flags & 0x04;
  adv.is_request = flags & 0x08;
  adv.is_response = flags & 0x10;
  adv.has_metadata = flags & 0x20;
}

base::ByteVec pack_resource_advertisement(const ResourceAdvertisement& adv) {
  base::ByteVec out;
  out.reserve(128 + adv.hashmap.size() + (adv.request_id ? adv.request_id->size() : 0));
  // Header of a map with 11 entries. The count is part of this byte, so an entry added or left out
  // below needs a different header.
  out.push_back(0x8B);
  adv_put_key(out, 't');
  adv_put_uint(out, adv.transfer_size);
  adv_put_key(out, 'd');
  adv_put_uint(out, adv.data_size);
  adv_put_key(out, 'n');
  adv_put_uint(out, adv.part_count);
  adv_put_key(out, 'h');
  adv_put_bin(out, adv.resource_hash);
  adv_put_key(out, 'r');
  adv_put_bin(out, adv.random_hash);
  adv_put_key(out, 'o');
  adv_put_bin(out, adv.original_hash);
  adv_put_key(out, 'i');
  adv_put_uint(out, adv.segment_index);
  adv_put_key(out, 'l');
  adv_put_uint(out, adv.total_segments);
  adv_put_key(out, 'q');
  if (adv.request_id) {
    adv_put_bin(out, *adv.request_id);
  } else {
    // Nil stands in for the missing id, because the key is already written and the map must still
    // hold 11 pairs.
    out.push_back(0xC0);
  }
  adv_put_key(out, 'f');
  adv_put_uint(out, pack_resource_flags(adv));
  adv_put_key(out, 'm');
  adv_put_bin(out, adv.hashmap);
  return out;
}

std::expected<ResourceAdvertisement, std::string> unpack_resource_advertisement(base::ByteSpan bytes) {
  auto decoded = base::DecodedValue::parse(bytes);
  if (!decoded) return std::unexpected("msgpack decode: " + decoded.error().message());
  const auto& root = decoded->root();
  if (root.type != msgpack::type::MAP) return std::unexpected(std::string("expected msgpack map"));
  // The entries point into decoded, which must therefore outlive both reads below. The
  // advertisement copies what it keeps and can be returned freely.
  const AdvEntries entries = adv_collect_entries(root.via.map);
  ResourceAdvertisement adv;
  if (auto ok = adv_read_required(entries, adv); !ok) return std::unexpected(ok.error());
  adv_read_optional(entries, adv);
  return adv;
}

// Puts the raw resource hash first, outside the MessagePack part, then an array of two. Segment 3
// with 8 bytes of hashmap gives 32 hash bytes, 92 03 C4 08 and the 8 bytes, 44 in all.
base::ByteVec pack_hashmap_update(const base::Hash32& resource_hash, uint64_t segment, base::ByteSpan hashmap) {
  base::ByteVec out(resource_hash.begin(), resource_hash.end());
  out.reserve(32 + 16 + hashmap.size());
  out.push_back(0x92);
  adv_put_uint(out, segment);
  adv_put_bin(out, hashmap);
  return out;
}

std::optional<HashmapUpdate> unpack_hashmap_update(base::ByteSpan bytes) {
  // Needed before subspan(32), which is undefined on a shorter span, and before the hash is taken
  // at the end.
  if (bytes.size() < 32) return std::nullopt;
  auto decoded = base::DecodedValue::parse(bytes.subspan(32));
  if (!decoded) return std::nullopt;
  const auto& root = decoded->root();
  // Exactly two elements are accepted; the size test must come before the two are read.
  if (root.type != msgpack::type::ARRAY || root.via.array.size != 2) return std::nullopt;
  const auto& segment = root.via.array.ptr[0];
  const auto& hashmap = root.via.array.ptr[1];
  if (segment.type != msgpack::type::POSITIVE_INTEGER || !adv_is_bytes(hashmap)) return std::nullopt;
  auto map_bytes = base::string_or_binary_bytes(hashmap);
  return HashmapUpdate{*base::to_array<32>(bytes), segment.via.u64, base::ByteVec(map_bytes.begin(), map_bytes.end())};
}

// Layout: the flag byte, the last map hash if exhausted, the resource hash, then the wanted map
// hashes without a count. The reader works out their number from the length.
base::ByteVec pack_part_request(bool exhausted, const std::optional<MapHash>& last_map_hash,
                                const base::Hash32& resource_hash, std::span<const MapHash> map_hashes) {
  base::ByteVec out;
  out.reserve(1 + kMapHashSize + 32 + map_hashes.size() * kMapHashSize);
  out.push_back(exhausted ? kRequestExhausted : 0x00);
  if (exhausted && last_map_hash) base::append(out, *last_map_hash);
  base::append(out, resource_hash);
  for (const auto& h : map_hashes) base::append(out, h);
  return out;
}

// The map_hashes of the result are a view into payload, so payload must outlive the request; the
// two other hashes are copied.
std::optional<PartRequest> parse_part_request(base::ByteSpan payload) {
  if (payload.empty()) return std::nullopt;
  PartRequest request;
  // Any other first byte means not exhausted, and the resource hash then follows it directly.
  request.exhausted = payload[0] == kRequestExhausted;
  const size_t header = request.exhausted ? 1 + kMapHashSize + 32 : 1 + 32;
  if (payload.size() < header) return std::nullopt;
  if (request.exhausted) std::memcpy(request.last_map_hash.data(), payload.data() + 1, kMapHashSize);
  // The resource hash is the last 32 bytes of the header in both forms, so counting back from its
  // end needs no case distinction.
  std::memcpy(request.resource_hash.data(), payload.data() + header - 32, 32);
  // Rounds down to whole map hashes, so leftover bytes at the end are dropped: 2 * kMapHashSize +
  // 1 bytes after the header give two hashes.
  const size_t groups = (payload.size() - header) / kMapHashSize;
  request.map_hashes = payload.subspan(header, groups * kMapHashSize);
  return request;
}

// Hashes the part followed by the random hash and keeps kMapHashSize bytes of the digest. Both
// ends must use the same order, or no part would match its entry in the hashmap.
MapHash resource_map_hash(base::ByteSpan part, base::ByteSpan random_hash) {
  const auto digest = rns::crypto::full_hash_parts({part, random_hash});
  return *base::to_array<kMapHashSize>(digest);
}

// 64 bytes without any framing: the resource hash, which tells the transfers apart, then the
// proof.
base::ByteVec pack_resource_proof(const base::Hash32& resource_hash, const base::Hash32& proof) {
  base::ByteVec out(resource_hash.begin(), resource_hash.end());
  base::append(out, proof);
  return out;
}

}  // namespace rns::protocol
