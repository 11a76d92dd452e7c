#include "corvanta-runtime/lifecycle_lock.hpp"

#include <utility>

namespace corvanta::runtime {
asio::awaitable<LifecycleLock::Guard> LifecycleLock::lock() {
  // The one slot of the channel is the lock: a full channel means held.
  auto taken = co_await slot_tx_.send(uint8_t{1});
  (void)taken;
  co_return Guard(this);
}

void LifecycleLock::release() {
  std::lock_guard lock(rx_mutex_);
  (void)slot_rx_.try_recv();
}

}  // namespace corvanta::runtime
