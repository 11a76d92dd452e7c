/*
 * Checks the helpers around the actor's state without running the actor. The plain tests build a
 * state with new_transport_state over a manual clock, while the StateHelperTest cases take state,
 * clock and captured logs from the ActorTest fixture. Time moves only when a test moves it, so
 * expiry limits can be checked exactly. The path table and the packet hash list are also tested
 * alone, as plain containers.
 */
#include "rns-transport/actor/state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound.hpp"

namespace rns::transport {
namespace state_test {

using testing::ActorTest;
using testing::hash16;
using testing::hash32;

TEST(TransportState, NewStateTakes4096CommandsBeforeASenderMustWait) {
  auto [state, inbox] = new_transport_state(std::make_shared<base::ManualClock>());
  // `state` owns the receiving end and nothing drains it here, so the send after these is refused
  // as full rather than closed.
  for (size_t i = 0; i < kInboxCapacity; ++i) ASSERT_TRUE(inbox.try_send(cmd::Tick{}));
  auto refused = inbox.try_send(cmd::Tick{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_full());
  EXPECT_EQ(state.packet_hashlist.max_entries(), 2'000'000u);
  EXPECT_TRUE(state.active->load());
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_EQ(state.local_hops_delta, 0);
}

TEST(TransportState, ClockBeforeEpochReadsZeroAndNothingHasPassed) {
  auto clock = std::make_shared<base::ManualClock>(-50.0);
  auto state = new_transport_state(clock).first;
  EXPECT_EQ(now_timestamp(state), 0.0);
  // The reading is clamped from -50 to 0.0, and the comparison is strict: 0.0 does not lie before
  // 0.0.
  EXPECT_FALSE(time_passed(state, 0.0).first);
  EXPECT_FALSE(time_passed(state, 10.0).first);
  clock->set_timestamp(100.0);
  EXPECT_EQ(time_passed(state, 99.5), std::make_pair(true, 100.0));
}

TEST(PacketHashlist, AHashStaysKnownForOneFullGenerationThenIsForgotten) {
  PacketHashlist list(4);  // current retires at 2 entries
  ASSERT_TRUE(hashlist_insert_if_new(list, hash32(0)));
  EXPECT_FALSE(hashlist_insert_if_new(list, hash32(0)));
  // The refused duplicate took up no room. Hashes 0 and 1 fill the first generation, 2 and 3 the
  // second; inserting 4 starts a third, which drops 0 and 1 but keeps 2 and 3.
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(hashlist_insert_if_new(list, hash32(i)));
  EXPECT_TRUE(list.contains(hash32(0)));  // moved to previous, still known
  ASSERT_TRUE(hashlist_insert_if_new(list, hash32(4)));
  EXPECT_FALSE(list.contains(hash32(0)));
  EXPECT_TRUE(list.contains(hash32(3)));
}

TEST(TransportState, DestinationEventToAFullChannelIsCountedAndTheNextStillGoesOut) {
  auto state = new_transport_state(std::make_shared<base::ManualClock>()).first;
  auto [full_tx, full_rx] = base::channel<DestinationEvent>(1);
  auto [free_tx, free_rx] = base::channel<DestinationEvent>(1);
  // An empty result means the event was queued. This one takes the only slot, and since `full_rx`
  // stays alive but unread, the next send finds the channel full.
  ASSERT_FALSE(send_destination_event(state, full_tx, AnnounceRequested{}));
  auto err = send_destination_event(state, full_tx, AnnounceRequested{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is_full());
  EXPECT_EQ(state.dropped_events, 1u);
  EXPECT_FALSE(send_destination_event(state, free_tx, AnnounceRequested{}));
  EXPECT_EQ(state.dropped_events, 1u);
}

// ---- Path helpers ----

using StateHelperTest = ActorTest;

TEST_F(StateHelperTest, LivePathLastsUntilTheSecondOfItsExpiry) {
  add_path(hash16(1), 1).expires = testing::kStart + 10;
  // Lands exactly on `expires`, which still counts as live; one millisecond more ends it.
  clock->advance_seconds(10);
  EXPECT_NE(lookup_live_path(state, hash16(1)), nullptr);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(lookup_live_path(state, hash16(1)), nullptr);
  EXPECT_TRUE(state.path_table.contains(hash16(1)));  // expiry is the maintenance pass's job
}

TEST_F(StateHelperTest, FiringWaitersCompletesAllOfThemAndSkipsGoneReceivers) {
  auto [a_tx, a_rx] = base::oneshot<bool>();
  auto [b_tx, b_rx] = base::oneshot<bool>();
  { auto gone = std::move(b_rx); }
  auto [c_tx, c_rx] = base::oneshot<bool>();
  auto& list = state.path_waiters[hash16(1)];
  list.push_back(PathWaiter{std::move(a_tx), 0});
  // This waiter's receiver is already destroyed. It sits between two live ones to show that a
  // failed completion does not stop the loop before the last.
  list.push_back(PathWaiter{std::move(b_tx), 0});
  list.push_back(PathWaiter{std::move(c_tx), 0});
  fire_path_waiters(state, hash16(2));
  EXPECT_EQ(logs.count("fired path waiters"), 0u);
  // Firing erases the destination's map entry, so the reference `list` dangles from here on.
  fire_path_waiters(state, hash16(1));
  EXPECT_EQ(a_rx.try_recv(), true);
  EXPECT_EQ(c_rx.try_recv(), true);
  EXPECT_TRUE(state.path_waiters.empty());
  EXPECT_EQ(logs.count("fired path waiters"), 1u);
}

// The packet-hash index follows every way an entry comes, changes and goes.
TEST(PathTable, PacketHashFindsTheEntryItMadeThroughEveryChange) {
  PathTable table;
  auto entry = [](std::optional<Hash32> packet_hash) {
    PathEntry path;
    path.packet_hash = packet_hash;
    return path;
  };
  auto found = [&](uint8_t hash) -> std::optional<Hash16> {
    const auto* path = table.find_by_packet_hash(hash32(hash));
    if (!path) return std::nullopt;
    return path->first;
  };

  table.insert_or_assign(hash16(1), entry(hash32(0xA1)));
  table.insert_or_assign(hash16(2), entry(hash32(0xA2)));
  table.insert_or_assign(hash16(3), entry(std::nullopt));
  EXPECT_EQ(found(0xA1), hash16(1));
  EXPECT_EQ(found(0xA2), hash16(2));

  table.insert_or_assign(hash16(1), entry(hash32(0xB1)));  // a newer announce replaces the path
  EXPECT_EQ(found(0xA1), std::nullopt);
  EXPECT_EQ(found(0xB1), hash16(1));

  // Destinations 2 and 3 now both carry 0xA2, but the index holds one destination per hash and the
  // latest insert wins.
  table.insert_or_assign(hash16(3), entry(hash32(0xA2)));  // another destination takes the hash
  EXPECT_EQ(found(0xA2), hash16(3));
  // Unindexing has to check that the hash still points to the destination being changed; removing
  // it by hash alone would lose destination 3's entry.
  table.insert_or_assign(hash16(2), entry(std::nullopt));  // the old holder's change leaves it
  EXPECT_EQ(found(0xA2), hash16(3));

  EXPECT_EQ(table.erase(hash16(3)), 1u);
  EXPECT_EQ(table.erase(hash16(3)), 0u);
  EXPECT_EQ(found(0xA2), std::nullopt);

  table.insert_or_assign(hash16(4), entry(hash32(0xA4)));
  EXPECT_EQ(table.erase_if([](const auto& kv) { return kv.first == hash16(4); }), 1u);
  EXPECT_EQ(found(0xA4), std::nullopt);
  EXPECT_EQ(found(0xB1), hash16(1));

  // Both maps must be emptied, or the index would go on naming destinations that have no path.
  table.clear();
  EXPECT_EQ(found(0xB1), std::nullopt);
  EXPECT_TRUE(table.empty());
}

TEST(BlackholeReasonTest, EachReasonHasItsOwnLabel) {
  struct Case {
    BlackholeReason reason;
    std::string label;
  };
  const Case cases[] = {
      {BlackholeReason::Manual, "manual"},
      {BlackholeReason::Malformed, "malformed"},
      {BlackholeReason::RateLimit, "rate_limit"},
      {BlackholeReason::ProtocolViolation, "protocol_violation"},
  };
  // A reason added to the enum goes unchecked until it gets a row above.
  for (const auto& c : cases) EXPECT_EQ(blackhole_reason_label(c.reason), c.label);
}

}  // namespace state_test
}  // namespace rns::transport
