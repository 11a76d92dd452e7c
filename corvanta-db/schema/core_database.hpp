#pragma once
// The database step of a program's start: the application database under the data directory
// is opened on the blocking pool and brought to the current schema before anything else starts.
//
//   auto pool = open_core_database(runtime, data_dir);   // waits; call it off the workers

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

// Opens the pool and runs the schema initialisation on the blocking pool, waiting for both.
std::expected<std::shared_ptr<DbPool>, std::string> open_core_database(base::Runtime& runtime,
                                                                      const std::filesystem::path& data_dir);

}  // namespace corvanta::db
