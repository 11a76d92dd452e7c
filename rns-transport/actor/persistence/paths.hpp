#pragma once
// The own path table file, "path_table.msgpack": the saved paths and a format version.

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

inline constexpr uint32_t kPathTableVersion = 4;
inline constexpr const char* kPathTableFileName = "path_table.msgpack";

struct PersistedPathTable {
  std::vector<PersistedPathEntry> entries;
  uint32_t version = kPathTableVersion;
};

// The record of a live path; nothing when its interface has no name in `interface_names`.
std::optional<PersistedPathEntry> persist_path(const Hash16& destination, const PathEntry& path,
                                               const std::map<uint64_t, std::string>& interface_names);

// The table of every path of `snapshot` whose interface has a name.
PersistedPathTable build_path_table(const RoutingSnapshot& snapshot);

// The file's bytes.
std::expected<base::ByteVec, PersistenceError> encode_path_table(const PersistedPathTable& table);

// The bytes of build_path_table(snapshot), written straight from the snapshot.
std::expected<base::ByteVec, PersistenceError> encode_path_table_from(const RoutingSnapshot& snapshot);

// Decodes a file's bytes, all or nothing; the version is not checked.
std::expected<PersistedPathTable, base::RecordError> decode_path_table(base::ByteSpan data);

// The same, through msgpack objects alone: slower, but it takes every form the layout allows.
std::expected<PersistedPathTable, base::RecordError> decode_generic_path_table(base::ByteSpan data);

// The same for a file in the form the writer produces; nothing for any other form, valid or not.
std::optional<PersistedPathTable> decode_plain_path_table(base::ByteSpan data);

// Reads the file at `path`: nothing when absent, else the table when it decodes and its
// version is 1 to 4.
std::expected<std::optional<PersistedPathTable>, PersistenceError> read_path_table_file(
    const std::filesystem::path& path);

// Encodes `table` and replaces the file at `path`.
std::expected<void, PersistenceError> write_path_table_file(const std::filesystem::path& path,
                                                            const PersistedPathTable& table);
// The same for the paths of `snapshot`, without building the table first.
std::expected<void, PersistenceError> write_path_table_file_from(const std::filesystem::path& path,
                                                                 const RoutingSnapshot& snapshot);

}  // namespace rns::transport
