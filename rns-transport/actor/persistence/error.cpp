#include "rns-transport/actor/persistence/error.hpp"

#include <algorithm>
#include <new>
#include <system_error>

#include "base/file.hpp"

namespace rns::transport {

std::string PersistenceError::message() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + text;
    case Kind::Serialize:
      return "serialization error: " + text;
    case Kind::Deserialize:
      return "deserialization error: " + text;
    case Kind::VersionMismatch:
      return "version mismatch: expected " + std::to_string(expected) + ", found " + std::to_string(found);
  }
  return text;
}

std::expected<std::optional<base::ByteVec>, PersistenceError> read_routing_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  auto data = base::read_file(path);
  if (!data) return std::unexpected(PersistenceError::io(data.error().message()));
  return std::optional(std::move(*data));
}

std::expected<base::ByteVec, PersistenceError> encode_routing_value(const std::function<base::ByteVec()>& encode) {
  try {
    return encode();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistenceError::serialize(kEncodeFailureText));
  } catch (const std::length_error&) {
    return std::unexpected(PersistenceError::serialize(kEncodeFailureText));
  }
}

namespace {

// True when `path` is a private regular file holding exactly `data`. Reading it back from the
// page cache costs far less than the two fsyncs of rewriting a table that has not changed.
bool file_already_holds(const std::filesystem::path& path, base::ByteSpan data) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) return false;
  if (fs::file_size(path, ec) != data.size() || ec) return false;
  auto existing = base::read_file(path);
  return existing && std::equal(existing->begin(), existing->end(), data.begin(), data.end());
}

}  // namespace

std::expected<void, PersistenceError> write_routing_file(const std::filesystem::path& path, base::ByteSpan data,
                                                         base::FileSync sync) {
  if (file_already_holds(path, data)) return {};
  auto written = base::write_private_file(path, data, sync);
  if (!written) return std::unexpected(PersistenceError::io(written.error().message()));
  return {};
}

}  // namespace rns::transport
