/*
 * Checks the logging facade through what a Capture records: field formatting, lazy field building,
 * and which level wins among the environment, a level set by name and a live capture. Targets and
 * their levels last for the whole process, so the tests use target names of their own, and
 * EnvironmentLevel reloads the variable on entry and on exit. Captures and scoped levels sit in
 * nested blocks, because the order of their destruction decides which level is put back.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace base::log {
namespace log_test {

TEST(Log, WritesMessageWithFieldsAndHonoursTargetLevels) {
  set_level("test::log", Level::debug);
  Capture cap;
  BASE_LOG(debug, "test::log", "hello", {"count", 3}, {"name", "two words"}, {"ok", true}, {"rtt", 0.25});
  BASE_LOG(trace, "test::log", "hidden");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "test::log");
  EXPECT_EQ(recs[0].text, "hello count=3 name=\"two words\" ok=true rtt=0.25");
  EXPECT_EQ(cap.count("hidden"), 0u);
  set_level("test::log", Level::trace);
  BASE_LOG(trace, "test::log", "hidden");
  EXPECT_EQ(cap.count("hidden"), 1u);
}

TEST(Log, FieldsAreNotBuiltWhenTheLevelIsOff) {
  set_level("test::lazy", Level::info);
  int built = 0;
  auto expensive = [&] {
    ++built;
    return std::string("x");
  };
  // The macro places the field list inside its level check, so expensive() runs only for an
  // enabled call: built stays 0 here and becomes 1 with the info record below.
  BASE_LOG(debug, "test::lazy", "skipped", {"v", expensive()});
  EXPECT_EQ(built, 0);
  BASE_LOG(info, "test::lazy", "kept", {"v", expensive()});
  EXPECT_EQ(built, 1);
}

// Sets SPDLOG_LEVEL for a scope and loads it; puts back what the caller's environment held.
class EnvironmentLevel {
 public:
  explicit EnvironmentLevel(const char* value) {
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("SPDLOG_LEVEL")) old_ = old;
    ::setenv("SPDLOG_LEVEL", value, 1);
    load_env_levels();
  }
  ~EnvironmentLevel() {
    if (old_) {
      ::setenv("SPDLOG_LEVEL", old_->c_str(), 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    load_env_levels();
  }
  EnvironmentLevel(const EnvironmentLevel&) = delete;
  EnvironmentLevel& operator=(const EnvironmentLevel&) = delete;

 private:
  // Empty when the variable was unset, which the destructor must tell apart from a variable set to
  // an empty string.
  std::optional<std::string> old_;
};

// A target known before the capture and one first used during it both log info to it; the first
// gets the environment's level back afterwards.
TEST(Log, CapturesSeeInfoRecordsWhateverLevelTheEnvironmentAsks) {
  const struct {
    const char* environment;
    Level level;
  } cases[] = {{"off", Level::off}, {"error", Level::error}, {"warn", Level::warn}, {"info", Level::info}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    EnvironmentLevel environment(c.environment);
    const Target& before = target(std::string("test::env_before.") + c.environment);
    ASSERT_EQ(level_of(before.name()), c.level);
    {
      Capture cap;
      const Target& during = target(std::string("test::env_during.") + c.environment);
      // BASE_LOG would keep the first iteration's target in its static reference; these targets
      // change with each case.
      BASE_LOG_TO(before, info, "seen");
      BASE_LOG_TO(during, info, "seen");
      BASE_LOG_TO(before, debug, "below info");
      EXPECT_EQ(cap.count("seen"), 2u);
      EXPECT_EQ(cap.count("below info"), 0u);
    }
    EXPECT_EQ(level_of(before.name()), c.level);
    EXPECT_EQ(level_of(std::string("test::env_during.") + c.environment), c.level);
  }
}

TEST(Log, LevelsSetByNameStandWhileACaptureIsAlive) {
  EnvironmentLevel environment("off");
  // Comes after the environment is loaded, since loading applies to every target and would replace
  // this level.
  set_level("test::named", Level::off);
  {
    // Outlives the capture declared after it, so its level is put back with that capture already
    // gone.
    ScopedLevel scoped("test::scoped", Level::warn);
    Capture cap;
    BASE_LOG(info, "test::named", "muted");
    BASE_LOG(info, "test::scoped", "muted");
    BASE_LOG(warn, "test::scoped", "warned");
    EXPECT_EQ(cap.count("muted"), 0u);
    EXPECT_EQ(cap.count("warned"), 1u);
  }
  EXPECT_EQ(level_of("test::scoped"), Level::off);

  // A level set for a part of a capture's life: the capture's own applies again after it.
  {
    Capture cap;
    {
      ScopedLevel scoped("test::inner", Level::error);
      BASE_LOG(info, "test::inner", "hidden");
    }
    BASE_LOG(info, "test::inner", "shown");
    EXPECT_EQ(cap.count("hidden"), 0u);
    EXPECT_EQ(cap.count("shown"), 1u);
  }
  EXPECT_EQ(level_of("test::inner"), Level::off);
  EXPECT_EQ(level_of("test::named"), Level::off);
}

TEST(Log, CaptureWaitsForRecordsFromAnotherThread) {
  Capture cap;
  EXPECT_FALSE(cap.wait_for("tick", 1, std::chrono::milliseconds(0)));
  std::thread writer([] {
    for (int i = 0; i < 3; ++i) BASE_LOG(info, "test::wait", "tick", {"i", i});
  });
  // Not an ASSERT: returning early would destroy a joinable thread, which ends the process.
  EXPECT_TRUE(cap.wait_for("tick", 3, std::chrono::seconds(20)));
  writer.join();
  EXPECT_EQ(cap.count("tick"), 3u);
}

}  // namespace log_test
}  // namespace base::log
