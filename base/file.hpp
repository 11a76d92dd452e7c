#pragma once
// Whole-file reads and the crash-safe replacement of files holding keys or state.

#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/io_error.hpp"

namespace base {

// Replaces the file at `path` with exactly `data`, owner-only (0600). The data goes to a
// new uniquely named file beside the target, is synced, and is renamed over the target,
// so a reader sees the old or the new content and never a mix. On failure the target is
// untouched and no temporary file is left. Missing directories are not created.
std::expected<void, IoError> write_private_file(const std::filesystem::path& path, ByteSpan data);

// The whole content of the file at `path`.
std::expected<ByteVec, IoError> read_file(const std::filesystem::path& path);

}  // namespace base
