#pragma once
// Where an instance keeps its configuration and state, and the directories it
// creates there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.hpp"

namespace rns::runtime {

inline constexpr std::string_view kSystemConfigDir = "/etc/Tarnwick";

// The caller's directory; else the system one when it holds a regular file
// "config"; else HOME/.config/Tarnwick when it does; else HOME/.Tarnwick; else
// ".Tarnwick". `home` is the value of HOME; a value that is not UTF-8 counts as
// unset.
std::filesystem::path select_config_dir(const std::optional<std::filesystem::path>& given,
                                        std::optional<std::string_view> home,
                                        const std::filesystem::path& system_dir = kSystemConfigDir);
// The same, with HOME taken from the environment.
std::filesystem::path select_config_dir(const std::optional<std::filesystem::path>& given);

struct InstancePaths {
  std::filesystem::path config_dir;
  std::filesystem::path interfaces_dir;
  std::filesystem::path storage_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path resources_dir;
  std::filesystem::path identities_dir;
  std::filesystem::path blackhole_dir;
  std::filesystem::path announces_dir;
  std::filesystem::path config_file;
};

InstancePaths instance_paths(const std::filesystem::path& config_dir);

// Creates every directory of the layout with its missing parents, parents
// first; existing directories are fine. The first failure is returned.
std::expected<void, base::IoError> create_instance_layout(const InstancePaths& paths);

}  // namespace rns::runtime
