#include "base/file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace base {
namespace {

// Room left for ".tmp.XXXXXX" within the 255-byte limit of a file name.
constexpr size_t kMaxTempStemLength = 240;

IoError last_os_error() { return IoError::from_errno(errno); }

int retry_on_eintr(auto call) {
  int result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

std::expected<void, IoError> write_all(int fd, ByteSpan data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, 0, "failed to write whole buffer"});
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Writes and, unless the sync is deferred, syncs the already created temporary file `fd`.
std::expected<void, IoError> fill_temp_file(int fd, ByteSpan data, FileSync sync) {
  // mkostemp creates with 0600, but a umask could take bits away.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(last_os_error());
  if (auto written = write_all(fd, data); !written) return written;
  if (sync != FileSync::Deferred && retry_on_eintr([&] { return ::fsync(fd); }) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  retry_on_eintr([&] { return ::fsync(fd); });
  ::close(fd);
}

namespace {

// The temporary file is moved into place by `rename_flags` (0, or RENAME_NOREPLACE to keep an
// existing target).
std::expected<void, IoError> write_through_temp_file(const std::filesystem::path& path, ByteSpan data,
                                                     FileSync sync, unsigned rename_flags) {
  std::string name = path.filename().string();
  if (name.empty()) return std::unexpected(IoError::from_errno(EISDIR));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // A fresh name per write, created exclusively: it can never be a file or symlink that
  // someone else placed there, and concurrent writers never share it.
  std::string temp = (dir / (name.substr(0, kMaxTempStemLength) + ".tmp.XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());

  auto filled = fill_temp_file(fd, data, sync);
  ::close(fd);
  if (filled && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), rename_flags) != 0) {
    filled = std::unexpected(last_os_error());
  }
  if (!filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  if (sync == FileSync::Full) sync_directory(dir);
  return {};
}

}  // namespace

std::expected<void, IoError> write_private_file(const std::filesystem::path& path, ByteSpan data, FileSync sync) {
  return write_through_temp_file(path, data, sync, 0);
}

std::expected<void, IoError> create_private_file(const std::filesystem::path& path, ByteSpan data) {
  return write_through_temp_file(path, data, FileSync::Full, RENAME_NOREPLACE);
}

std::expected<void, IoError> replace_with_link(const std::filesystem::path& source,
                                               const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  if (name.empty()) return std::unexpected(IoError::from_errno(EISDIR));
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string stem = (dir / (name.substr(0, kMaxTempStemLength) + ".tmp.")).string();
  // link(2) never replaces, so a taken name is simply tried again, as mkostemp does.
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof(bits), 0) != static_cast<ssize_t>(sizeof(bits)))
      return std::unexpected(last_os_error());
    std::string temp = stem;
    for (int i = 0; i < 8; ++i, bits >>= 5) temp += "abcdefghijklmnopqrstuvwxyz234567"[bits & 31];
    if (::link(source.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_os_error());
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const IoError error = last_os_error();
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    // When `target` already named the same file, rename(2) leaves both names in place.
    struct stat st;
    if (::lstat(temp.c_str(), &st) == 0) ::unlink(temp.c_str());
    return {};
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<void, IoError> create_private_directories(const std::filesystem::path& path) {
  struct stat st;
  // The usual case: nothing to create, and a mkdir per component would only fail with EEXIST.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask, which may take the owner's bits too.
      ::chmod(partial.c_str(), 0700);
      continue;
    }
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  return {};
}

namespace {

constexpr std::string_view kFileLogTarget = "base::file";

// Reads `fd` to its end, at most `limit` bytes: a longer file fails with InvalidData. `expected`
// is the size its status gave.
std::expected<ByteVec, IoError> read_to_end(int fd, size_t limit, off_t expected) {
  ByteVec out;
  if (expected > 0) out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(expected), limit)));
  uint8_t buf[16384];
  size_t used = 0;  // only what a read filled needs wiping: a small file costs no 16 KiB wipe
  std::expected<ByteVec, IoError> result;
  while (true) {
    // One byte past the limit tells a file at the limit from a longer one.
    const size_t want = std::min(sizeof(buf), limit - out.size() + 1);
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) used = std::max(used, static_cast<size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(last_os_error());
      break;
    }
    if (n == 0) {
      result = std::move(out);
      break;
    }
    if (static_cast<size_t>(n) > limit - out.size()) {
      result = std::unexpected(IoError::invalid_data("file larger than " + std::to_string(limit) + " bytes"));
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  secure_zero(buf, used);  // files read here often hold keys
  if (!result) secure_zero(out);
  return result;
}

// Logs, naming the file but never its contents, why it was not read.
IoError refused(const std::filesystem::path& path, std::string_view reason) {
  BASE_LOG(warn, kFileLogTarget, "file not read back: it is not what this program wrote there", {"file", path.string()},
           {"reason", reason});
  return IoError::other("not read back: " + std::string(reason));
}

}  // namespace

std::expected<ByteVec, IoError> read_file(const std::filesystem::path& path) {
  int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_os_error());
  struct stat st;
  auto out = read_to_end(fd, std::numeric_limits<size_t>::max() - 1, ::fstat(fd, &st) == 0 ? st.st_size : 0);
  ::close(fd);
  return out;
}

std::expected<ByteVec, IoError> read_own_file(const std::filesystem::path& path, size_t max_size) {
  // Not following a link and not waiting for a FIFO's writer: neither is a file this program wrote.
  int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0 && errno == ELOOP) return std::unexpected(refused(path, "a symbolic link"));
  if (fd < 0) return std::unexpected(last_os_error());
  struct stat st;
  std::expected<ByteVec, IoError> out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(last_os_error());
  } else if (!S_ISREG(st.st_mode)) {
    out = std::unexpected(refused(path, S_ISDIR(st.st_mode) ? "a directory" : "not a regular file"));
  } else if (static_cast<uint64_t>(st.st_size) > max_size) {
    out = std::unexpected(refused(path, "larger than " + std::to_string(max_size) + " bytes"));
  } else {
    out = read_to_end(fd, max_size, st.st_size);
    if (!out && out.error().kind == IoError::Kind::InvalidData) {
      out = std::unexpected(refused(path, "grew past " + std::to_string(max_size) + " bytes"));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace base
