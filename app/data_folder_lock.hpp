#pragma once
// One program per data folder: an exclusive lock on ".corvanta/corvanta.lock", held for the
// life of the process (the system drops it when the process ends, however it ends). The
// single-instance guard of the session bus cannot see a program on another bus (another login,
// a remote display) that would share the database, keys and state files.
//
//   auto lock = DataFolderLock::acquire(data_dir);
//   if (!lock) fail(lock.error());        // "Corvanta is already running with the data folder ..."

#include <expected>
#include <filesystem>
#include <string>

namespace corvanta::app {

class DataFolderLock {
 public:
  // Creates ".corvanta" when missing. Fails at once, never waits.
  static std::expected<DataFolderLock, std::string> acquire(const std::filesystem::path& data_dir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // For a start that failed: removes the lock file when this start created it, so that the
  // failure leaves the folder as it found it; the lock is given up.
  void release_leaving_no_trace();

  const std::filesystem::path& path() const { return path_; }

 private:
  DataFolderLock(int fd, std::filesystem::path path, bool created) : fd_(fd), path_(std::move(path)), created_(created) {}

  int fd_ = -1;
  std::filesystem::path path_;
  bool created_ = false;
};

// The folder's line for a second program on it.
std::string already_running_text(const std::filesystem::path& data_dir);

}  // namespace corvanta::app
