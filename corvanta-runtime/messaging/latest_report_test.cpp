/*
 * Checks that tickets reach the emit callback only in rising order, first step by step on one
 * thread and then with four threads publishing shuffled tickets.
 */
#include "corvanta-runtime/messaging/latest_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace corvanta::runtime {
namespace {

TEST(LatestReportTest, AReadThatBeganEarlierNeverLandsAfterALaterOne) {
  LatestReport report;
  std::vector<uint64_t> emitted;
  const uint64_t first = report.begin();
  const uint64_t second = report.begin();
  EXPECT_TRUE(report.publish(second, [&] { emitted.push_back(second); }));
  // Ticket 1 is refused because 2 is already published, and repeating 2 is refused as well, since
  // a ticket must be strictly newer.
  EXPECT_FALSE(report.publish(first, [&] { emitted.push_back(first); }));
  EXPECT_FALSE(report.publish(second, [&] { emitted.push_back(second); }));
  const uint64_t third = report.begin();
  EXPECT_TRUE(report.publish(third, [&] { emitted.push_back(third); }));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{second, third}));
}

TEST(LatestReportTest, PublishersOnManyThreadsEmitOnlyRisingTicketsAndTheNewestLast) {
  LatestReport report;
  constexpr int kTickets = 4000;
  std::vector<uint64_t> tickets;
  for (int i = 0; i < kTickets; ++i) tickets.push_back(report.begin());
  std::shuffle(tickets.begin(), tickets.end(), std::mt19937(7));

  std::vector<uint64_t> emitted;  // written only inside the report's lock
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes positions t, t + 4, t + 8 and so on, so each ticket is published by exactly
      // one thread.
      for (size_t i = static_cast<size_t>(t); i < tickets.size(); i += kThreads) {
        const uint64_t ticket = tickets[i];
        report.publish(ticket, [&] { emitted.push_back(ticket); });
      }
    });
  }
  // The joins come before the checks because those read the vector without the report's lock.
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(emitted.empty());
  EXPECT_TRUE(std::is_sorted(emitted.begin(), emitted.end()));
  // is_sorted accepts equal neighbours, so repeats need this separate check. Ticket 4000 exceeds
  // all others, so it is accepted whenever it comes and nothing can follow it.
  EXPECT_EQ(std::adjacent_find(emitted.begin(), emitted.end()), emitted.end());
  EXPECT_EQ(emitted.back(), static_cast<uint64_t>(kTickets));
}

}  // namespace
}  // namespace corvanta::runtime
