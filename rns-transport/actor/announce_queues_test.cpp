#include "rns-transport/actor/announce_queues.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/source_key.hpp"

namespace rns::transport {
namespace announce_queues_test {

using std::chrono::milliseconds;
using testing::announce_packet;
using testing::kStart;

constexpr uint64_t kFastBitrate = 1'000'000'000;
constexpr uint64_t kListener = 9;

Hash16 numbered(uint32_t n) {
  Hash16 h{};
  h[0] = 0xAA;
  h[1] = static_cast<uint8_t>(n);
  h[2] = static_cast<uint8_t>(n >> 8);
  h[3] = static_cast<uint8_t>(n >> 16);
  return h;
}

class AnnounceQueuesTest : public testing::ActorTest {
 protected:
  // A connection the listener accepted from `host`.
  InterfaceHandle& accepted(uint64_t id, const std::string& host) {
    InterfaceHandle& iface = add(id);
    iface.listener_id = kListener;
    iface.remote_host = host;
    iface.bitrate = kFastBitrate;
    return iface;
  }

  // A fresh destination heard on `from` and replayed from there; returns the packet.
  base::ByteVec announce_from(uint64_t from, uint8_t hops = 2) {
    const Hash16 dest = numbered(next_++);
    add_path(dest, from, hops);
    const base::ByteVec packet = announce_packet(dest, hops, 167, static_cast<uint8_t>(next_));
    replay_announce(state, packet, from);
    return packet;
  }

  size_t held_by(uint64_t from) const {
    const std::string key = source_key(state, from);
    for (const auto& [id, source] : state.queued_announce_sources.all()) {
      if (source.first == key) return source.second;
    }
    return 0;
  }

