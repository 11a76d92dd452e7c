/*
 * Holds the state behind a TaskHandle and carries a task from abort to its recorded end. abort()
 * raises a flag and posts the cancellation to the task's strand; when the coroutine ends,
 * finish_task() classifies the outcome, stores it under the mutex and wakes the joiners. join()
 * and wait_for() read that result, one by suspending a coroutine and the other by blocking a
 * thread.
 */
#include "base/sync/task.hpp"

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/sync/wait_list.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <system_error>
#include <typeinfo>

namespace base {

namespace {

using IoExecutor = asio::io_context::executor_type;

// asio's any_io_executor::target casts to whatever type it is asked for: ask the type first.
template <typename Executor>
const Executor* target_of(const asio::any_io_executor& ex) {
  return ex.target_type() == typeid(Executor) ? ex.target<Executor>() : nullptr;
}

}  // namespace

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  // Building on the concrete executor gives the strand type that task_strand() recognises; the
  // fallback below gives a strand over the type-erased one.
  if (const auto* io = target_of<IoExecutor>(ex)) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  if (target_of<asio::strand<IoExecutor>>(ex)) return ex;
  return new_strand(ex);
}

namespace detail {

struct TaskState : SyncState {
  TaskState(asio::any_io_executor s, std::string n) : strand(std::move(s)), name(std::move(n)) {}

  const asio::any_io_executor strand;
  const std::string name;
  asio::cancellation_signal signal;  // emitted only on the strand
  std::atomic<bool> abort_requested{false};
  // Guarded by mu:
  bool finished = false;
  TaskEnd end = TaskEnd::Completed;
  WaitList joiners;
};

std::shared_ptr<TaskState> make_task_state(asio::any_io_executor strand, std::string name) {
  return std::make_shared<TaskState>(std::move(strand), std::move(name));
}

asio::cancellation_slot task_cancellation_slot(TaskState& state) { return state.signal.slot(); }

namespace {

// Rethrowing is the way to reach the type behind an exception_ptr. The pointer must not be null,
// which finish_task() checks first.
bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    // Every branch of an `a || b` wait was cancelled.
    return is_abort(e.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace

void finish_task(TaskState& state, std::exception_ptr error) {
  TaskEnd end = TaskEnd::Completed;
  if (error) {
    // Both conditions are needed. An operation_aborted that nobody asked for through abort()
    // counts as a failure, and so does a different exception thrown after an abort was requested.
    if (state.abort_requested.load() && is_abort(error)) {
      end = TaskEnd::Aborted;
    } else {
      end = TaskEnd::Failed;
      BASE_LOG(error, "base::task", "task failed", {"task", state.name},
               {"error", exception_text(error)});
    }
  }
  detail::Wakes wakes;
  std::lock_guard lock(state.mu);
  state.finished = true;
  state.end = end;
  state.joiners.wake_all(wakes);
}

}  // namespace detail

void TaskHandle::abort() const {
  if (!state_) return;
  // Set before the post, so the flag is already up when the cancellation ends the task.
  state_->abort_requested.store(true);
  // The captured copy keeps the signal alive even if every handle is dropped before the handler
  // runs.
  asio::post(state_->strand, [state = state_] {
    {
      std::lock_guard lock(state->mu);
      if (state->finished) return;
    }
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

// The static coroutine takes the state by value, so its frame owns it. A member coroutine would
// keep only `this`, which dangles if the handle dies during the wait.
asio::awaitable<TaskEnd> TaskHandle::join() const { return join_impl(state_); }

asio::awaitable<TaskEnd> TaskHandle::join_impl(std::shared_ptr<detail::TaskState> state) {
  if (!state) co_return TaskEnd::Completed;
  detail::TaskState* raw = state.get();
  // The result is only ever returned after `finished` was seen under the lock; a wake just leads
  // to another check.
  for (;;) {
    {
      std::lock_guard lock(raw->mu);
      if (raw->finished) co_return raw->end;
    }
    co_await detail::wait_until(
        state, [raw] { return raw->finished; }, raw->joiners);
  }
}

std::optional<TaskEnd> TaskHandle::wait_for(MonoDuration timeout) const {
  if (!state_) return TaskEnd::Completed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  detail::TaskState* raw = state_.get();
  std::unique_lock lock(raw->mu);
  if (!detail::block_until(
          lock, raw->joiners, [raw] { return raw->finished; }, deadline))
    return std::nullopt;
  return raw->end;
}

}  // namespace base
