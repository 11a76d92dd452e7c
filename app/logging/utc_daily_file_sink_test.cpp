/*
 * Feeds the sink messages with chosen times and reads the resulting files back, so day changes are
 * tested without waiting for a real midnight.
 */
#include "app/logging/utc_daily_file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/temp_dir_testing.hpp"

namespace corvanta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The message holds views, not copies, of its text; the tests pass literals, which outlive it.
spdlog::details::log_msg line_at(spdlog::log_clock::time_point time, std::string_view text) {
  return spdlog::details::log_msg(time, spdlog::source_loc{}, "corvanta_lib", spdlog::level::info, text);
}

TEST(UtcDailyFileSinkTest, TheFirstLineAfterUtcMidnightBeginsTheNextDaysFile) {
  base::TempDir dir("utc_daily_sink_test");
  UtcDailyFileSink sink(dir.path(), "corvanta.log");
  sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %n: %v",
                                                                 spdlog::pattern_time_type::utc));
  // 2025-03-07T23:59:59.5Z and half a second later, on the clock the lines carry.
  const auto before = spdlog::log_clock::time_point(std::chrono::seconds(1741391999)) + 500ms;
  sink.log(line_at(before, "last of the day"));
  // The first line is at 23:59:59.500, so adding 499 ms gives .999 on the same date, and adding
  // 500 ms reaches midnight exactly.
  sink.log(line_at(before + 499ms, "still the same day"));
  sink.log(line_at(before + 500ms, "first of the next"));

  // The sink is still open here; the files can be read because it flushes after each line.
  EXPECT_EQ(read(dir.path() / "corvanta.log.2025-03-07"),
            "2025-03-07T23:59:59.500000Z corvanta_lib: last of the day\n"
            "2025-03-07T23:59:59.999000Z corvanta_lib: still the same day\n");
  EXPECT_EQ(read(dir.path() / "corvanta.log.2025-03-08"), "2025-03-08T00:00:00.000000Z corvanta_lib: first of the next\n");
  // A later line of an earlier day (a clock set back) goes back to that day's file.
  sink.log(line_at(before, "again"));
  // Finding the word anywhere is enough: the file was reopened for appending, after its two
  // earlier lines.
  EXPECT_NE(read(dir.path() / "corvanta.log.2025-03-07").find("again"), std::string::npos);
}

TEST(UtcDailyFileSinkTest, AFolderThatCannotBeWrittenDropsLinesWithoutFailing) {
  base::TempDir dir("utc_daily_sink_test");
  UtcDailyFileSink sink(dir.path() / "missing", "corvanta.log");
  // Opening a file does not create its parent folder, so the open fails and the line is dropped.
  sink.log(line_at(spdlog::log_clock::now(), "nowhere"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace corvanta::app
