#include "corvanta-runtime/propagation/probes.hpp"

#include <gtest/gtest.h>

#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::probes_test {
namespace {

// Its wait must not hold an exit up: a quit soon after a refresh ends at once.
TEST(ProbesTest, TheDelayedRelayCheckEndsWithoutItsWorkWhenTheRunShutsDown) {
  harness::RuntimeFixture fx;
  auto check = fx.start(delayed_auto_relay_check(fx.state_ptr()));
  fx.run_ready();
  ASSERT_FALSE(check.ready());
  current_run_shutdown(fx.state()).trigger();
  fx.run_ready();
  ASSERT_TRUE(check.ready());
  check.get();
  EXPECT_EQ(fx.emitter().count("propagation_update"), 0u);
}

}  // namespace
}  // namespace corvanta::runtime::probes_test
