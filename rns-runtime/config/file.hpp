#pragma once
// The configuration file on disk: loading it, or writing the default text on a first run.

#include <expected>
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/timers.hpp"
#include "rns-runtime/config/config.hpp"

namespace rns::runtime {

// The text a first run writes: no transport, a shared instance named "default", log
// level 4 and one AutoInterface.
extern const std::string_view kDefaultConfigText;

// How long the instance start pauses after writing the default file.
inline constexpr std::chrono::milliseconds kFirstRunGrace{1500};

struct LoadedConfig {
  ReticulumConfig config;
  bool created = false;  // the default text was written by this call
};

// Reads and parses the file at `path`; only when it does not exist is the default text
// written there (atomically, owner-only) and parsed instead. Any other failure to reach
// the file is `Io` and leaves it alone.
std::expected<LoadedConfig, ConfigError> load_or_create_config(const std::filesystem::path& path);

// The instance start's configuration step: loads the file on `pool` and, after a first run,
// logs it and waits the first-run grace on `timers`.
asio::awaitable<std::expected<ReticulumConfig, ConfigError>> load_config_for_start(
    std::filesystem::path path, base::BlockingPool& pool, base::TimerSource& timers);

}  // namespace rns::runtime