  uint32_t next_ = 1;
};

// Past the node's bound the sources holding the most lose their oldest, all down to one level:
// a lone honest source keeps every entry, the loudest are cut, and the newest announce stays.
TEST_F(AnnounceQueuesTest, NodeBoundTrimsTheLoudestSourcesOldestFirst) {
  struct Replays {
    uint64_t from;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Replays> replays;  // in this order
    std::vector<uint64_t> kept_whole;  // sources that keep all they queued
    std::vector<uint64_t> cut;         // sources cut to the level
  };
  // Interfaces 1-4: one host's sessions; 5 and 6: another loud host; 7 and 8: honest hosts.
  const std::vector<Case> cases = {
      {"one host's sessions against lone honest announces",
       {{7, 1}, {1, 20}, {2, 20}, {3, 20}, {4, 20}, {8, 1}},
       {7, 8},
       {1}},
      {"two loud hosts share the level",
       {{7, 1}, {1, 30}, {5, 30}, {8, 1}, {2, 30}, {6, 30}},
       {7, 8},
       {1, 5}},
      {"an honest source that queued before the flood keeps it",
       {{8, 3}, {1, 40}, {3, 40}},
       {8},
       {1}},
  };
  for (const Case& c : cases) {
    state = new_transport_state(clock).first;
    state.queued_announce_budget = 100;
    for (uint64_t id : {1, 2, 3, 4}) accepted(id, "10.0.0.66");
    for (uint64_t id : {5, 6}) accepted(id, "10.0.0.77");
    accepted(7, "10.0.1.7");
    accepted(8, "10.0.1.8");
    for (auto& [id, iface] : state.interfaces) iface.announce_allowed_at = kStart + 1000;  // nothing leaves
    std::map<uint64_t, int> replayed;
    for (const Replays& r : c.replays) {
      for (int i = 0; i < r.count; ++i) announce_from(r.from);
      replayed[r.from] += r.count;
    }
    const size_t total = state.queued_announce_sources.total();
    EXPECT_LE(total, 100u) << c.name;
    for (uint64_t id : c.kept_whole) {
      EXPECT_EQ(held_by(id), static_cast<size_t>(replayed[id]) * 7) << c.name << ": source " << id;
    }
    size_t level = 0;
    for (uint64_t id : c.cut) level = std::max(level, held_by(id));
    for (uint64_t id : c.cut) {
      EXPECT_LT(held_by(id), static_cast<size_t>(replayed[id]) * 7) << c.name << ": source " << id;
      EXPECT_GE(held_by(id) + 8, level) << c.name << ": the loud sources are cut to one level";
    }
    // The newest replay of the case is queued on all seven interfaces it may go to.
    const uint64_t last_from = c.replays.back().from;
    const Hash16 last = numbered(next_ - 1);
    size_t copies = 0;
    for (auto& [id, iface] : state.interfaces) {
      if (id == last_from) continue;
      AnnounceQueue& queue = iface.announce_queue;
      if (!queue.empty() && queue.back().destination_hash == last) ++copies;
    }
    EXPECT_EQ(copies, 7u) << c.name << ": the newcomer is never dropped";
  }
}

// A crowd of clients, each announcing once past the node's bound: every queue holds one entry
// of many sources, and the trims still cut them all to one level within the bound.
TEST_F(AnnounceQueuesTest, CrowdPastTheNodeBoundSharesOneLevel) {
  constexpr uint64_t kClients = 60;
  state.queued_announce_budget = 500;
  for (uint64_t id = 1; id <= kClients; ++id) accepted(id, "10.2.0." + std::to_string(id));
  for (auto& [id, iface] : state.interfaces) iface.announce_allowed_at = kStart + 1000;  // nothing leaves
  for (uint64_t id = 1; id <= kClients; ++id) {
    announce_from(id);
    EXPECT_LE(state.queued_announce_sources.total(), 500u) << "after client " << id;
  }
  // The clients before the last trim share its level; none is silenced.
  const size_t level = held_by(1);
  EXPECT_GT(level, 0u);
  for (uint64_t id = 2; id <= kClients / 2; ++id) EXPECT_EQ(held_by(id), level) << "client " << id;
  for (uint64_t id = kClients / 2; id <= kClients; ++id) EXPECT_GE(held_by(id), level) << "client " << id;
}

// Fifty sessions of one host replay two fresh announces a second each, with the hop count
// the honest clients' announces have; every honest announce still reaches every other client
// within two seconds (each queue serves its sources in turn, one a pass), and the queues stay
// within the node's bound.
TEST_F(AnnounceQueuesTest, AFloodAtTheSameHopCountDelaysNoHonestAnnounce) {
  constexpr uint64_t kSessions = 50;
  constexpr uint64_t kHonest = 4;
  for (uint64_t id = 1; id <= kSessions; ++id) accepted(id, "10.0.0.66");
  for (uint64_t id = 101; id < 101 + kHonest; ++id) accepted(id, "10.0.1." + std::to_string(id));
  state.queued_announce_budget = 4096;
  auto pass = [&](std::map<uint64_t, std::vector<base::ByteVec>>* frames) {
    clock->advance(milliseconds(250));
    run_maintenance_pass(state);
    for (auto& [id, iface] : state.interfaces) {
      for (auto& frame : sent(id)) {
        if (frames) (*frames)[id].push_back(std::move(frame));
      }
    }
  };
  auto flood_for = [&](milliseconds duration, std::map<uint64_t, std::vector<base::ByteVec>>* frames) {
    for (milliseconds elapsed{0}; elapsed < duration; elapsed += milliseconds(250)) {
      // 100 a second over the sessions: 25 a pass.
      for (int i = 0; i < 25; ++i) announce_from(1 + (next_ % kSessions));
      pass(frames);
    }
  };
  flood_for(milliseconds(20'000), nullptr);
  EXPECT_LE(state.queued_announce_sources.total(), 4096u);

  std::vector<base::ByteVec> honest;
  for (uint64_t id = 101; id < 101 + kHonest; ++id) honest.push_back(announce_from(id));
  std::map<uint64_t, std::vector<base::ByteVec>> frames;
  flood_for(milliseconds(2'000), &frames);
  for (uint64_t to = 101; to < 101 + kHonest; ++to) {
    for (size_t h = 0; h < kHonest; ++h) {
      if (101 + h == to) continue;
      const auto& got = frames[to];
      EXPECT_NE(std::find(got.begin(), got.end(), honest[h]), got.end())
          << "client " << 101 + h << "'s announce on client " << to;
    }
  }
  EXPECT_LE(state.queued_announce_sources.total(), 4096u);
}

// A queue that goes with its interface takes its entries out of the node's count.
TEST_F(AnnounceQueuesTest, ADroppedQueueLeavesTheNodeCount) {
  accepted(1, "10.0.0.66").announce_allowed_at = kStart + 1000;
  accepted(2, "10.0.1.2").announce_allowed_at = kStart + 1000;
  for (int i = 0; i < 5; ++i) announce_from(1);
  EXPECT_EQ(state.queued_announce_sources.total(), 5u);
  drop_announce_queue(state, state.interfaces.at(2));
  EXPECT_EQ(state.queued_announce_sources.total(), 0u);
  EXPECT_TRUE(state.queued_announce_sources.all().empty());
}

// The second rebroadcast of an announce finds its first copy still waiting where the queue is
// slow and joins only the queues that already sent it; a newer announce of the destination
// waits beside the older one.
TEST_F(AnnounceQueuesTest, ARepeatWaitsOnlyWhereTheFirstCopyHasLeft) {
  accepted(1, "10.0.0.66");
  accepted(2, "10.0.1.2").announce_allowed_at = kStart + 1000;  // slow: nothing leaves
  accepted(3, "10.0.2.3");
  const Hash16 dest = numbered(77);
  add_path(dest, 1, 2);
  const base::ByteVec first = announce_packet(dest, 2, 167, 1);
  replay_announce(state, first, 1);
  ASSERT_TRUE(state.interfaces.at(3).announce_queue.take_next(state.queued_announce_sources));  // sent on 3

  replay_announce(state, first, 1);
  EXPECT_EQ(state.interfaces.at(2).announce_queue.size(), 1u);
  EXPECT_EQ(state.interfaces.at(3).announce_queue.size(), 1u);
  EXPECT_EQ(state.queued_announce_sources.total(), 2u);

  replay_announce(state, announce_packet(dest, 2, 167, 2), 1);
  EXPECT_EQ(state.interfaces.at(2).announce_queue.size(), 2u);
}

}  // namespace announce_queues_test
}  // namespace rns::transport
