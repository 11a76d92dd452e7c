#pragma once
// The stop flag that long-lived tasks wait on. A copy shares the flag. Which tasks stop by
// this signal, and which by their inbox or by an abort: see base/sync/task.hpp.
//
//   co_await shutdown.wait();   // returns at once when already triggered
//
// No wake-up is lost: the flag is set and the waiters are woken under the same lock that a
// starting waiter checks the flag under.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace base {
namespace detail {
class SelectArms;
enum class Armed : uint8_t;
}  // namespace detail

class ShutdownSignal {
 public:
  // A new signal, not triggered.
  ShutdownSignal();

  // Sets the flag and wakes every waiter; later calls do nothing. True when this call set
  // the flag, so exactly one of several racing callers sees true.
  bool trigger() const;
  bool is_triggered() const;
  // Completes once the signal is triggered (at once if it already is). Cancellable.
  asio::awaitable<void> wait() const;
  // As wait(), but a cancelled wait returns instead of throwing (for select, which re-checks).
  asio::awaitable<void> ready() const;
  // Arms a select's wait for the same condition.
  detail::Armed arm(detail::SelectArms& arms) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
