#pragma once
// Registering a provisioned hardware identity as the messenger's active identity.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {

// Creates the identity's lxmf folder, writes its row and makes it the only active one, then
// reads that back. The LXMF delivery hash as lower-case hex, or the message.
std::expected<std::string, std::string> activate_hardware_identity(const std::filesystem::path& app_dir,
                                                                   db::DbPool& pool, std::string_view hash_hex,
                                                                   const base::Hash16& hash, std::string_view nickname);

}  // namespace corvanta::runtime
