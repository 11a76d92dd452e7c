#include "rns-transport/actor/persistence/error.hpp"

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

std::expected<void, PersistenceError> write_routing_file(const std::filesystem::path& path, base::ByteSpan data) {
  auto written = base::write_private_file(path, data);
  if (!written) return std::unexpected(PersistenceError::io(written.error().message()));
  return {};
}

}  // namespace rns::transport
