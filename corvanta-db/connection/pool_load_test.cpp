// Many threads at once through one pool: every operation gets a connection and succeeds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/settings.hpp"

namespace corvanta::db::pool_load_test {
namespace {

constexpr int kThreads = 32;
constexpr auto kRunFor = std::chrono::seconds(10);

// The pool gets as many connections as there are threads.
TEST(PoolLoadTest, ThirtyTwoThreadsWriteSettingsAndMessagesWithoutAnError) {
  TestDatabase db({.connections = 32});
  std::atomic<int64_t> operations{0};
  std::atomic<int64_t> failures{0};
  std::mutex first_error_mutex;
  std::string first_error;
  // Runs on all worker threads: the counter is atomic, but the string needs the mutex. Later
  // messages are only counted.
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard lock(first_error_mutex);
    if (first_error.empty()) first_error = what;
  };

  const auto deadline = std::chrono::steady_clock::now() + kRunFor;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // 32 threads over 8 keys puts four on each: threads 0, 8, 16 and 24 all write load.0. The
      // final settings count of 8 relies on this.
      const std::string key = "load." + std::to_string(t % 8);  // shared keys: writers collide
      // The deadline is read only between rounds, so a started round finishes all its operations
      // and the total stays a multiple of 4.
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        if (auto set = set_setting(db.pool(), key, value); !set) fail("set_setting: " + set.error());
        if (!get_setting(db.pool(), key)) fail("get_setting gave nothing");
        // The dot keeps ids unique: thread 1 in round 12 gives m1.12 and thread 11 in round 2
        // gives m11.2, which would otherwise both be m112.
        const std::string id = "m" + std::to_string(t) + "." + std::to_string(i);
        const std::string peer = "peer" + std::to_string(t % 4);
        const std::string content = "load " + value;
        NewMessage message{.id = id,
                           .source = "me",
                           .destination = peer,
                           .content = content,
                           .timestamp = static_cast<double>(i),
                           .state = "sending",
                           .direction = "outbound",
                           .identity_id = "ident",
                           .delivery_method = "direct"};
        if (auto saved = save_message(db.pool(), message); !saved) fail("save_message: " + saved.error());
        auto moved = update_outbound_state(db.pool(), id, "ident", "delivered", 12.5);
        // An update that succeeds but matches no row is a failure too, with its own text.
        if (!moved || !*moved) fail("update_outbound_state: " + (moved ? "row not moved" : moved.error()));
        // Counts attempts, failed ones included: set, get, save and update.
        operations += 4;
      }
    });
  }
  // The threads use this frame's locals by reference, and first_error is read below without the
  // lock, so all must have ended first.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0) << first_error;
  // One round per thread would give exactly 128, so at least one thread must have gone round
  // twice.
  EXPECT_GT(operations.load(), kThreads * 4);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages WHERE state != 'delivered'"), 0);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), operations.load() / 4);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM settings WHERE key LIKE 'load.%'"), 8);
}

}  // namespace
}  // namespace corvanta::db::pool_load_test
