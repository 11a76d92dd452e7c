#pragma once
// The own blackhole table file, "blackhole_table.msgpack", and the reasons as labels.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/snapshot.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr uint32_t kBlackholeTableVersion = 2;
inline constexpr const char* kBlackholeTableFileName = "blackhole_table.msgpack";

struct PersistedBlackholeEntry {
  base::ByteVec identity_hash;  // 16 bytes when valid
  double created = 0.0;
  std::optional<double> ttl;
  BlackholeReason reason = BlackholeReason::Manual;
  std::optional<std::string> reason_label;
};

struct PersistedBlackholeTable {
  std::vector<PersistedBlackholeEntry> entries;
  uint32_t version = kBlackholeTableVersion;
};

// The name a reason is written under in the own file ("Manual", "RateLimit", ...).
std::string_view blackhole_reason_name(BlackholeReason reason);

// The table of the entries of `snapshot` that have no source: a published entry lives only
// in its source's file, so that it comes back with its source or not at all.
PersistedBlackholeTable build_blackhole_table(const RoutingSnapshot& snapshot);

// The file's bytes.
std::expected<base::ByteVec, PersistenceError> encode_blackhole_table(const PersistedBlackholeTable& table);

// Decodes a file's bytes, all or nothing; the version is not checked.
std::expected<PersistedBlackholeTable, base::RecordError> decode_blackhole_table(base::ByteSpan data);

// Reads the file at `path`: nothing when absent, else the table when it decodes and its
// version is 1 or 2.
std::expected<std::optional<PersistedBlackholeTable>, PersistenceError> read_blackhole_table_file(
    const std::filesystem::path& path);

// Encodes `table` and replaces the file at `path`.
std::expected<void, PersistenceError> write_blackhole_table_file(const std::filesystem::path& path,
                                                                 const PersistedBlackholeTable& table);

}  // namespace rns::transport
