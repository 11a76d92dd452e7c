/*
 * Checks the app-origin test against a table of URIs, then exercises the bridge's job queue before
 * a view exists. Two threads post jobs, and the test thread runs them by iterating GLib's default
 * main context. Closing the bridge then ends both the running and the accepting of jobs.
 */
#include "app/webview_bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_context.hpp"

namespace corvanta::app {
namespace {

TEST(WebViewBridgeTest, OnlyTheAppOriginCounts) {
  struct Case {
    std::string_view uri;
    bool app;
  } cases[] = {
      {"corvanta://app/index.html", true},
      {"corvanta://app", true},
      {"blob:corvanta://app/5b1c", true},
      {"corvanta://apple/index.html", false},
      {"corvanta://app.evil.org/", false},
      {"http://127.0.0.1:8080/", false},
      {"about:blank", false},
      {"blob:http://127.0.0.1/5b1c", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

// The emitter's jobs come from runtime threads; each thread's jobs must reach the page in the
// order it queued them, on the loop's thread, and none after close.
TEST(WebViewBridgeTest, PostedJobsRunInOrderOnTheLoopThread) {
  auto bridge = WebViewBridge::create({.app = build_app_context(), .invoke = nullptr, .notifications = nullptr});
  constexpr int kJobs = 2000;
  std::vector<std::pair<int, int>> ran;
  const auto loop_thread = std::this_thread::get_id();
  bool off_thread = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(bridge->post([&, t, i] {
          off_thread |= std::this_thread::get_id() != loop_thread;
          ran.emplace_back(t, i);
        }));
      }
    });
  }
  // Joining first means the jobs run after both posters have ended, here on this thread, so `ran`
  // and `off_thread` need no lock.
  for (auto& thread : threads) thread.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(ran.size(), 2u * kJobs);
  EXPECT_FALSE(off_thread);
  std::vector<int> next(2, 0);
  // Interleaving between threads is free: (0,0), (1,0), (0,1) passes, while (0,1) before (0,0)
  // fails.
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++);

  EXPECT_EQ(bridge->web_views(), std::vector<commands::WebViewId>{});  // no view built yet
  EXPECT_FALSE(bridge->deliver(1, "e", "{}").has_value());

  bool late = false;
  EXPECT_TRUE(bridge->post([&] { late = true; }));
  bridge->close();  // drops what is still queued
  EXPECT_FALSE(bridge->post([&] { late = true; }));
  // Iterates again so that a wake-up scheduled before close() would show itself by setting `late`.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(late);
  EXPECT_TRUE(bridge->web_views().empty());
}

}  // namespace
}  // namespace corvanta::app
