/*
 * Checks the runtime's life cycle with real threads: parallel workers, shutdown, giving up on a
 * task, and the blocking pool. Tasks report back through atomics, a oneshot or their TaskHandle,
 * and the waits for them have generous limits, so a broken runtime fails a test instead of hanging
 * it.
 */
#include "base/runtime.hpp"

#include "base/sync/channel.hpp"
#include "base/sync/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace base {
namespace runtime_test {

using namespace std::chrono_literals;

TEST(Runtime, RunsEveryWorkerAtOnce) {
  Runtime rt;
  const int workers = static_cast<int>(rt.worker_threads());
  ASSERT_EQ(rt.worker_threads(), Runtime::default_worker_threads());
  rt.start();
  // One task per worker, each blocking its worker until all are in: needs every thread.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < workers; ++i) {
    tasks.push_back(rt.spawn(
        [&]() -> asio::awaitable<void> {
          std::unique_lock lock(mu);
          ++arrived;
          cv.notify_all();
          if (!cv.wait_for(lock, 20s, [&] { return arrived == workers; }))
            throw std::runtime_error("alone");
          co_return;
        },
        "blocker"));
  }
  for (auto& t : tasks) EXPECT_EQ(t.wait_for(30s), TaskEnd::Completed);
}

TEST(Runtime, StopTriggersShutdownAndJoinWaitsForTheTasksToEnd) {
  Runtime rt(4);
  rt.start();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    // Values reach the coroutine as parameters, which are kept in its frame; captures would die
    // with the temporary lambda. Nothing ensures that the tasks wait before stop() is called, so a
    // wait begun after the trigger must end too.
    rt.spawn(
        [](ShutdownSignal shutdown, std::atomic<int>* ended) -> asio::awaitable<void> {
          co_await shutdown.wait();
          ++*ended;
        }(rt.shutdown_signal(), &ended),
        "long-lived");
  }
  rt.stop();
  EXPECT_TRUE(rt.shutdown_signal().is_triggered());
  EXPECT_TRUE(rt.join_for(20s));
  EXPECT_EQ(ended.load(), 3);
}

TEST(Runtime, JoinGivesUpOnATaskThatIgnoresShutdownAndDropsIt) {
  std::atomic<bool> dropped{false};
  struct SetOnDestroy {
    std::atomic<bool>* flag;
    ~SetOnDestroy() { flag->store(true); }
  };
  // tx outlives the runtime, which keeps the channel open: recv() can then end neither with a
  // value nor with a close.
  auto [tx, rx] = channel<int>(1);
  {
    Runtime rt(4);
    rt.start();
    auto [started_tx, started_rx] = oneshot<bool>();
    rt.spawn(
        [](Receiver<int> rx, OneshotSender<bool> started,
           std::atomic<bool>* dropped) -> asio::awaitable<void> {
          SetOnDestroy guard{dropped};
          started.send(true);
          co_await rx.recv();  // never gets anything
        }(std::move(rx), std::move(started_tx), &dropped),
        "stubborn");
    // Ensures that the guard exists in the task's frame before shutdown begins.
    ASSERT_EQ(started_rx.blocking_recv_for(20s), true);
    rt.stop();
    // With no time to wait, join_for finds workers still running, stops the context and joins
    // them. The frame itself goes by the end of this scope, with the runtime.
    EXPECT_FALSE(rt.join_for(0ms));
  }
  EXPECT_TRUE(dropped.load()) << "the runtime destroyed the pending task";
  // The receiver lived in the task's frame, so a closed channel shows that the frame's parameters
  // were destroyed as well.
  EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, BlockingWorkRunsOnTheRuntimesPool) {
  Runtime rt(4, 2);
  rt.start();
  std::atomic<int> result{0};
  TaskHandle task = rt.spawn(
      [](Runtime& rt, std::atomic<int>* result) -> asio::awaitable<void> {
        auto r = co_await run_blocking(rt.blocking_pool(), [] { return 6 * 7; });
        // A failed call would store -1, which can't be mistaken for 42 or for the initial 0.
        result->store(r.value_or(-1));
      }(rt, &result),
      "blocking");
  ASSERT_EQ(task.wait_for(20s), TaskEnd::Completed);
  EXPECT_EQ(result.load(), 42);
}

}  // namespace runtime_test
}  // namespace base
