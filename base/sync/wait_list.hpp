#pragma once
// The waiting machinery under every primitive of the concurrency toolkit (channels, oneshot,
// notify, watch, broadcast, shutdown signal, task join, manual timers).
//
// A primitive keeps its state in a shared `SyncState` guarded by one mutex, and the coroutines
// or threads waiting for that state in `WaitList`s under the same mutex. Waking is wake-only:
// a woken waiter takes the lock again and checks the state itself. So a wake that reaches a
// waiter which was cancelled meanwhile (a select branch that lost, an aborted task) loses no
// value: the value is still in the primitive.
//
// A suspended coroutine is
//  - resumed by posting its completion to the executor it awaited from, never inline on the
//    waking thread, and only once the owner's mutex is released: a wake claims waiters into a
//    `Wakes` under the mutex, which resumes them when it goes out of scope after the lock. A
//    strand that is shut down destroys a posted handler at once, and with it the coroutine's
//    frame, whose destruction may take the same mutex (a Receiver of the same channel);
//  - cancellable through its cancellation slot (it then completes with operation_aborted,
//    which use_awaitable turns into an exception that ends an aborted task; the waits behind a
//    select's branches return instead, see OnCancel);
//  - counted as outstanding work of its execution context, like a pending timer;
//  - destroyed, without being resumed, when its execution context shuts down (as asio does
//    with every pending operation). So a task waiting on a signal it holds itself leaks
//    nothing, and a primitive may outlive the io_context of the coroutines that waited on it.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace base::detail {

// Shared state of a primitive: the one mutex that guards its fields and its wait lists.
struct SyncState {
  std::mutex mu;
};

class WaitList;
class WaitRegistry;

// One waiter: a suspended coroutine or a blocked thread.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  virtual ~WaitNode();
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Takes the waiter for a wake (owner's mutex held); false when it was already woken or
  // discarded. A blocked thread is woken here.
  virtual bool claim() = 0;
  // Resumes a claimed coroutine with `ec`. Never with the owner's mutex held: it may destroy
  // the coroutine's frame.
  virtual void resume(std::error_code ec) = 0;
  // Drops the waiter without resuming it (its execution context is shutting down).
  virtual void discard() = 0;

  // Whether the node is in a wait list (guarded by the owner's mutex).
  bool queued() const { return list_ != nullptr; }
  // Removes the node from its wait list, if any (owner's mutex held).
  void unlink();

 protected:
  WaitNode() = default;
  // Lets the execution context discard this node at shutdown.
  void register_with(asio::execution_context& ctx);

 private:
  friend class WaitList;
  friend class WaitRegistry;
  WaitList* list_ = nullptr;
  std::list<std::shared_ptr<WaitNode>>::iterator pos_;
  std::shared_ptr<WaitRegistry> registry_;
  std::list<WaitNode*>::iterator registry_pos_;
};

// Waiters taken from their lists under the owner's mutex, resumed (and released) when this
// goes out of scope. Declare it before the lock, so that it outlives it:
//
//   detail::Wakes wakes;
//   std::lock_guard lock(state->mu);
//   state->waiters.wake_all(wakes);
class Wakes {
 public:
  Wakes() = default;
  ~Wakes();
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;

 private:
  friend class WaitList;
  // Moving list nodes between lists allocates nothing.
  std::list<std::shared_ptr<WaitNode>> woken_;
  std::list<std::shared_ptr<WaitNode>> dropped_;  // discarded before the wake reached them
};

// FIFO of waiters; every member function needs the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void push(std::shared_ptr<WaitNode> node);
  void remove(WaitNode& node);
  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }
  // Wakes the oldest waiter that can still be woken, when `wakes` goes.
  void wake_one(Wakes& wakes);
  void wake_all(Wakes& wakes);

 private:
  // Moves the oldest waiter to `wakes`; true when it was claimed.
  bool take_front(Wakes& wakes);

  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// The waiting coroutines of one execution context, discarded when it shuts down.
class WaitRegistry {
 public:
  void add(WaitNode& node);
  void remove(WaitNode& node);
  void discard_all();

  // The registry of the context `ctx`, created on first use.
  static std::shared_ptr<WaitRegistry> of(asio::execution_context& ctx);

 private:
  std::mutex mu_;
  std::list<WaitNode*> nodes_;
};

// A suspended coroutine's completion handler.
template <typename Handler>
class HandlerNode final : public WaitNode {
 public:
  explicit HandlerNode(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(*handler_)) {}

