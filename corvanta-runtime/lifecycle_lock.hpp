#pragma once
// An asynchronous lock without data: one holder at a time, waiters queue without blocking a
// thread. Serialises changes of the active identity's lifecycle (auto-lock, unlock, activation)
// across their whole shutdown and restart.
//
//   auto held = co_await state.identity_lifecycle_lock.lock();   // released when `held` goes

#include <asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

#include "base/sync/channel.hpp"

namespace corvanta::runtime {

class LifecycleLock {
 public:
  class Guard {
   public:
    explicit Guard(LifecycleLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    LifecycleLock* lock_;
  };

  LifecycleLock() : LifecycleLock(base::channel<uint8_t>(1)) {}
  asio::awaitable<Guard> lock();

 private:
  explicit LifecycleLock(std::pair<base::Sender<uint8_t>, base::Receiver<uint8_t>> ends)
      : slot_tx_(std::move(ends.first)), slot_rx_(std::move(ends.second)) {}
  void release();

  base::Sender<uint8_t> slot_tx_;
  std::mutex rx_mutex_;
  base::Receiver<uint8_t> slot_rx_;  // guarded by rx_mutex_
};

}  // namespace corvanta::runtime
