#include "rns-transport/announce_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace rns::transport {
namespace {

// The choice as a plain scan makes it: fewest hops, then earliest queued, then nearest the front.
std::deque<QueuedAnnounce>::iterator scanned_next(std::deque<QueuedAnnounce>& queue) {
  return std::min_element(queue.begin(), queue.end(), [](const QueuedAnnounce& a, const QueuedAnnounce& b) {
    if (a.hops != b.hops) return a.hops < b.hops;
    return a.queued_at < b.queued_at;
  });
}

QueuedAnnounce entry(uint32_t n, uint8_t hops, double queued_at) {
  QueuedAnnounce a;
  a.packet = base::Bytes(base::ByteVec{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), hops});
  a.destination_hash[0] = static_cast<uint8_t>(n);
  a.destination_hash[1] = static_cast<uint8_t>(n >> 8);
  a.hops = hops;
  a.queued_at = queued_at;
  return a;
}

// A long random life of one queue (bursts of arrivals at a few hop counts, sends, ageing and
// caps) against a scan of the same entries: every send and every front are the same, and so
// is what waits for a destination.
TEST(AnnounceQueueTest, TakesAndDropsWhatAScanOfTheSameEntriesWould) {
  std::mt19937 random(149);
  AnnounceSources node;
  AnnounceQueue queue;
  std::deque<QueuedAnnounce> scanned;
  constexpr uint32_t kDestinations = 97;
  std::map<uint8_t, base::ByteVec> newest;  // the packet last queued for each destination
  double t = 1'000'000.0;
  uint32_t n = 0;
  for (int step = 0; step < 20'000; ++step) {
    const unsigned op = random() % 100;
    if (op < 55) {
      const uint8_t hops = static_cast<uint8_t>(random() % 6 == 0 ? 100 + random() % 3 : random() % 4);
      QueuedAnnounce a = entry(n, hops, t);
      a.destination_hash = base::Hash16{static_cast<uint8_t>(n % kDestinations)};  // destinations recur
      queue.push_back(a, node);
      newest[a.destination_hash[0]] = a.packet.to_vec();
      scanned.push_back(std::move(a));
      ++n;
      if (random() % 3 == 0) t += 0.25;  // some share a time
    } else if (op < 93) {
      auto taken = queue.take_next(node);
      if (scanned.empty()) {
        EXPECT_FALSE(taken);
        continue;
      }
      auto expected = scanned_next(scanned);
      ASSERT_TRUE(taken);
      ASSERT_EQ(taken->packet.to_vec(), expected->packet.to_vec()) << "step " << step;
      EXPECT_EQ(taken->destination_hash, expected->destination_hash);
      scanned.erase(expected);
    } else if (op < 97) {
      const double max_age = 1.0 + random() % 40;
      queue.drop_aged(t, max_age, node);
      std::erase_if(scanned, [&](const QueuedAnnounce& a) { return t - a.queued_at >= max_age; });
    } else {
      const size_t max_size = random() % 64;
      queue.cap(max_size, node);
      while (scanned.size() > max_size) scanned.pop_front();
    }
    ASSERT_EQ(queue.size(), scanned.size()) << "step " << step;
    ASSERT_EQ(node.total(), scanned.size());
    // Waiting: the packet last queued for a destination, while it is still here.
    const auto d = static_cast<uint8_t>(random() % kDestinations);
    const bool here = std::any_of(scanned.begin(), scanned.end(), [&](const QueuedAnnounce& a) {
      return a.packet.to_vec() == newest[d];
    });
    ASSERT_EQ(queue.waiting(base::Hash16{d}, base::ByteSpan(newest[d])), here) << "step " << step;
    if (!scanned.empty()) {
      EXPECT_EQ(queue.front().packet.to_vec(), scanned.front().packet.to_vec());
      EXPECT_EQ(queue.back().packet.to_vec(), scanned.back().packet.to_vec());
    }
  }
  queue.clear(node);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(node.total(), 0u);
  EXPECT_FALSE(queue.take_next(node));
  queue.push_back(entry(1, 9, t), node);
  EXPECT_EQ(queue.take_next(node)->hops, 9);
}

QueuedAnnounce from(uint32_t source, uint32_t n, uint8_t hops, double queued_at) {
  QueuedAnnounce a = entry(n, hops, queued_at);
  a.source = source;
  return a;
}

