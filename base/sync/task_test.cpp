#include "base/sync/task.hpp"

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace base {
namespace task_test {

using namespace std::chrono_literals;

struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { flag->store(true); }
};

TEST(TaskHandle, AbortEndsATaskWaitingInRecvAndJoinReportsAborted) {
  Runtime rt(4);
  rt.start();
  auto [tx, rx] = channel<int>(4);
  std::atomic<bool> unwound{false};
  TaskHandle task = rt.spawn(
      [](Receiver<int> rx, std::atomic<bool>* unwound) -> asio::awaitable<void> {
        SetOnDestroy guard{unwound};
        while (co_await rx.recv()) {
        }
      }(std::move(rx), &unwound),
      "reader");
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(task.wait_for(0ms)) << "the reader waits for more";

  std::atomic<bool> joined_aborted{false};
  TaskHandle joiner = rt.spawn(
      [](TaskHandle task, std::atomic<bool>* joined_aborted) -> asio::awaitable<void> {
        joined_aborted->store((co_await task.join()) == TaskEnd::Aborted);
      }(task, &joined_aborted),
      "joiner");
  task.abort();
  ASSERT_EQ(task.wait_for(20s), TaskEnd::Aborted);
  EXPECT_TRUE(task.is_finished());
  ASSERT_EQ(joiner.wait_for(20s), TaskEnd::Completed);
  EXPECT_TRUE(joined_aborted.load());
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(tx.is_closed()) << "the aborted task dropped its receiver";
  task.abort();  // no effect once finished
}

TEST(TaskHandle, AbortRightAfterSpawnEndsTheTaskBeforeItsFirstWait) {
  Runtime rt(4);
  rt.start();
  std::atomic<bool> reached{false};
  TaskHandle task = rt.spawn(
      [](std::atomic<bool>* reached, ShutdownSignal never) -> asio::awaitable<void> {
        co_await never.wait();
        reached->store(true);
      }(&reached, ShutdownSignal()),
      "never");
  task.abort();
  ASSERT_EQ(task.wait_for(20s), TaskEnd::Aborted);
  EXPECT_FALSE(reached.load());
}

TEST(TaskHandle, EscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  log::Capture capture;
  Runtime rt(4);
  rt.start();
  auto [tx, rx] = channel<int>(1);
  TaskHandle failing = rt.spawn(
      []() -> asio::awaitable<void> {
        throw std::runtime_error("disk on fire");
        co_return;
      },
      "doomed");
  TaskHandle healthy =
      rt.spawn([](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)),
               "healthy");

  ASSERT_EQ(failing.wait_for(20s), TaskEnd::Failed);
  EXPECT_FALSE(healthy.is_finished());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(healthy.wait_for(20s), TaskEnd::Completed);

  auto records = capture.records();
  ASSERT_EQ(capture.count("task failed"), 1u);
  for (const auto& r : records) {
    if (r.message != "task failed") continue;
    EXPECT_EQ(r.level, log::Level::error);
    EXPECT_EQ(r.target, "base::task");
    EXPECT_EQ(r.text, "task failed task=doomed error=\"disk on fire\"");
  }
}

}  // namespace task_test
}  // namespace base
