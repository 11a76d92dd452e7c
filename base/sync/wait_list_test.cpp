#include "base/sync/wait_list.hpp"

#include "base/clock.hpp"
#include "base/sync/broadcast.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/notify.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/select.hpp"
#include "base/sync/shutdown.hpp"
#include "base/sync/watch.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace base {
namespace wait_list_test {

using namespace std::chrono_literals;

// Runs `fn` when destroyed: what a frame does with the primitive as it goes.
class OnExit {
 public:
  OnExit() = default;
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnExit(OnExit&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  OnExit& operator=(OnExit&&) = delete;
  ~OnExit() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// Waits in `wait(held)` with `held`, and `on_exit`, in its frame.
template <typename Held, typename Wait>
asio::awaitable<void> wait_holding(Held held, Wait wait,
                                   [[maybe_unused]] OnExit on_exit = OnExit()) {
  (void)co_await wait(held);
}

// A task whose frame only holds `held`: it wakes the waiter when it is destroyed.
template <typename... Held>
asio::awaitable<void> hold([[maybe_unused]] Held... held) {
  co_return;
}

// One strand of a context whose waiting coroutines were registered before any strand was
// made, so that the strands shut down first when the context goes.
class Scene {
 public:
  Scene() {
    detail::WaitRegistry::of(ctx_);
    strand_ = asio::make_strand(ctx_);
  }

  // Starts `task` on the strand and runs it up to its first wait.
  void park(asio::awaitable<void> task) {
    asio::co_spawn(strand_, std::move(task), asio::detached);
    ctx_.poll();
  }
  // Queues `task` on the strand; it never runs.
  void queue(asio::awaitable<void> task) {
    asio::co_spawn(strand_, std::move(task), asio::detached);
  }

 private:
  asio::io_context ctx_;
  asio::any_io_executor strand_;
};

// Runs `fn` on a thread of its own; false when it has not ended within `limit` (the thread is
// then left blocked, so that this program still ends and reports).
bool ends_within(std::function<void()> fn, MonoDuration limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread runner([done, fn = std::move(fn)] {
    fn();
    done->set_value();
  });
  if (ended.wait_for(limit) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

struct TeardownCase {
  const char* name;
  // Parks a waiter that takes the primitive's lock when its frame is destroyed, then queues a
  // task that wakes it when its own frame is destroyed.
  void (*stage)(Scene&);
};

const TeardownCase kTeardownCases[] = {
    {"channel receiver",
     [](Scene& scene) {
       auto [tx, rx] = channel<int>(1);
       scene.park(wait_holding(std::move(rx), [](Receiver<int>& r) { return r.recv(); }));
       scene.queue(hold(std::move(tx)));
     }},
    {"channel sender waiting for a slot",
     [](Scene& scene) {
       auto [tx, rx] = channel<int>(1);
       ASSERT_TRUE(tx.try_send(0));
       scene.park(wait_holding(std::move(tx), [](Sender<int>& t) { return t.send(1); }));
       scene.queue(hold(std::move(rx)));
     }},
    {"channel sender reserving several slots",
     [](Scene& scene) {
       auto [tx, rx] = channel<int>(2);
       ASSERT_TRUE(tx.try_send(0));
       scene.park(wait_holding(std::move(tx), [](Sender<int>& t) { return t.reserve(2); }));
       scene.queue(hold(std::move(rx)));
     }},
    {"oneshot",
     [](Scene& scene) {
       auto [tx, rx] = oneshot<int>();
       scene.park(wait_holding(std::move(rx), [](OneshotReceiver<int>& r) { return r.recv(); }));
       scene.queue(hold(std::move(tx)));
     }},
    {"broadcast",
     [](Scene& scene) {
       auto [tx, rx] = broadcast<int>(1);
       scene.park(wait_holding(std::move(rx), [](BroadcastReceiver<int>& r) { return r.recv(); }));
       scene.queue(hold(std::move(tx)));
     }},
    {"watch",
     [](Scene& scene) {
       auto pair = watch<int>(0);
       WatchReceiver<int> rx = pair.second;
       scene.park(wait_holding(
           std::move(pair.second), [](WatchReceiver<int>& r) { return r.changed(); },
           OnExit([rx] { (void)rx.has_changed(); })));
       scene.queue(hold(std::move(pair.first)));
     }},
    {"notify",
     [](Scene& scene) {
       Notify notify;
       scene.park(wait_holding(
           notify, [](Notify& n) { return n.notified(); },
           OnExit([notify] { notify.notify_one(); })));
       scene.queue(hold(OnExit([notify] { notify.notify_one(); })));
     }},
    {"shutdown signal",
     [](Scene& scene) {
       ShutdownSignal signal;
       scene.park(wait_holding(
           signal, [](ShutdownSignal& s) { return s.wait(); },
           OnExit([signal] { signal.trigger(); })));
       scene.queue(hold(OnExit([signal] { signal.trigger(); })));
     }},
    {"select over two channels",
     [](Scene& scene) {
       auto [tx_a, rx_a] = channel<int>(1);
       auto [tx_b, rx_b] = channel<int>(1);
       scene.park(wait_holding(std::pair(std::move(rx_a), std::move(rx_b)),
                               [](std::pair<Receiver<int>, Receiver<int>>& rxs) {
                                 return select(recv_from(rxs.first), recv_from(rxs.second));
                               }));
       scene.queue(hold(std::move(tx_a), std::move(tx_b)));
     }},
};

// When a context goes, its strands destroy a handler posted to them at once, so a wake that
// the teardown itself causes destroys the woken frame inside the wake. That frame takes the
// primitive's lock again: the wake must not hold it.
TEST(WaitList, TeardownDestroyingAWokenFrameThatTakesTheSameLockEnds) {
  for (const TeardownCase& c : kTeardownCases) {
    SCOPED_TRACE(c.name);
    const bool ended = ends_within(
        [stage = c.stage] {
          Scene scene;
          stage(scene);
        },
        5s);
    EXPECT_TRUE(ended) << c.name << ": the teardown hung";
  }
}

}  // namespace wait_list_test
}  // namespace base