// Sources take turns whatever their hop counts and however much each queued: while two
// sources both have entries, neither is sent twice more than the other. Within a source the
// fewest hops, then the oldest, go first.
TEST(AnnounceQueueTest, SourcesTakeTurnsAndEachKeepsItsOwnOrder) {
  struct Queued {
    uint32_t source;
    uint8_t hops;
  };
  struct Case {
    const char* name;
    std::vector<Queued> queued;                      // in this order, one second apart
    std::map<uint32_t, std::vector<int>> each_sent;  // source -> indices into `queued`, in order
  };
  const std::vector<Case> cases = {
      {"a flood at the honest hop count",
       {{7, 2}, {7, 2}, {7, 2}, {7, 2}, {1, 2}, {7, 2}, {2, 2}},
       {{7, {0, 1, 2, 3, 5}}, {1, {4}}, {2, {6}}}},
      {"a flood with fewer hops", {{7, 1}, {7, 1}, {7, 1}, {1, 5}, {7, 1}}, {{7, {0, 1, 2, 4}}, {1, {3}}}},
      {"fewest hops first within a source",
       {{1, 4}, {1, 2}, {2, 3}, {1, 2}, {2, 1}},
       {{1, {1, 3, 0}}, {2, {4, 2}}}},
  };
  for (const Case& c : cases) {
    for (int trial = 0; trial < 20; ++trial) {  // places are drawn: each trial another order
      AnnounceSources node;
      AnnounceQueue queue;
      for (size_t i = 0; i < c.queued.size(); ++i) {
        queue.push_back(from(c.queued[i].source, static_cast<uint32_t>(i), c.queued[i].hops, 1000.0 + i), node);
      }
      std::map<uint32_t, std::vector<int>> each_sent;
      while (auto taken = queue.take_next(node)) {
        each_sent[taken->source].push_back(taken->destination_hash[0]);
        for (const auto& [a, sent_a] : each_sent) {
          for (const auto& [b, expected_b] : c.each_sent) {
            const size_t sent_b = each_sent.contains(b) ? each_sent[b].size() : 0;
            if (sent_b < expected_b.size()) {
              EXPECT_LE(sent_a.size(), sent_b + 1) << c.name << ": " << a << " ahead of " << b;
            }
          }
        }
      }
      EXPECT_EQ(each_sent, c.each_sent) << c.name;
      EXPECT_EQ(node.total(), 0u) << c.name;
    }
  }
}

// Queues that a replay fills alike still send in orders of their own: of a wave of 300
// sources queued the same way on 200 queues, every one is sent early by some queue, where
// one common order would send the last of them 300 passes late everywhere.
TEST(AnnounceQueueTest, QueuesFilledAlikeSendInOrdersOfTheirOwn) {
  constexpr uint32_t kSources = 300;
  constexpr size_t kQueues = 200;
  AnnounceSources node;
  std::vector<AnnounceQueue> queues(kQueues);
  for (uint32_t s = 0; s < kSources; ++s) {
    for (auto& queue : queues) queue.push_back(from(s, s, 1, 1000.0), node);
  }
  std::vector<size_t> earliest(kSources, kSources);
  for (size_t pass = 0; pass < kSources; ++pass) {
    for (auto& queue : queues) {
      auto taken = queue.take_next(node);
      ASSERT_TRUE(taken);
      earliest[taken->source] = std::min(earliest[taken->source], pass);
    }
  }
  EXPECT_LT(*std::max_element(earliest.begin(), earliest.end()), 30u);
  EXPECT_EQ(node.total(), 0u);
}

// A full queue gives up the oldest entries of the source holding the most; a source with a
// single entry keeps it however old it is.
TEST(AnnounceQueueTest, CapDropsTheOldestOfTheLoudestSource) {
  AnnounceSources node;
  AnnounceQueue queue;
  queue.push_back(from(1, 0, 3, 1000.0), node);  // the oldest of all, alone in its source
  for (uint32_t i = 1; i <= 6; ++i) queue.push_back(from(7, i, 2, 1000.0 + i), node);
  queue.push_back(from(2, 7, 3, 1010.0), node);
  queue.push_back(from(2, 8, 3, 1011.0), node);
  queue.cap(5, node);
  EXPECT_EQ(queue.count_of(1), 1u);
  EXPECT_EQ(queue.count_of(2), 2u);
  EXPECT_EQ(queue.count_of(7), 2u);
  EXPECT_EQ(queue.front().source, 1u);
  EXPECT_EQ(node.total(), 5u);
  std::vector<int> flood;
  while (auto taken = queue.take_next(node)) {
    if (taken->source == 7) flood.push_back(taken->destination_hash[0]);
  }
  EXPECT_EQ(flood, (std::vector<int>{5, 6})) << "its newest stay";
  EXPECT_TRUE(node.all().empty()) << "a source is forgotten with its last entry";
}

}  // namespace
}  // namespace rns::transport