  // Must be called once the node is owned by a shared_ptr.
  void attach_to_context() {
    register_with(asio::query(work_->get_executor(), asio::execution::context));
  }

  bool claim() override { return !claimed_.exchange(true); }

  void resume(std::error_code ec) override {
    auto ex = work_->get_executor();
    asio::post(ex, [handler = std::move(*handler_), ec]() mutable { std::move(handler)(ec); });
    handler_.reset();
    work_.reset();
  }

  void discard() override {
    if (claimed_.exchange(true)) return;
    handler_.reset();
    work_.reset();
  }

 private:
  std::atomic<bool> claimed_{false};
  std::optional<Handler> handler_;
  std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> work_;
};

// A blocked thread; woken under the owner's mutex.
class ThreadNode final : public WaitNode {
 public:
  bool claim() override;
  void resume(std::error_code) override {}
  void discard() override {}
  // Blocks until woken or until `deadline`; true when woken.
  bool wait(std::unique_lock<std::mutex>& lock,
            std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::condition_variable cv_;
  bool woken_ = false;
};

// Cancels a waiting coroutine: removes it from its list and completes it with operation_aborted.
void cancel_wait(const std::weak_ptr<SyncState>& owner, const std::weak_ptr<WaitNode>& node);

// Posts a completion without suspending anywhere (the state was already ready).
template <typename Handler>
void complete_now(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex,
             [handler = std::move(handler)]() mutable { std::move(handler)(std::error_code()); });
}

// How a coroutine's wait ends when it is cancelled: by throwing operation_aborted, which ends an
// aborted task, or by returning, for the branches of a select: a branch that lost is cancelled
// on every wake, and unwinding an exception through its frames costs more than the wait itself.
enum class OnCancel { Throw, Return };

template <typename Initiate>
asio::awaitable<void> wait_returning_on_cancel(Initiate initiate) {
  std::error_code ec;  // operation_aborted once cancelled; the caller re-checks either way
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto wait = asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiate), token);
  co_await std::move(wait);
}

// Suspends the calling coroutine in the list that `pick_list(wakes)` returns until that list
// wakes it, unless `ready()` already holds. Both are called with the owner's mutex held. The
// wait may end without `ready()` holding (a waiter re-checks in a loop); cancellation throws,
// or returns with OnCancel::Return.
template <OnCancel kOnCancel = OnCancel::Throw, typename Ready, typename PickList>
asio::awaitable<void> wait_until(std::shared_ptr<SyncState> owner, Ready ready,
                                 PickList pick_list) {
  auto initiate = [owner = std::move(owner), ready = std::move(ready),
                   pick_list = std::move(pick_list)](auto handler) mutable {
    using Handler = decltype(handler);
    Wakes wakes;
    std::unique_lock lock(owner->mu);
    if (ready()) {
      lock.unlock();
      complete_now(std::move(handler));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<HandlerNode<Handler>>(std::move(handler));
    node->attach_to_context();
    pick_list(wakes).push(node);
    if (slot.is_connected()) {
      // cancel_wait takes the owner's lock, so the emitting thread does not matter.
      slot.assign([owner = std::weak_ptr<SyncState>(owner),
                   weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) cancel_wait(owner, weak);
      });
    }
  };
  if constexpr (kOnCancel == OnCancel::Return) {
    return wait_returning_on_cancel(std::move(initiate));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                     asio::use_awaitable);
  }
}

// wait_until for a fixed list.
template <OnCancel kOnCancel = OnCancel::Throw, typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<SyncState> owner, Ready ready, WaitList& list) {
  return wait_until<kOnCancel>(std::move(owner), std::move(ready),
                               [&list](Wakes&) -> WaitList& { return list; });
}

// Blocks the calling thread until `ready()` holds; `lock` holds the owner's mutex throughout
// except while blocked.
template <typename Ready>
void block_until(std::unique_lock<std::mutex>& lock, WaitList& list, Ready ready) {
  while (!ready()) {
    auto node = std::make_shared<ThreadNode>();
    list.push(node);
    node->wait(lock, std::nullopt);
  }
}

// block_until with a deadline; false when the deadline passed first.
template <typename Ready>
bool block_until(std::unique_lock<std::mutex>& lock, WaitList& list, Ready ready,
                 std::chrono::steady_clock::time_point deadline) {
  while (!ready()) {
    auto node = std::make_shared<ThreadNode>();
    list.push(node);
    if (!node->wait(lock, deadline)) {
      node->unlink();
      return ready();
    }
  }
  return true;
}

