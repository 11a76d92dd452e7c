#pragma once
// The shared attachment folder below the data directory.

#include <filesystem>

namespace corvanta::runtime {

// data_dir/"files", created with its missing parents when absent. New folders are owner-only
// (0700): they hold the attachments of every conversation. Existing folders keep their mode.
// A creation failure is not reported: the caller's next file step meets it.
std::filesystem::path files_dir(const std::filesystem::path& data_dir);

}  // namespace corvanta::runtime
