#include "base/open_file_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(OpenFileLimitTest, RaiseLiftsTheSoftLimitToTheHardLimit) {
  auto before = open_file_limit();
  ASSERT_TRUE(before);
  if (before->hard <= 64) GTEST_SKIP() << "hard limit " << before->hard;
  // Lowered first, so that the raise has something to do wherever the test runs.
  rlimit lowered{64, static_cast<rlim_t>(before->hard)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_EQ(open_file_limit()->soft, 64u);
  raise_open_file_limit();
  auto after = open_file_limit();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->soft, before->hard);
  EXPECT_EQ(after->hard, before->hard);
}

}  // namespace
}  // namespace base
