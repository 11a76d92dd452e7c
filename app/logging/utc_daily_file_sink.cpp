/*
 * Formats each log line and appends it to the file named after the line's own UTC date, switching
 * files whenever that name changes. The base sink holds its mutex around these calls, so the open
 * file and its name need no lock here.
 */
#include "app/logging/utc_daily_file_sink.hpp"

#include <spdlog/fmt/fmt.h>

#include <ctime>
#include <utility>

namespace corvanta::app {

UtcDailyFileSink::UtcDailyFileSink(std::filesystem::path dir, std::string base_name)
    : dir_(std::move(dir)), base_name_(std::move(base_name)) {}

UtcDailyFileSink::~UtcDailyFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string UtcDailyFileSink::file_name(const std::string& base_name, spdlog::log_clock::time_point time) {
  const std::time_t seconds = spdlog::log_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The year counts from 1900 and the month from 0: 125 and 2 give 2025-03.
  return fmt::format("{}.{:04}-{:02}-{:02}", base_name, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string name = file_name(base_name_, msg.time);
  if (name != current_) {
    if (file_ != nullptr) std::fclose(file_);
    // Append mode keeps lines from an earlier run, and "e" closes the descriptor in programs this
    // one executes.
    file_ = std::fopen((dir_ / name).c_str(), "ae");
    // The name is kept even when opening failed, so the open is not tried again until the name
    // changes.
    current_ = std::move(name);
  }
  if (file_ == nullptr) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void UtcDailyFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace corvanta::app
