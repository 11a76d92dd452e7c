#include "rns-transport/actor/state.hpp"

#include <gtest/gtest.h>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound.hpp"

namespace rns::transport {
namespace {

using testing::hash32;

TEST(TransportState, NewStateTakes4096CommandsBeforeASenderMustWait) {
  auto [state, inbox] = new_transport_state(std::make_shared<base::ManualClock>());
  for (size_t i = 0; i < kInboxCapacity; ++i) ASSERT_TRUE(inbox.try_send(cmd::Tick{}));
  auto refused = inbox.try_send(cmd::Tick{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_full());
  EXPECT_EQ(state.packet_hashlist.max_entries, 2'000'000u);
  EXPECT_TRUE(state.active->load());
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_EQ(state.local_hops_delta, 0);
}

TEST(TransportState, ClockBeforeEpochReadsZeroAndNothingHasPassed) {
  auto clock = std::make_shared<base::ManualClock>(-50.0);
  auto state = new_transport_state(clock).first;
  EXPECT_EQ(now_timestamp(state), 0.0);
  EXPECT_FALSE(time_passed(state, 0.0).first);
  EXPECT_FALSE(time_passed(state, 10.0).first);
  clock->set_timestamp(100.0);
  EXPECT_EQ(time_passed(state, 99.5), std::make_pair(true, 100.0));
}

TEST(TransportState, CommandNamesFollowTheVariant) {
  EXPECT_EQ(command_name(cmd::Inbound{}), "Inbound");
  EXPECT_EQ(command_name(cmd::SetBlackholeSources{}), "SetBlackholeSources");
  EXPECT_EQ(command_name(cmd::Shutdown{}), "Shutdown");
  auto [tx, rx] = base::channel<base::Bytes>(1);
  EXPECT_EQ(command_name(cmd::RegisterInterface{InterfaceHandle(1, "a", tx), 1}), "RegisterInterface");
}

TEST(PacketHashlist, AHashStaysKnownForOneFullGenerationThenIsForgotten) {
  PacketHashlist list;
  list.max_entries = 4;  // current retires at 2 entries
  ASSERT_TRUE(hashlist_insert_if_new(list, hash32(0)));
  EXPECT_FALSE(hashlist_insert_if_new(list, hash32(0)));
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
  ASSERT_FALSE(send_destination_event(state, full_tx, AnnounceRequested{}));
  auto err = send_destination_event(state, full_tx, AnnounceRequested{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is_full());
  EXPECT_EQ(state.dropped_events, 1u);
  EXPECT_FALSE(send_destination_event(state, free_tx, AnnounceRequested{}));
  EXPECT_EQ(state.dropped_events, 1u);
}

}  // namespace
}  // namespace rns::transport
