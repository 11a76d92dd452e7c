#pragma once
// Spawned tasks: a coroutine started on a strand of its own, abortable and joinable.
//
//   base::TaskHandle reader = base::spawn(rt.executor(), read_loop(socket, inbox), "tcp reader");
//   reader.abort();                          // ends at its next suspension point
//   TaskEnd end = co_await reader.join();    // TaskEnd::Aborted
//
// A task's code, its abort and the branches of a select inside it all run on its strand, so
// they never overlap. Abort cancels the operation the task waits in (or the next one it starts);
// the task unwinds with an operation_aborted exception, which is not logged. Any other exception
// escaping a task is logged (target "base::task") and ends that task only.
// Dropping a TaskHandle leaves the task running.
//
// How each kind of task stops (one way per kind):
// - An actor with an inbox (the transport actor, a link manager) stops on a stop command
//   queued in its inbox, or when its last sender is dropped: the commands queued before it
//   are handled and its end-of-life work (a final save) runs once.
// - A long-lived service task without an inbox (a watcher, a periodic job, an auto-connect
//   loop) takes the runtime's ShutdownSignal and ends when it fires, at its next wait.
// - A task that its owner removes and that has nothing to finish (an interface driver, a
//   connection's reader, writer or pump, an accept loop) is aborted through its TaskHandle;
//   whoever aborts it does the clean-up (deregistration), so the task logs nothing.

#include "base/clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace base {

enum class TaskEnd {
  Completed,  // the coroutine returned
  Aborted,    // abort() ended it
  Failed,     // an exception escaped it (logged)
};

namespace detail {

struct TaskState;
std::shared_ptr<TaskState> make_task_state(asio::any_io_executor strand, std::string name);
asio::cancellation_slot task_cancellation_slot(TaskState& state);
// Runs on the task's strand when the coroutine has ended.
void finish_task(TaskState& state, std::exception_ptr error);

}  // namespace detail

class TaskHandle {
 public:
  // A handle to no task: finished, and abort() does nothing.
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Asks the task to end at its next suspension point; no effect once it has finished.
  void abort() const;
  bool is_finished() const;
  // Waits until the task has ended and tells how.
  asio::awaitable<TaskEnd> join() const;
  // From a plain thread: waits up to `timeout` of real time; how it ended, or nothing yet.
  std::optional<TaskEnd> wait_for(MonoDuration timeout) const;

 private:
  static asio::awaitable<TaskEnd> join_impl(std::shared_ptr<detail::TaskState> state);
  std::shared_ptr<detail::TaskState> state_;
};

// A new strand of `ex`. A strand straight over an io_context's executor fits inside an
// asio::any_io_executor, where a strand over a type-erased one does not: each adaptation asio
// makes of it on every wake (a work guard, a post, a property query) would otherwise take an
// allocation.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

// The strand a task started on `ex` runs on: `ex` itself when it is a strand straight over an
// io_context (a strand over that would not fit inside the type-erased executor, and it would
// serialise the task with the same handlers), else a new strand of `ex`.
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

// Starts `task` (an asio::awaitable<void>, or a callable returning one, whose captures then live
// as long as the task) on a strand of `ex`: a task started on a strand runs serialised with
// everything else on it. `name` appears in the log if it fails.
template <typename Task>
TaskHandle spawn(const asio::any_io_executor& ex, Task&& task, std::string name = "task") {
  asio::any_io_executor strand = task_strand(ex);
  auto state = detail::make_task_state(strand, std::move(name));
  asio::co_spawn(strand, std::forward<Task>(task),
                 asio::bind_cancellation_slot(
                     detail::task_cancellation_slot(*state),
                     [state](std::exception_ptr error) { detail::finish_task(*state, error); }));
  return TaskHandle(std::move(state));
}

}  // namespace base
