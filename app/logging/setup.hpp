#pragma once
// The desktop program's logging: nothing at all unless diagnostics are on; then standard error
// with colours, and with the file flag too a daily file by UTC date under the user's data
// directory ("Corvanta/logs").
//
//   setup_logging({.diagnostics = env_flag_enabled("CORVANTA_DIAGNOSTICS"), ...});

#include <filesystem>
#include <optional>
#include <string>

#include "app/environment.hpp"

namespace corvanta::app {

inline constexpr const char* kLogFileBaseName = "corvanta.log";

struct LoggingOptions {
  bool diagnostics = false;
  bool file = false;
  std::optional<std::string> filter;  // the text of SPDLOG_LEVEL, when set
  std::filesystem::path log_dir;
};

// The daily files' folder: the user's data directory joined with "Corvanta" and "logs", or "."
// itself when there is no home directory.
std::filesystem::path log_directory(const DataDirEnvironment& env);

// Installs the process-wide outputs, once, before other threads log.
void setup_logging(const LoggingOptions& options);

}  // namespace corvanta::app
