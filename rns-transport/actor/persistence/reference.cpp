/*
 * Turns the paths and tunnels of a routing snapshot into positional MessagePack arrays, and reads
 * such arrays back into plain records. Both builders share one path writer and both decoders one
 * path reader, so a path has the same eight elements at the top of one file and nested inside a
 * tunnel in the other. Interfaces are stored as the hash of their name, since the ids in the
 * snapshot are not written. The writers leave out paths they cannot express; the readers check
 * types and lengths element by element and drop what does not fit.
 */
#include "rns-transport/actor/persistence/reference.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/persistence/codec.hpp"

namespace rns::transport {
namespace {

constexpr size_t kReferencePathElements = 8;
constexpr size_t kReferenceTunnelElements = 4;
constexpr size_t kReferenceValueTextLimit = 256;

// Element 6 of a path entry: the interface hash, or nil inside a tunnel whose interface is gone.
void reference_write_path(base::RecordWriter& out, const Hash16& destination, const PathEntry& path,
                          const std::optional<Hash32>& interface_hash) {
  // The caller must have checked that `packet_hash` is set, because it is dereferenced below
  // without a test. A path without a next hop stores its own destination here, so the element is
  // never nil.
  out.array(kReferencePathElements).bin(destination).f64(path.timestamp).bin(path.next_hop.value_or(destination));
  out.u64(path.hops).f64(path.expires);
  // The list is cut down before its length is written: a path with 40 blobs gives an array of 32,
  // starting with the ninth.
  const auto blobs = persisted_blobs(path.random_blobs);
  out.array(blobs.size());
  for (const RandomBlob& blob : blobs) out.bin(blob);
  if (interface_hash) {
    out.bin(*interface_hash);
  } else {
    out.nil();
  }
  out.bin(*path.packet_hash);
}

PathEntry reference_tunnel_path_as_path(const TunnelPath& path) {
  // The interface id of 0 is a filler that the path writer does not read; the interface hash
  // reaches it as a separate argument.
  return PathEntry{path.random_blobs, path.timestamp, path.expires, 0, path.next_hop, path.packet_hash, path.hops, 0.0};
}

double reference_number(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      // msgpack keeps a 32-bit float widened in the same `f64` member, so one read serves both
      // types.
      return value.via.f64;
    case msgpack::type::POSITIVE_INTEGER:
      // An integer beyond the signed 64-bit range counts as unreadable and gives 0.0, like a value
      // of a wrong type, instead of a huge time.
      return value.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? 0.0
                 : static_cast<double>(value.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return static_cast<double>(value.via.i64);
    default:
      return 0.0;
  }
}

template <size_t N>
std::optional<std::array<uint8_t, N>> reference_bin(const msgpack::object& value) {
  // A MessagePack string is refused even when its length is N; the type has to be bin.
  if (value.type != msgpack::type::BIN) return std::nullopt;
  return exact_byte_array<N>(base::string_or_binary_bytes(value));
}

std::vector<RandomBlob> reference_blobs(const msgpack::object& value) {
  std::vector<RandomBlob> blobs;
  if (value.type != msgpack::type::ARRAY) return blobs;
  for (const msgpack::object& item : std::span(value.via.array.ptr, value.via.array.size)) {
    // A bad blob costs only itself: a list of one 10-byte and one 11-byte blob yields the first,
    // and the path is kept.
    if (auto blob = reference_bin<10>(item)) blobs.push_back(*blob);
  }
  return blobs;
}

// The path of an entry of at least 8 elements; nothing when it is malformed.
std::optional<ReferencePathRecord> reference_read_path(std::span<const msgpack::object> e, bool in_tunnel) {
  ReferencePathRecord record;
  auto destination = reference_bin<16>(e[0]);
  auto received_from = reference_bin<16>(e[2]);
  // Inside a tunnel a hash of the wrong type or length is treated like nil, while in the path
  // table it drops the entry.
  auto interface_hash = reference_bin<32>(e[6]);
  auto packet_hash = reference_bin<32>(e[7]);
  // The bound keeps the later cast to `uint8_t` lossless: 255 passes, 256 drops the entry instead
  // of becoming 0.
  const bool hops_ok = e[3].type == msgpack::type::POSITIVE_INTEGER && e[3].via.u64 <= 0xFF;
  if (!destination || !received_from || !hops_ok || !packet_hash || (!interface_hash && !in_tunnel)) {
    return std::nullopt;
  }
  return ReferencePathRecord{*destination,         reference_number(e[1]), *received_from,
                             static_cast<uint8_t>(e[3].via.u64), reference_number(e[4]), reference_blobs(e[5]),
                             interface_hash,       *packet_hash};
}

std::span<const msgpack::object> reference_elements(const msgpack::object& value) {
  // `via` is a union, so the caller must have checked for ARRAY first. The span borrows the
  // elements and must not outlive the decoded value.
  return std::span(value.via.array.ptr, value.via.array.size);
}

std::optional<ReferenceTunnelRecord> reference_read_tunnel(const msgpack::object& value) {
  if (value.type != msgpack::type::ARRAY || value.via.array.size < kReferenceTunnelElements) return std::nullopt;
  const auto e = reference_elements(value);
  auto tunnel_id = reference_bin<32>(e[0]);
  if (!tunnel_id) return std::nullopt;
  // The expiry is read before the paths are looked at, so a tunnel whose third element is not an
  // array still comes back with its id, interface and expiry.
  ReferenceTunnelRecord record{*tunnel_id, reference_bin<32>(e[1]), {}, reference_number(e[3])};
  if (e[2].type != msgpack::type::ARRAY) return record;
  for (const msgpack::object& item : reference_elements(e[2])) {
    // A short path is skipped here, whereas the path table decoder refuses the whole file for one.
    if (item.type != msgpack::type::ARRAY || item.via.array.size < kReferencePathElements) continue;
    if (auto path = reference_read_path(reference_elements(item), true)) record.paths.push_back(std::move(*path));
  }
  return record;
}

// The top array of a reference file; `what` names the file in the error.
std::expected<base::DecodedValue, PersistenceError> reference_parse_array(base::ByteSpan data, const char* what) {
  auto decoded = base::DecodedValue::parse(data);
  if (!decoded) return std::unexpected(PersistenceError::deserialize(decoded.error().text));
  if (decoded->root().type == msgpack::type::ARRAY) return std::move(*decoded);
  std::ostringstream text;
  text << decoded->root();
  std::string shown = text.str();
  // Keeps the error message bounded when the unexpected value is large.
  if (shown.size() > kReferenceValueTextLimit) shown = shown.substr(0, kReferenceValueTextLimit) + "...";
  return std::unexpected(PersistenceError::deserialize("expected " + std::string(what) + " array, got " + shown));
}

}  // namespace

std::expected<base::ByteVec, PersistenceError> build_destination_table(const RoutingSnapshot& snapshot) {
  return encode_routing_value([&] {
    // MessagePack puts the element count ahead of the elements, so the paths to write are picked
    // first and counted. The pointers refer into `snapshot`, which does not change meanwhile, and
    // `interface_hashes[i]` belongs to `kept[i]`.
    std::vector<std::pair<const Hash16*, const PathEntry*>> kept;
    std::vector<Hash32> interface_hashes;
    for (const auto& [destination, path] : snapshot.paths) {
      const auto name = snapshot.interface_names.find(path.interface_id);
      if (name == snapshot.interface_names.end() || !path.packet_hash) continue;
      kept.emplace_back(&destination, &path);
      interface_hashes.push_back(crypto::full_hash(base::as_span(name->second)));
    }
    base::RecordWriter out;
    out.array(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      reference_write_path(out, *kept[i].first, *kept[i].second, interface_hashes[i]);
    }
    return out.take();
  });
}

std::expected<base::ByteVec, PersistenceError> build_tunnels_table(const RoutingSnapshot& snapshot) {
  return encode_routing_value([&] {
    base::RecordWriter out;
    out.array(snapshot.tunnels.size());
    for (const auto& [id, tunnel] : snapshot.tunnels) {
      std::optional<Hash32> interface_hash;
      const auto name = snapshot.interface_names.find(tunnel.interface_id);
      if (name != snapshot.interface_names.end()) interface_hash = crypto::full_hash(base::as_span(name->second));
      out.array(kReferenceTunnelElements).bin(id);
      if (interface_hash) {
        out.bin(*interface_hash);
      } else {
        out.nil();
      }
      const auto has_packet_hash = [](const auto& kv) { return kv.second.packet_hash.has_value(); };
      // The count must use the same condition as the `continue` in the loop below; if they
      // differed, the reader would take the expiry for a path or a path for the expiry.
      out.array(static_cast<size_t>(std::count_if(tunnel.paths.begin(), tunnel.paths.end(), has_packet_hash)));
      for (const auto& [destination, path] : tunnel.paths) {
        if (!path.packet_hash) continue;
        reference_write_path(out, destination, reference_tunnel_path_as_path(path), interface_hash);
      }
      out.f64(tunnel.expires);
    }
    return out.take();
  });
}

std::expected<void, PersistenceError> write_msgpack_value_file(
    const std::filesystem::path& path, const std::expected<base::ByteVec, PersistenceError>& value) {
  return write_encoded_file(path, value);
}

std::expected<std::vector<ReferencePathRecord>, PersistenceError> decode_destination_table(base::ByteSpan data) {
  PERSISTENCE_TRY(decoded, reference_parse_array(data, "destination_table"));
  std::vector<ReferencePathRecord> records;
  for (const msgpack::object& item : reference_elements(decoded.root())) {
    // An item that is no array at all is passed over; the length check below applies to arrays.
    if (item.type != msgpack::type::ARRAY) continue;
    if (item.via.array.size < kReferencePathElements) {
      return std::unexpected(PersistenceError::deserialize("short destination_table entry"));
    }
    if (auto path = reference_read_path(reference_elements(item), false)) records.push_back(std::move(*path));
  }
  return records;
}

std::expected<std::vector<ReferenceTunnelRecord>, PersistenceError> decode_tunnels_table(base::ByteSpan data) {
  PERSISTENCE_TRY(decoded, reference_parse_array(data, "tunnels"));
  std::vector<ReferenceTunnelRecord> records;
  for (const msgpack::object& item : reference_elements(decoded.root())) {
    if (auto tunnel = reference_read_tunnel(item)) records.push_back(std::move(*tunnel));
  }
  return records;
}

}  // namespace rns::transport
