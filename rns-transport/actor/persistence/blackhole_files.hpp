#pragma once
// The reference implementation's blackhole files in "blackhole" under the storage folder:
// "local" for this node's entries, and one file per publishing node named by the hex of its
// identity hash. Each holds a map {identity hash: {"source", "until", "reason"}}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr const char* kBlackholeDirName = "blackhole";
inline constexpr const char* kLocalBlackholeFileName = "local";

// An entry read from a blackhole file, for the table under `identity_hash`.
struct LoadedBlackholeEntry {
  Hash16 identity_hash{};
  BlackholeEntry entry;
};

// The entries of one file that have not ended by `now`, in map order; each created at `now`
// with `source`. Nothing when the bytes are not a map; malformed pairs are skipped.
std::vector<LoadedBlackholeEntry> decode_python_blackhole_file(base::ByteSpan data,
                                                               const std::optional<Hash16>& source, double now);

// The entries of the files under `storage_dir` / "blackhole" that this node accepts ("local",
// and the files of `sources`), in the order they go into the table: other sources first, then
// "local", whose entries have no source. Empty when the directory is absent; Io when it
// cannot be listed.
std::expected<std::vector<LoadedBlackholeEntry>, PersistenceError> read_python_blackhole_files(
    const std::filesystem::path& storage_dir, const Hash16& transport_identity_hash, std::span<const Hash16> sources,
    double now);

// Inserts `entries` in order into the blackhole table (a later one replaces an earlier one);
// when there were any, republishes the live set and logs how many.
void merge_python_blackhole_entries(TransportState& state, std::vector<LoadedBlackholeEntry> entries);

// Writes "local" (always) and the file of every other source that has entries, creating the
// owner-only "blackhole" directory when needed. The first failure ends the writing.
std::expected<void, PersistenceError> save_python_blackhole_files(
    const std::filesystem::path& storage_dir, const std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash>& table,
    const Hash16& transport_identity_hash);

}  // namespace rns::transport
