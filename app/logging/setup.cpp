/*
 * Chooses where log lines go and which levels pass, then hands both to the base log in one install
 * call. Without diagnostics it installs no sinks and a filter that answers off; otherwise it
 * gathers the console sink, perhaps the file sink, and a filter built from the options.
 */
#include "app/logging/setup.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <memory>
#include <system_error>
#include <utility>

#include "app/logging/filter.hpp"
#include "app/logging/utc_daily_file_sink.hpp"
#include "base/log.hpp"

namespace corvanta::app {

std::filesystem::path log_directory(const DataDirEnvironment& env) {
  if (auto data = user_data_directory(env)) return *data / "Corvanta" / "logs";
  return ".";
}

void setup_logging(const LoggingOptions& options) {
  base::log::Outputs outputs;
  if (!options.diagnostics) {
    outputs.level_for = [](std::string_view) { return base::log::Level::off; };
    base::log::install_outputs(std::move(outputs));
    return;
  }
  // Colour codes are written even when standard error is redirected to a file or pipe.
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always);
  // The Z in the pattern is a literal letter, true only because the formatter is told to use UTC.
  console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v",
                                                                     spdlog::pattern_time_type::utc));
  outputs.sinks.push_back(std::move(console));
  if (options.file) {
    std::error_code ignored;  // the file sink meets the problem when it opens its file
    std::filesystem::create_directories(options.log_dir, ignored);
    auto file = std::make_shared<UtcDailyFileSink>(options.log_dir, kLogFileBaseName);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    outputs.sinks.push_back(std::move(file));
  }
  const LogFilter filter = options.filter ? LogFilter::from_text(*options.filter) : LogFilter::info();
  // The lambda holds its own copy of the filter, since it is called after this function has
  // returned.
  outputs.level_for = [filter](std::string_view target) { return filter.level_for(target); };
  base::log::install_outputs(std::move(outputs));
}

}  // namespace corvanta::app
