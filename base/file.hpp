#pragma once
// Whole-file reads and the crash-safe replacement of files holding keys or state.

#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/io_error.hpp"

namespace base {

// How far write_private_file takes a write towards the disk before it returns.
enum class FileSync {
  Full,  // the data and the rename are synced
  // The data only: a crash may bring the old file back, never an empty or partial new one.
  Data,
  // Neither: a crash may lose the file or leave it empty. For files that may be lost (caches)
  // written in batches, after which the caller syncs the directory once.
  Deferred,
};

// Replaces the file at `path` with exactly `data`, owner-only (0600). The data goes to a
// new uniquely named file beside the target, is synced, and is renamed over the target,
// so a reader sees the old or the new content and never a mix. On failure the target is
// untouched and no temporary file is left. Missing directories are not created.
std::expected<void, IoError> write_private_file(const std::filesystem::path& path, ByteSpan data,
                                                FileSync sync = FileSync::Full);

// Like write_private_file, but never replaces: when something already stands at `path` it
// fails with EEXIST and leaves it alone.
std::expected<void, IoError> create_private_file(const std::filesystem::path& path, ByteSpan data);

// Makes `target` one more name of the file at `source` (a symbolic link itself, not what it
// points to), replacing what stood at `target`: a link made under a fresh name beside `target`
// is renamed over it, so a reader sees the old or the new file. Nothing is synced: a
// sync_directory afterwards makes the name durable. On failure no temporary name is left.
std::expected<void, IoError> replace_with_link(const std::filesystem::path& source,
                                               const std::filesystem::path& target);

// Makes the renames done in `dir` durable; a failure is ignored.
void sync_directory(const std::filesystem::path& dir);

// Creates `path` and every missing parent, each new folder owner-only (0700) whatever the umask;
// folders that exist keep their mode. Succeeds when `path` is a folder at the end.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& path);

// The whole content of the file at `path`, whatever it is: for files the user chose.
std::expected<ByteVec, IoError> read_file(const std::filesystem::path& path);

// The whole content of a file this program wrote and now reads back, when it is a regular file,
// not a symbolic link, of at most `max_size` bytes (the most that kind of file can hold). Anything
// else is refused (kind Other) with a warning naming the file, without waiting on it (a FIFO)
// or reading more than `max_size` bytes of it (a device, a file grown out of bounds).
std::expected<ByteVec, IoError> read_own_file(const std::filesystem::path& path, size_t max_size);

}  // namespace base
