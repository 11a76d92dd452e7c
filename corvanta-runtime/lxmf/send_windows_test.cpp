#include "corvanta-runtime/lxmf/send_windows.hpp"

#include <gtest/gtest.h>

namespace corvanta::runtime {
namespace {

base::Hash32 hash_of(uint8_t n) {
  base::Hash32 h{};
  h[0] = n;
  return h;
}

// The bound may only be skipped past while no start held is a whole window old, however the
// start was written after the last walk.
TEST(SendWindows, NoStartAWindowOldIsSkippedHoweverItWasWritten) {
  constexpr double kWindow = 45.0;
  struct Case {
    const char* name;
    void (*write)(SendWindows&, double since);
  };
  const Case cases[] = {
      {"assigned", [](SendWindows& w, double since) { w[hash_of(9)] = since; }},
      {"emplaced", [](SendWindows& w, double since) { w.try_emplace(hash_of(9), since); }},
      {"reassigned", [](SendWindows& w, double since) { w[hash_of(1)] = since; }},
  };
  for (const auto& c : cases) {
    SendWindows windows{{hash_of(1), 100.0}, {hash_of(2), 110.0}};
    EXPECT_FALSE(windows.any_may_be_over(140.0, kWindow)) << c.name;
    c.write(windows, 90.0);
    EXPECT_TRUE(windows.any_may_be_over(140.0, kWindow)) << c.name;
    windows.erase(hash_of(9));
    windows[hash_of(1)] = 120.0;
    windows.settle();
    EXPECT_FALSE(windows.any_may_be_over(154.0, kWindow)) << c.name;
    EXPECT_TRUE(windows.any_may_be_over(155.0, kWindow)) << c.name;
  }
  SendWindows none;
  EXPECT_FALSE(none.any_may_be_over(1e9, kWindow));
}

}  // namespace
}  // namespace corvanta::runtime
