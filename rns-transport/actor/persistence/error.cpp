#include "rns-transport/actor/persistence/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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
  auto data = base::read_own_file(path, kMaxRoutingFileSize);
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
// page cache costs far less than the two fsyncs of rewriting a table that has not changed; it
// is read in pieces beside `data`, so a large table needs no second copy in memory.
bool file_already_holds(const std::filesystem::path& path, base::ByteSpan data) {
  // Not waiting for a writer when a FIFO stands there: it is replaced like any other stranger.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
              static_cast<uint64_t>(st.st_size) == data.size();
  constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<uint8_t[]> piece;
  if (same && !data.empty()) piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  for (size_t offset = 0; same && offset < data.size();) {
    const ssize_t n = ::read(fd, piece.get(), std::min(kPiece, data.size() - offset));
    if (n < 0 && errno == EINTR) continue;
    same = n > 0 && std::memcmp(piece.get(), data.data() + offset, static_cast<size_t>(n)) == 0;
    offset += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return same;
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
