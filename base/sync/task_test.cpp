/*
 * Covers how a task ends (returned, aborted or failed) and which strand it runs on. The tests
 * spawn onto a real Runtime, so the code under test runs on worker threads while the test body
 * watches through atomics and wait_for(). Its generous timeouts only bound a hang. Closed channels
 * and destructor flags serve as evidence that a task's frame was really unwound.
 */
#include "base/sync/task.hpp"

#include "base/allocation_count_testing.hpp"
#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

namespace base {
namespace task_test {

using namespace std::chrono_literals;

// Records the destruction of the coroutine frame that holds it. The flag is atomic because the
// frame dies on a worker while the test thread reads it.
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
        // The test keeps the sender, so the channel stays open and the abort is the only way out
        // of this loop.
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
  // The joiner may or may not be waiting yet. join() must report Aborted either way, since it
  // checks the stored result before it waits.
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
        // The frame holds the only copy of this signal, so nothing can trigger it and only the
        // abort ends the wait.
        co_await never.wait();
        reached->store(true);
      }(&reached, ShutdownSignal()),
      "never");
  // The cancellation may run before the coroutine has reached its wait, and must then still take
  // effect there.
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
        // Not reached, but the keyword makes the lambda a coroutine. Without it the exception
        // would leave the call itself instead of being delivered through the task.
        co_return;
      },
      "doomed");
  TaskHandle healthy =
      rt.spawn([](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)),
               "healthy");

  ASSERT_EQ(failing.wait_for(20s), TaskEnd::Failed);
  // The healthy task still waits on its empty channel, so being unfinished here shows that the
  // failure did not take it down.
  EXPECT_FALSE(healthy.is_finished());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(healthy.wait_for(20s), TaskEnd::Completed);

  auto records = capture.records();
  ASSERT_EQ(capture.count("task failed"), 1u);
  for (const auto& r : records) {
    // The capture may hold records from elsewhere, so only the failure record is compared.
    if (r.message != "task failed") continue;
    EXPECT_EQ(r.level, log::Level::error);
    EXPECT_EQ(r.target, "base::task");
    EXPECT_EQ(r.text, "task failed task=doomed error=\"disk on fire\"");
  }
}

// A task runs on a strand straight over the runtime's io_context, which fits inside the
// type-erased executor: the work guard and the post that each wake of a waiting task makes
// adapt it without an allocation.
TEST(TaskHandle, ATasksStrandIsAdaptedOnEachWakeWithoutAnAllocation) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  Runtime rt(1);
  rt.start();
  std::atomic<bool> on_plain_strand{false};
  TaskHandle task = rt.spawn(
      [](std::atomic<bool>* on_plain_strand) -> asio::awaitable<void> {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        on_plain_strand->store(ex.target_type() == typeid(Strand));
      }(&on_plain_strand),
      "probe");
  ASSERT_EQ(task.wait_for(20s), TaskEnd::Completed);
  EXPECT_TRUE(on_plain_strand.load());

  if (!testing::AllocationCount::available()) GTEST_SKIP() << "no allocator hooks in this build";
  asio::io_context io;
  // Created before counting starts, because making a strand may itself allocate; only the
  // adaptations in the loop are measured.
  const asio::any_io_executor strand = new_strand(io.get_executor());
  uint64_t allocations = 0;
  {
    const testing::AllocationCount count;
    for (int i = 0; i < 100; ++i) {
      // Each pass builds and destroys two type-erased executors, so the expected zero covers 200
      // adaptations.
      const asio::any_io_executor tracked = asio::prefer(strand, asio::execution::outstanding_work.tracked);
      const asio::any_io_executor forked = asio::prefer(strand, asio::execution::relationship.fork);
    }
    allocations = count.allocations();
  }
  EXPECT_EQ(allocations, 0u);
}

// Tasks started on one strand never run at once, whatever the number of workers: a connection's
// reader and writer on the strand it made for them, and a task and the helper it starts on its
// own strand, use one socket from one thread at a time.
TEST(TaskHandle, TasksStartedOnOneStrandRunOneAtATime) {
  Runtime rt(4);
  rt.start();
  struct Group {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  const auto turns = [](Group* group, int count) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      // fetch_add returns the count before the increment: 0 means this coroutine is alone, and
      // anything else means another one is between its add and its subtract.
      if (group->inside.fetch_add(1) != 0) group->overlapped = true;
      // Giving up the time slice inside the guarded stretch makes an overlap more likely to be
      // seen if the strand failed to prevent it.
      std::this_thread::yield();
      group->inside.fetch_sub(1);
      // Posting back to the strand ends this turn, so the other tasks get in between and
      // successive turns can land on different workers.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  Group connection, parent_and_helper;
  // spawn() keeps an executor that is already a strand straight over the io_context, so the three
  // tasks below really share this one.
  const asio::any_io_executor shared = new_strand(rt.executor());
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(spawn(shared, turns(&connection, 3000), "on the shared strand"));
  tasks.push_back(rt.spawn(
      [&]() -> asio::awaitable<void> {
        // The executor seen inside the task is its own strand, so the helper is serialised with
        // its parent.
        TaskHandle helper = spawn(co_await asio::this_coro::executor, turns(&parent_and_helper, 3000), "helper");
        co_await turns(&parent_and_helper, 3000);
        // The helper is not in `tasks`, so the parent waits for it here. The wait below then
        // covers both before `parent_and_helper` goes out of scope.
        co_await helper.join();
      },
      "parent"));
  for (const TaskHandle& task : tasks) EXPECT_EQ(task.wait_for(60s), TaskEnd::Completed);
  EXPECT_FALSE(connection.overlapped.load());
  EXPECT_FALSE(parent_and_helper.overlapped.load());
}

}  // namespace task_test
}  // namespace base
