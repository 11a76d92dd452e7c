/*
 * Turns a configuration path into a parsed configuration, writing the built-in default text when
 * nothing exists there. A status check picks one of two branches: creating the default, or
 * reading, checking and parsing what is present. Both report whether the file was created, and the
 * coroutine uses that flag to log and pause after a first run. The file access runs on the
 * blocking pool, so the event loop is not held up by the disk.
 */
#include "rns-runtime/config/file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace rns::runtime {

const std::string_view kDefaultConfigText =
    "# This is the default Reticulum config file.\n"
    "\n"
    "[reticulum]\n"
    "enable_transport = False\n"
    "share_instance = Yes\n"
    "instance_name = default\n"
    "\n"
    "[logging]\n"
    "loglevel = 4\n"
    "\n"
    "[interfaces]\n"
    "\n"
    "[[Default Interface]]\n"
    "type = AutoInterface\n"
    "enabled = Yes\n";

namespace {

// Checked in this order, not in the order of the file, so with several bad lists the first key
// here decides which error is returned.
constexpr std::string_view kIdentityHashListKeys[] = {"remote_management_allowed", "blackhole_sources",
                                                      "interface_discovery_sources"};

std::expected<LoadedConfig, ConfigError> create_default_config(const std::filesystem::path& path) {
  // Owner-only, as the file may later hold interface passphrases; never over a file that
  // appeared since its status was read.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(kDefaultConfigText.data()), kDefaultConfigText.size());
  if (auto written = base::create_private_file(path, bytes); !written) {
    return std::unexpected(ConfigError::from_io(std::move(written.error())));
  }
  // Parses the constant instead of reading the file back, so the result cannot differ from the
  // text just handed over for writing.
  auto config = parse_config(kDefaultConfigText);
  if (!config) return std::unexpected(std::move(config.error()));
  return LoadedConfig{std::move(*config), true};
}

std::expected<LoadedConfig, ConfigError> read_existing_config(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(ConfigError::from_io(std::move(bytes.error())));
  // The view borrows the bytes of the read buffer, which must stay alive until parsing is done.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(ConfigError::from_io(base::IoError::invalid_data("stream did not contain valid UTF-8")));
  }
  auto config = parse_config(text);
  if (!config) return std::unexpected(std::move(config.error()));
  // A file without this section is accepted; there are no lists to check then.
  if (const ConfigSection* reticulum = get_section(*config, "reticulum")) {
    for (std::string_view key : kIdentityHashListKeys) {
      if (auto valid = validate_identity_hash_list(*reticulum, key); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  return LoadedConfig{std::move(*config), false};
}

}  // namespace

std::expected<LoadedConfig, ConfigError> load_or_create_config(const std::filesystem::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    // Only a missing file is a first run; any other failure must not replace what is there.
    if (error == ENOENT) return create_default_config(path);
    return std::unexpected(ConfigError::from_io(base::IoError::from_errno(error)));
  }
  return read_existing_config(path);
}

asio::awaitable<std::expected<ReticulumConfig, ConfigError>> load_config_for_start(std::filesystem::path path,
                                                                                   base::BlockingPool& pool,
                                                                                   base::TimerSource& timers) {
  // The lambda may hold path by reference because path is a by-value parameter: it lives in the
  // coroutine frame, which persists while the coroutine is suspended here.
  auto run = co_await base::run_blocking(pool, [&path] { return load_or_create_config(path); });
  // Two layers of failure: this one means the job itself did not complete on the pool, the next
  // one that loading returned an error.
  if (!run) co_return std::unexpected(ConfigError::from_io(base::IoError::other(std::move(run.error()))));
  auto& loaded = *run;
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (loaded->created) {
    BASE_LOG(info, "rns_runtime::reticulum", "created default Reticulum config; continuing after first-run grace period",
             {"path", path.string()});
    // Suspends only this coroutine; other work on the same executor goes on during the pause.
    co_await timers.sleep_for(kFirstRunGrace);
  }
  co_return std::move(loaded->config);
}

}  // namespace rns::runtime
