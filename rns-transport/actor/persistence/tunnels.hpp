#pragma once
// The own tunnel table file, "tunnel_table.msgpack": the saved tunnels, each with its paths,
// and a format version.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/snapshot.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr uint32_t kTunnelTableVersion = 3;
inline constexpr const char* kTunnelTableFileName = "tunnel_table.msgpack";

struct PersistedTunnelTable {
  std::vector<PersistedTunnelEntry> entries;
  uint32_t version = kTunnelTableVersion;
};

// The record of a live tunnel; nothing when its interface has no name in `interface_names`.
std::optional<PersistedTunnelEntry> persist_tunnel(const Hash32& tunnel_id, const TunnelEntry& tunnel,
                                                   const std::map<uint64_t, std::string>& interface_names);

// The record of one path of a tunnel.
PersistedTunnelPath persist_tunnel_path(const Hash16& destination, const TunnelPath& path);

// The table of every tunnel of `snapshot` whose interface has a name.
PersistedTunnelTable build_tunnel_table(const RoutingSnapshot& snapshot);

// The file's bytes.
std::expected<base::ByteVec, PersistenceError> encode_tunnel_table(const PersistedTunnelTable& table);

// Decodes a file's bytes, all or nothing; the version is not checked.
std::expected<PersistedTunnelTable, base::RecordError> decode_tunnel_table(base::ByteSpan data);

// Reads the file at `path`: nothing when absent, else the table when it decodes and its
// version is 1 to 3.
std::expected<std::optional<PersistedTunnelTable>, PersistenceError> read_tunnel_table_file(
    const std::filesystem::path& path);

// Encodes `table` and replaces the file at `path`.
std::expected<void, PersistenceError> write_tunnel_table_file(const std::filesystem::path& path,
                                                              const PersistedTunnelTable& table);

}  // namespace rns::transport