// ---- One select's wait on several primitives ----
//
// A select over the toolkit's own primitives queues a branch node in each one's wait list, all
// standing for one suspended coroutine, instead of running a coroutine per source: the first
// wake (or a cancellation) resumes it once, and it unlinks the other nodes itself. Racing a
// coroutine per source costs a spawn, a cancellation and a join of every losing branch on
// every wake.

// How arming one source went.
enum class Armed : uint8_t {
  Ready,        // the source is ready now; nothing was queued
  Waiting,      // a branch node waits in the source's list
  Unsupported,  // the source cannot be armed (a timer source of a test's own)
};

// Stands in one primitive's wait list for the select's single waiter.
class BranchNode final : public WaitNode {
 public:
  explicit BranchNode(std::shared_ptr<WaitNode> waiter) : waiter_(std::move(waiter)) {}
  bool claim() override { return waiter_->claim(); }
  void resume(std::error_code ec) override { waiter_->resume(ec); }
  // The waiter itself is registered with its context and discarded there.
  void discard() override {}

 private:
  std::shared_ptr<WaitNode> waiter_;
};

// The branch nodes of one wait; the destructor unlinks those still queued.
class SelectArms {
 public:
  SelectArms() = default;
  ~SelectArms() { disarm(); }
  SelectArms(const SelectArms&) = delete;
  SelectArms& operator=(const SelectArms&) = delete;

  // Ready when `ready()` holds under the owner's mutex, else a branch node queued in the list
  // `pick_list(wakes)` returns (called with the mutex held).
  template <typename Ready, typename PickList>
  Armed arm(const std::shared_ptr<SyncState>& owner, Ready ready, PickList pick_list) {
    Wakes wakes;
    std::lock_guard lock(owner->mu);
    if (ready()) return Armed::Ready;
    auto node = std::make_shared<BranchNode>(waiter_);
    pick_list(wakes).push(node);
    branches_.emplace_back(owner, std::move(node));
    return Armed::Waiting;
  }
  template <typename Ready>
  Armed arm(const std::shared_ptr<SyncState>& owner, Ready ready, WaitList& list) {
    return arm(owner, std::move(ready), [&list](Wakes&) -> WaitList& { return list; });
  }
  // Runs `cancel` when the wait ends (a timer of its own to cancel).
  void on_disarm(std::function<void()> cancel) { cancels_.push_back(std::move(cancel)); }
  void disarm();

  // The select's waiter and executor, set before any source is armed.
  void start(std::shared_ptr<WaitNode> waiter, asio::any_io_executor executor) {
    waiter_ = std::move(waiter);
    executor_ = std::move(executor);
  }
  const std::shared_ptr<WaitNode>& waiter() const { return waiter_; }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  std::shared_ptr<WaitNode> waiter_;
  asio::any_io_executor executor_;
  std::vector<std::pair<std::shared_ptr<SyncState>, std::shared_ptr<WaitNode>>> branches_;
  std::vector<std::function<void()>> cancels_;
};

// Arms the sources through `arm_all(arms)` and suspends until one wakes the wait or it is
// cancelled; returns either way, and at once when a source was ready or could not be armed.
// Gives what arm_all returned.
template <typename ArmAll>
asio::awaitable<Armed> wait_armed(SelectArms& arms, ArmAll arm_all) {
  Armed armed = Armed::Waiting;
  auto initiate = [&arms, &arm_all, &armed](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto node = std::make_shared<HandlerNode<Handler>>(std::move(handler));
    node->attach_to_context();
    arms.start(node, executor);
    armed = arm_all(arms);
    if (armed != Armed::Waiting) {
      if (node->claim()) node->resume(std::error_code());
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto waiter = weak.lock(); waiter && waiter->claim()) waiter->resume(asio::error::operation_aborted);
      });
    }
  };
  std::error_code ec;  // operation_aborted once cancelled; the select re-checks either way
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto wait = asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiate), token);
  co_await std::move(wait);
  arms.disarm();
  co_return armed;
}

// Throws operation_aborted when the calling coroutine was cancelled: after branch waits that
// return on cancellation, so that a cancelled wait on several sources still ends its task.
inline asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(make_error_code(asio::error::operation_aborted));
  }
}

// Awaits a combination of branch waits (`a || b`). When every branch failed, asio throws
// multiple_exceptions; this rethrows the first branch's exception instead, so a cancelled
// select fails like any cancelled wait (operation_aborted).
template <typename T>
asio::awaitable<void> await_any_branch(asio::awaitable<T> branches) {
  try {
    co_await std::move(branches);
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace base::detail
