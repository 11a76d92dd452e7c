#pragma once
// The reference implementation's path and tunnel files, "destination_table" and "tunnels":
// plain MessagePack arrays of bins, floats and integers, without names or version, so that a
// storage folder can pass between the two implementations.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/snapshot.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr const char* kDestinationTableFileName = "destination_table";
inline constexpr const char* kTunnelsFileName = "tunnels";

// A path as the reference files hold it.
struct ReferencePathRecord {
  Hash16 destination_hash{};
  double timestamp = 0.0;
  Hash16 received_from{};  // the next hop, or the destination itself for a neighbour
  uint8_t hops = 0;
  double expires = 0.0;
  std::vector<RandomBlob> random_blobs;
  std::optional<Hash32> interface_hash;  // always present in "destination_table"
  Hash32 packet_hash{};
};

struct ReferenceTunnelRecord {
  Hash32 tunnel_id{};
  std::optional<Hash32> interface_hash;
  std::vector<ReferencePathRecord> paths;
  double expires = 0.0;
};

// "destination_table" for `snapshot`: the paths whose interface has a name and that have a
// packet hash.
std::expected<base::ByteVec, PersistenceError> build_destination_table(const RoutingSnapshot& snapshot);

// "tunnels" for `snapshot`: every tunnel, with its paths that have a packet hash.
std::expected<base::ByteVec, PersistenceError> build_tunnels_table(const RoutingSnapshot& snapshot);

// Replaces the file at `path` with an encoded value.
std::expected<void, PersistenceError> write_msgpack_value_file(
    const std::filesystem::path& path, const std::expected<base::ByteVec, PersistenceError>& value);

// The paths of a "destination_table" file, in file order. Malformed entries are skipped; an
// entry of 7 elements or fewer refuses the file.
std::expected<std::vector<ReferencePathRecord>, PersistenceError> decode_destination_table(base::ByteSpan data);

// The tunnels of a "tunnels" file, in file order; malformed entries and paths are skipped.
std::expected<std::vector<ReferenceTunnelRecord>, PersistenceError> decode_tunnels_table(base::ByteSpan data);

}  // namespace rns::transport
