#pragma once
// The messenger's database step of the core start: the application database under the data
// directory is opened on the blocking pool and brought to the current schema before anything
// else starts.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "corvanta-db/pool.hpp"

namespace corvanta::node {

// The data directory: --data-dir, else CORVANTA_DATA_DIR when set and not blank.
std::optional<std::filesystem::path> data_directory(const std::optional<std::string>& option);

// Opens the pool and runs the schema initialisation on the blocking pool, waiting for both.
std::expected<std::shared_ptr<db::DbPool>, std::string> open_core_database(base::Runtime& runtime,
                                                                          const std::filesystem::path& data_dir);

}  // namespace corvanta::node
