#pragma once
// A log file per UTC day: "<base>.YYYY-MM-DD" in one folder. The next file is begun at the
// first line whose time falls on a new UTC date; old files stay. Lines are written whole, on
// the thread that logs.
//
//   auto sink = std::make_shared<UtcDailyFileSink>(logs_dir, "corvanta.log");

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace corvanta::app {

class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  UtcDailyFileSink(std::filesystem::path dir, std::string base_name);
  ~UtcDailyFileSink() override;

  // "corvanta.log.2025-03-07" for a time on that UTC date.
  static std::string file_name(const std::string& base_name, spdlog::log_clock::time_point time);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  const std::filesystem::path dir_;
  const std::string base_name_;
  std::string current_;        // the file name lines go to now
  std::FILE* file_ = nullptr;  // null when it could not be opened: that day's lines are dropped
};

}  // namespace corvanta::app
