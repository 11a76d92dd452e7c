/*
 * Decides which directory an instance uses, derives the paths below it and creates them on disk.
 * Selection only looks at the file system, and instance_paths only joins names;
 * create_instance_layout is the step that writes. A caller runs them in that order, handing each
 * result to the next.
 */
#include "rns-runtime/config/directory.hpp"

#include <cstdlib>
#include <system_error>

#include "base/text/utf8.hpp"

namespace rns::runtime {

namespace fs = std::filesystem;

namespace {

bool holds_config_file(const fs::path& dir) {
  // With an error code a missing or unreadable path gives false instead of an exception, so
  // selection moves on to the next candidate.
  std::error_code ec;
  return fs::is_regular_file(dir / "config", ec);
}

}  // namespace

fs::path select_config_dir(const std::optional<fs::path>& given, std::optional<std::string_view> home,
                           const fs::path& system_dir) {
  if (given) return *given;
  if (holds_config_file(system_dir)) return system_dir;
  if (home && !base::is_valid_utf8(*home)) home.reset();
  if (home) {
    fs::path xdg = fs::path(*home) / ".config" / "Tarnwick";
    if (holds_config_file(xdg)) return xdg;
    // This fallback is returned without looking at the disk, so it may not exist yet.
    return fs::path(*home) / ".Tarnwick";
  }
  return ".Tarnwick";
}

fs::path select_config_dir(const std::optional<fs::path>& given) {
  const char* home = std::getenv("HOME");
  // getenv returns null for an unset variable, and a string view must not be built from null.
  return select_config_dir(given, home ? std::optional<std::string_view>(home) : std::nullopt);
}

InstancePaths instance_paths(const fs::path& config_dir) {
  InstancePaths paths;
  paths.config_dir = config_dir;
  paths.interfaces_dir = config_dir / "interfaces";
  paths.storage_dir = config_dir / "storage";
  paths.cache_dir = paths.storage_dir / "cache";
  paths.resources_dir = paths.storage_dir / "resources";
  paths.identities_dir = paths.storage_dir / "identities";
  paths.blackhole_dir = paths.storage_dir / "blackhole";
  paths.announces_dir = paths.cache_dir / "announces";
  paths.config_file = config_dir / "config";
  return paths;
}

std::expected<void, base::IoError> create_instance_layout(const InstancePaths& paths) {
  for (const fs::path* dir :
       {&paths.config_dir, &paths.interfaces_dir, &paths.storage_dir, &paths.cache_dir, &paths.resources_dir,
        &paths.identities_dir, &paths.blackhole_dir, &paths.announces_dir}) {
    // The first error ends the loop, and directories made before it stay.
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  }
  return {};
}

}  // namespace rns::runtime
