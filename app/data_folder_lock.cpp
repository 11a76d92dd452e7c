/*
 * Takes an exclusive, non-waiting flock on a file inside the data folder and ties it to a
 * move-only object. acquire makes the folder, then opens, locks and checks the file in a bounded
 * loop. The lock lives exactly as long as the descriptor, which the destructor, a move assignment
 * or release_leaving_no_trace closes. The object also remembers whether it created the file, which
 * decides if a release may delete it.
 */
#include "app/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.hpp"

namespace corvanta::app {

namespace {

constexpr const char* kLockFileName = "corvanta.lock";

std::string cannot_use(const std::filesystem::path& path, int error) {
  return "cannot use the data folder: " + path.string() + ": " + std::strerror(error);
}

}  // namespace

std::string already_running_text(const std::filesystem::path& data_dir) {
  return "Corvanta is already running with the data folder " + data_dir.string();
}

std::expected<DataFolderLock, std::string> DataFolderLock::acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / ".corvanta";
  if (auto made = base::create_private_directories(folder); !made)
    return std::unexpected("cannot use the data folder: " + folder.string() + ": " + made.error().message());
  const std::filesystem::path path = folder / kLockFileName;
  // A failed start of another program may remove the file between our open and our lock:
  // the lock counts only when the name still leads to the file we locked.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_EXCL makes the first open succeed only for the call that creates the file, which is how
    // created_ becomes known.
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      // The file vanished between the two opens, so the next attempt may create it.
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) return std::unexpected(cannot_use(path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::unexpected(already_running_text(data_dir));
      return std::unexpected(cannot_use(path, error));
    }
    // Device and inode together identify a file, whatever its name.
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return DataFolderLock(fd, path, created);
    }
    ::close(fd);
  }
  return std::unexpected(cannot_use(path, EAGAIN));
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), created_(other.created_) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left behind keeps the other object's destructor from closing the descriptor taken
    // over here.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    created_ = other.created_;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void DataFolderLock::release_leaving_no_trace() {
  if (fd_ < 0) return;
  // Removed while still held, so no other program holds a lock on the removed file.
  if (created_) ::unlink(path_.c_str());
  ::close(fd_);
  // Turns a second call and the destructor into no-ops.
  fd_ = -1;
}

}  // namespace corvanta::app
