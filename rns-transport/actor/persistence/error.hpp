#pragma once
// Why a routing file could not be read or written, and the file steps every routing file
// shares: read whole when present, encode in memory, replace through a private temporary file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/msgpack/reader.hpp"

namespace rns::transport {

struct PersistenceError {
  enum class Kind { Io, Serialize, Deserialize, VersionMismatch };
  Kind kind = Kind::Io;
  std::string text;     // Io, Serialize, Deserialize
  uint32_t expected = 0;  // VersionMismatch
  uint32_t found = 0;     // VersionMismatch

  std::string message() const;

  static PersistenceError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PersistenceError serialize(std::string text) { return {Kind::Serialize, std::move(text)}; }
  static PersistenceError deserialize(std::string text) { return {Kind::Deserialize, std::move(text)}; }
  static PersistenceError version_mismatch(uint32_t expected, uint32_t found) {
    return {Kind::VersionMismatch, {}, expected, found};
  }
};

// The encoder's text when memory for an encoded file runs out.
inline constexpr const char* kEncodeFailureText = "error while writing multi-byte MessagePack value";

// The most a routing table's file is read back: the packet hashlist at its bound (2 million
// hashes) is 68 MB, and a large transport node's path table stays well below this.
inline constexpr size_t kMaxRoutingFileSize = size_t{1} << 30;

// The whole file at `path`, when it is a regular file of at most kMaxRoutingFileSize bytes (not a
// link); nothing when its metadata cannot be read (normally: it is absent).
std::expected<std::optional<base::ByteVec>, PersistenceError> read_routing_file(const std::filesystem::path& path);

// Encodes with `encode`, turning a failed allocation into Serialize.
std::expected<base::ByteVec, PersistenceError> encode_routing_value(const std::function<base::ByteVec()>& encode);

// Replaces the file at `path` with `data` through a private temporary file; a private file
// that already holds `data` is left as it is.
std::expected<void, PersistenceError> write_routing_file(const std::filesystem::path& path, base::ByteSpan data,
                                                         base::FileSync sync = base::FileSync::Full);

// The decoded value of a versioned table when its version is among `accepted`; a decoder
// failure is Deserialize, another version VersionMismatch with `current` expected.
template <typename Table>
std::expected<Table, PersistenceError> check_table_version(std::expected<Table, base::RecordError> decoded,
                                                           std::initializer_list<uint32_t> accepted,
                                                           uint32_t current) {
  if (!decoded) return std::unexpected(PersistenceError::deserialize(decoded.error().message()));
  for (uint32_t version : accepted) {
    if (decoded->version == version) return std::move(*decoded);
  }
  return std::unexpected(PersistenceError::version_mismatch(current, decoded->version));
}

}  // namespace rns::transport
