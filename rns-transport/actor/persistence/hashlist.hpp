#pragma once
// The packet hash list file "packet_hashlist" (a plain array of 32-byte bins, the current
// generation first) and the older own file "hashlist.msgpack", which is only read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"
#include "rns-transport/actor/packet_hashlist.hpp"
#include "rns-transport/actor/persistence/error.hpp"

namespace rns::transport {

inline constexpr const char* kPacketHashlistFileName = "packet_hashlist";
inline constexpr const char* kLegacyHashlistFileName = "hashlist.msgpack";

// The file's bytes: the hashes of `current`, then those of `previous`.
std::expected<base::ByteVec, PersistenceError> encode_packet_hashlist(std::span<const Hash32> current,
                                                                      std::span<const Hash32> previous);

// Encodes both generations and replaces the file at `path`. The file is not synced: it only
// spares a restarted node some duplicates, and a lost or damaged one loads as empty, while
// syncing it was most of what a stop took.
std::expected<void, PersistenceError> write_packet_hashlist(const std::filesystem::path& path,
                                                            std::span<const Hash32> current,
                                                            std::span<const Hash32> previous);

// The 32-byte hashes of a file in either layout, in file order, at most kHashlistMaxEntries;
// other lengths are skipped. When neither layout decodes: "{first text}; {second text}".
std::expected<std::vector<Hash32>, base::RecordError> decode_packet_hashlist(base::ByteSpan data);

// The hashes saved under `storage_dir`: "packet_hashlist", or "hashlist.msgpack" when that
// is absent; nothing when neither is there.
std::expected<std::optional<std::vector<Hash32>>, PersistenceError> read_packet_hashlist_file(
    const std::filesystem::path& storage_dir);

}  // namespace rns::transport
