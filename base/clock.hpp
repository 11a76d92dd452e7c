#pragma once
// Wall and monotonic clocks behind one injectable interface, so tests drive time
// instead of sleeping.

#include <atomic>
#include <chrono>
#include <memory>

namespace base {

using MonoDuration = std::chrono::nanoseconds;
using MonoInstant = std::chrono::time_point<std::chrono::steady_clock, MonoDuration>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch with fraction; 0.0 when the clock reads before the epoch.
  virtual double now_timestamp() const = 0;
  virtual MonoInstant now_mono() const = 0;
  // Blocks the calling thread for `d` (a manual clock advances instead).
  virtual void sleep_for(MonoDuration d) const = 0;
};

class SystemClock final : public Clock {
 public:
  double now_timestamp() const override;
  MonoInstant now_mono() const override;
  void sleep_for(MonoDuration d) const override;
};

// A clock that moves only when told; sleep_for advances it. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start_timestamp = 1'700'000'000.0);
  double now_timestamp() const override;
  MonoInstant now_mono() const override;
  void sleep_for(MonoDuration d) const override;

  void advance(MonoDuration d) const;
  void advance_seconds(double s) const;
  // Moves only the wall clock (e.g. a clock step backwards); the monotonic clock stays.
  void set_timestamp(double ts) const;

 private:
  mutable std::atomic<int64_t> wall_ns_;
  mutable std::atomic<int64_t> mono_ns_{0};
};

// The process-wide system clock.
const Clock& system_clock();
std::shared_ptr<const Clock> system_clock_ptr();

// Wall-clock seconds since the epoch from the system clock; 0.0 before the epoch.
double now_timestamp();

}  // namespace base
