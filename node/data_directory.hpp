#pragma once
// Where the node program keeps the messenger database, when it keeps one.

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::node {

// The data directory: --data-dir, else CORVANTA_DATA_DIR when set and not blank.
std::optional<std::filesystem::path> data_directory(const std::optional<std::string>& option);

}  // namespace corvanta::node
