#include "base/log.hpp"

#include <gtest/gtest.h>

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
  BASE_LOG(debug, "test::lazy", "skipped", {"v", expensive()});
  EXPECT_EQ(built, 0);
  BASE_LOG(info, "test::lazy", "kept", {"v", expensive()});
  EXPECT_EQ(built, 1);
}

TEST(Log, CaptureWaitsForRecordsFromAnotherThread) {
  Capture cap;
  EXPECT_FALSE(cap.wait_for("tick", 1, std::chrono::milliseconds(0)));
  std::thread writer([] {
    for (int i = 0; i < 3; ++i) BASE_LOG(info, "test::wait", "tick", {"i", i});
  });
  EXPECT_TRUE(cap.wait_for("tick", 3, std::chrono::seconds(20)));
  writer.join();
  EXPECT_EQ(cap.count("tick"), 3u);
}

}  // namespace log_test
}  // namespace base::log
