/*
 * Tests the limit arithmetic with tables and the slot counting with a scripted run of takes and
 * returns. The script keeps taken slots in a vector, where erasing an entry is what gives its slot
 * back. A last test moves one slot through several owners to show that the counts fall once.
 */
#include "rns-interface/listener_slots.hpp"

#include "rns-interface/config_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rns::iface {
namespace {

TEST(ListenerSlotsTest, SlotsStayWithinTheOpenFileLimit) {
  struct Case {
    size_t max_peers;
    std::optional<uint64_t> soft_limit;
    size_t served;
  };
  // With a limit of 1, half rounds down to 0 and is raised to 1, and a configured 0 is raised to 1
  // as well.
  const Case cases[] = {
      {kMaxListenerPeers, 1'048'576, kMaxListenerPeers},
      {kMaxListenerPeers, std::nullopt, kMaxListenerPeers},
      {kMaxListenerPeers, 4096, 4096 - kFileHeadroom},
      {kMaxListenerPeers, 1024, 1024 - kFileHeadroom},
      {kMaxListenerPeers, 2 * kFileHeadroom, kFileHeadroom},  // little left: half of it
      {kMaxListenerPeers, 100, 50},
      {kMaxListenerPeers, 1, 1},
      {10, 1024, 10},
      {0, 1024, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peers_within_file_limit(c.max_peers, c.soft_limit), c.served)
        << c.max_peers << " within " << c.soft_limit.value_or(0);
  }
}

TEST(ListenerSlotsTest, OneHostHoldsASixteenthOfTheSlotsAndAtLeast32) {
  struct Case {
    size_t max_peers;
    size_t share;
  };
  // 512 is where a sixteenth reaches the floor of 32; below 32 slots one host may hold them all.
  const Case cases[] = {{kMaxListenerPeers, 256}, {65'536, 4096}, {1024, 64}, {512, 32}, {100, 32}, {20, 20}, {1, 1}};
  for (const Case& c : cases) EXPECT_EQ(host_share(c.max_peers), c.share) << c.max_peers;
}

// Takes from a listener of 6 slots, 3 a host; each step takes a slot for a host (or gives one
// back) and says what must come of it.
TEST(ListenerSlotsTest, AHostOverItsShareOrAFullListenerIsRefused) {
  struct Step {
    const char* host;
    bool give_back = false;  // give back the oldest slot of `host` held by these steps
    std::optional<SlotRefusal> refused = std::nullopt;
  };
  // The total is 3 at the first refusal, so only the host's share can cause it. Later the total is
  // 6 at each refusal, and the last step meets both limits: Full wins because it is checked first.
  const Step steps[] = {
      {"192.0.2.1"},
      {"192.0.2.1"},
      {"192.0.2.1"},
      {"192.0.2.1", false, SlotRefusal::HostFull},
      {"2001:db8:1:2::/64"},
      {""},  // a host unknown counts in the whole only
      {""},
      {"2001:db8:1:2::/64", false, SlotRefusal::Full},  // full before its share
      {"192.0.2.1", true},
      {"192.0.2.9"},  // the freed slot goes to anyone
      {"192.0.2.1", false, SlotRefusal::Full},
      {"", true},
      {"192.0.2.1"},
      {"192.0.2.1", false, SlotRefusal::Full},
  };
  auto slots = ListenerSlots::create(6, 3);
  std::vector<std::pair<std::string, ListenerSlot>> held;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    if (step.give_back) {
      // Slots are appended at the back, so the first match is the oldest.
      auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == step.host; });
      ASSERT_NE(it, held.end());
      // Erasing moves the later entries down by move assignment, so this also runs
      // ListenerSlot::operator= on slots in use.
      held.erase(it);
      continue;
    }
    auto taken = slots->take(step.host);
    if (step.refused) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), *step.refused);
      continue;
    }
    ASSERT_TRUE(taken);
    held.emplace_back(step.host, std::move(*taken));
  }
  EXPECT_EQ(slots->held(), 6u);
  EXPECT_EQ(slots->held_by("192.0.2.1"), 3u);
  held.clear();
  EXPECT_EQ(slots->held(), 0u);
  EXPECT_EQ(slots->held_by("192.0.2.1"), 0u);
}

TEST(ListenerSlotsTest, AMovedSlotIsGivenBackOnce) {
  auto slots = ListenerSlots::create(2, 2);
  {
    auto first = slots->take("h");
    ASSERT_TRUE(first);
    ListenerSlot moved = std::move(*first);
    ListenerSlot assigned;
    assigned = std::move(moved);
    EXPECT_EQ(slots->held(), 1u);
    assigned.release();
    EXPECT_EQ(slots->held(), 0u);
  }
  // By now `first`, `moved` and `assigned` have all been destroyed. A second return would wrap the
  // unsigned total instead of leaving it at 0.
  EXPECT_EQ(slots->held(), 0u);
  EXPECT_EQ(slots->held_by("h"), 0u);
}

}  // namespace
}  // namespace rns::iface
