#pragma once
// Wakes a waiting task, or leaves one permit for the next wait. A copy shares the state.
//
//   notify.notify_one();        // producer: "there is work"
//   co_await notify.notified(); // consumer: returns at once if a permit is stored
//
// There is at most one stored permit: notify_one() calls that come before a waiter consumes it
// collapse into one. Use it as "go and look at the state again". Waiters race for the permit
// (all are woken, one takes it, the others wait again), so a waiter that was woken and then
// cancelled never strands the permit while others sleep.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace base {
namespace detail {
class SelectArms;
enum class Armed : uint8_t;
}  // namespace detail

class Notify {
 public:
  Notify();

  // Stores the permit (if not stored yet) and wakes the waiters to take it.
  void notify_one() const;
  // Waits until a permit is stored and consumes it. Cancellable.
  asio::awaitable<void> notified() const;
  // Consumes the permit if one is stored; never waits.
  bool try_notified() const;
  // Completes once a permit is stored; consumes nothing (for select). A cancelled wait returns
  // instead of throwing: the caller re-checks.
  asio::awaitable<void> ready() const;
  // Arms a select's wait for the same condition.
  detail::Armed arm(detail::SelectArms& arms) const;

 private:
  struct State;
  static asio::awaitable<void> notified_impl(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace base
