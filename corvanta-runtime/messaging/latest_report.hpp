#pragma once
// Reads of the same list or count run side by side on the blocking pool and finish in any
// order. Each read takes a ticket after the change it reports is committed and before it reads;
// only a ticket newer than the last one published reaches the page, so a read that began
// earlier can never overwrite what a later one reported.
//
//   const uint64_t ticket = state.unread_report.begin();   // after the write, before the read
//   ... read the count ...
//   state.unread_report.publish(ticket, [&] { emitter.emit("unread_total", ...); });

#include <atomic>
#include <cstdint>
#include <mutex>

namespace corvanta::runtime {

class LatestReport {
 public:
  uint64_t begin() { return started_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // Runs `emit` when `ticket` is newer than every ticket published so far; the check and the
  // emission hold one lock, so two publishers cannot cross between them.
  template <class Emit>
  bool publish(uint64_t ticket, Emit&& emit) {
    std::lock_guard lock(mutex_);
    if (ticket <= published_) return false;
    published_ = ticket;
    emit();
    return true;
  }

 private:
  std::atomic<uint64_t> started_{0};
  std::mutex mutex_;
  uint64_t published_ = 0;
};

}  // namespace corvanta::runtime
