/*
 * Supplies time from the operating system or from two nanosecond counters moved by hand. Callers
 * hold a Clock and cannot tell which one runs; a manual sleep returns at once after adding its
 * duration to both counters.
 */
#include "base/clock.hpp"

#include <cmath>
#include <thread>

namespace base {

double SystemClock::now_timestamp() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0.0;
  // Whole seconds and the remainder convert separately, as a count near 1.7e18 exceeds what a
  // double holds exactly: 1'700'000'000'250'000'000 gives 1700000000 + 0.25.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

MonoInstant SystemClock::now_mono() const {
  return std::chrono::time_point_cast<MonoDuration>(std::chrono::steady_clock::now());
}

void SystemClock::sleep_for(MonoDuration d) const { std::this_thread::sleep_for(d); }

ManualClock::ManualClock(double start_timestamp)
    : wall_ns_(static_cast<int64_t>(std::llround(start_timestamp * 1e9))) {}

double ManualClock::now_timestamp() const {
  int64_t ns = wall_ns_.load();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

MonoInstant ManualClock::now_mono() const {
  return MonoInstant(MonoDuration(mono_ns_.load()));
}

void ManualClock::sleep_for(MonoDuration d) const { advance(d); }

void ManualClock::advance(MonoDuration d) const {
  wall_ns_ += d.count();
  mono_ns_ += d.count();
}

void ManualClock::advance_seconds(double s) const {
  advance(MonoDuration(static_cast<int64_t>(std::llround(s * 1e9))));
}

void ManualClock::set_timestamp(double ts) const {
  wall_ns_ = static_cast<int64_t>(std::llround(ts * 1e9));
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::shared_ptr<const Clock> system_clock_ptr() {
  // The deleter does nothing because the clock is a function-local static, which the shared
  // pointer must not delete.
  static const std::shared_ptr<const Clock> ptr(&system_clock(), [](const Clock*) {});
  return ptr;
}

double now_timestamp() { return system_clock().now_timestamp(); }

}  // namespace base
