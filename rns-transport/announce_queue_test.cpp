#include "rns-transport/announce_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>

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
// caps) against a scan of the same entries: every send and every front are the same.
TEST(AnnounceQueueTest, TakesAndDropsWhatAScanOfTheSameEntriesWould) {
  std::mt19937 random(149);
  AnnounceQueue queue;
  std::deque<QueuedAnnounce> scanned;
  double t = 1'000'000.0;
  uint32_t n = 0;
  for (int step = 0; step < 20'000; ++step) {
    const unsigned op = random() % 100;
    if (op < 55) {
      const uint8_t hops = static_cast<uint8_t>(random() % 6 == 0 ? 100 + random() % 3 : random() % 4);
      queue.push_back(entry(n, hops, t));
      scanned.push_back(entry(n, hops, t));
      ++n;
      if (random() % 3 == 0) t += 0.25;  // some share a time
    } else if (op < 93) {
      auto taken = queue.take_next();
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
      queue.drop_aged(t, max_age);
      std::erase_if(scanned, [&](const QueuedAnnounce& a) { return t - a.queued_at >= max_age; });
    } else {
      const size_t max_size = random() % 64;
      queue.cap(max_size);
      while (scanned.size() > max_size) scanned.pop_front();
    }
    ASSERT_EQ(queue.size(), scanned.size()) << "step " << step;
    if (!scanned.empty()) {
      EXPECT_EQ(queue.front().packet.to_vec(), scanned.front().packet.to_vec());
      EXPECT_EQ(queue.back().packet.to_vec(), scanned.back().packet.to_vec());
    }
  }
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.take_next());
  queue.push_back(entry(1, 9, t));
  EXPECT_EQ(queue.take_next()->hops, 9);
}

}  // namespace
}  // namespace rns::transport
