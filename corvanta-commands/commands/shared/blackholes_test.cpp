/*
 * Checks the JSON form of single entries with fixed times, then the whole path from the query to
 * the emitted event. The second part runs first without a transport and then with a fake one that
 * serves two rows.
 */
#include "corvanta-commands/commands/shared/blackholes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta-commands/commands/shared/testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

using rns::transport::BlackholeReason;
using rns::transport::BlackholeRpcEntry;

// Time is fixed at 1000, so each expected remainder can be worked out by hand.
TEST(BlackholeEntryTest, EntriesAsTheInterfaceShowsThem) {
  const double now = 1000.0;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // First and last byte are set to show the byte order and the leading zeros of the hex text:
  // `01`, fourteen zero bytes, then `0a`.
  base::Hash16 low{};
  low[0] = 0x01;
  low[15] = 0x0a;
  struct Case {
    const char* what;
    BlackholeRpcEntry entry;
    nlohmann::json want;
  };
  // `running` gives 900 + 300 - 1000 = 200, while `expired` gives 100 + 10 - 1000 = -890, which is
  // shown as 0. A NaN creation time makes the remainder NaN, and this too ends as 0. With an
  // infinite ttl both times are null. A label takes the place of the reason's own text.
  const Case cases[] = {
      {"no ttl", {low, std::nullopt, 900.0, std::nullopt, BlackholeReason::Manual, std::nullopt, true},
       {{"created", 900.0}, {"expires_in", nullptr}, {"hash", "010000000000000000000000000000" "0a"},
        {"reason", "manual"}, {"verified", true}}},
      {"running", {low, std::nullopt, 900.0, 300.0, BlackholeReason::RateLimit, std::nullopt, false},
       {{"created", 900.0}, {"expires_in", 200.0}, {"hash", "010000000000000000000000000000" "0a"},
        {"reason", "rate_limit"}, {"verified", false}}},
      {"expired", {low, std::nullopt, 100.0, 10.0, BlackholeReason::ProtocolViolation, std::nullopt, false},
       {{"created", 100.0}, {"expires_in", 0.0}, {"hash", "010000000000000000000000000000" "0a"},
        {"reason", "protocol_violation"}, {"verified", false}}},
      {"label", {low, std::nullopt, 900.0, std::nullopt, BlackholeReason::Malformed, "blocked by you", false},
       {{"created", 900.0}, {"expires_in", nullptr}, {"hash", "010000000000000000000000000000" "0a"},
        {"reason", "blocked by you"}, {"verified", false}}},
      {"nan created", {low, std::nullopt, nan, 10.0, BlackholeReason::Manual, std::nullopt, false},
       {{"created", nullptr}, {"expires_in", 0.0}, {"hash", "010000000000000000000000000000" "0a"},
        {"reason", "manual"}, {"verified", false}}},
      {"infinite ttl", {low, std::nullopt, inf, inf, BlackholeReason::Manual, std::nullopt, false},
       {{"created", nullptr}, {"expires_in", nullptr}, {"hash", "010000000000000000000000000000" "0a"},
        {"reason", "manual"}, {"verified", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = blackhole_entry_json(c.entry, now);
    EXPECT_EQ(got, c.want);
    EXPECT_NO_THROW((void)got.dump()) << "valid JSON whatever the times";
  }
}

TEST(BlackholeEntryTest, TheUpdateCarriesTheTableOrAnEmptyListWithoutANode) {
  harness::RuntimeFixture fx;
  // No transport is attached yet, and the event must still go out, with an empty array.
  fx.run(emit_blackhole_update(fx.state_ptr()));
  ASSERT_EQ(fx.emitter().count("blackhole_update"), 1u);
  EXPECT_EQ(fx.emitter().named("blackhole_update")[0].payload, (nlohmann::json{{"entries", nlohmann::json::array()}}));

  testing::FakeTransport transport(fx.state());
  // Started without waiting for its end, because it stays suspended until the fake transport
  // answers.
  auto pending = fx.start(emit_blackhole_update(fx.state_ptr()));
  fx.run_ready();
  base::Hash16 a{};
  a[0] = 0xaa;
  base::Hash16 b{};
  b[0] = 0xbb;
  // `b` is served before `a` although its bytes are larger, so any sorting on the way would be
  // noticed.
  transport.serve([&](const rns::transport::RpcRequest&) {
    return rns::transport::response::BlackholeList{
        {{b, std::nullopt, 1.0, std::nullopt, BlackholeReason::Manual, std::nullopt, true},
         {a, std::nullopt, 2.0, std::nullopt, BlackholeReason::Manual, std::nullopt, false}}};
  });
  ASSERT_TRUE(fx.run_until([&] { return pending.ready(); }));
  // Index 1, since the empty update from the first half is still at index 0.
  const auto entries = fx.emitter().named("blackhole_update")[1].payload["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["hash"], base::to_hex(b)) << "the transport's order";
  EXPECT_EQ(entries[1]["hash"], base::to_hex(a));
}

}  // namespace
}  // namespace corvanta::commands
