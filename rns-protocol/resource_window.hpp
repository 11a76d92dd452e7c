#pragma once
// The window rules both ends of a resource transfer share: growth after a good round, and the
// classification of the measured rate that widens or narrows the largest window.

#include <cstdint>

namespace rns::protocol {

inline constexpr uint64_t kResourceFastRate = 6250;     // bytes per second
inline constexpr uint64_t kResourceVerySlowRate = 250;  // bytes per second
inline constexpr uint32_t kResourceFastWindowMax = 75;
inline constexpr uint32_t kResourceSlowWindowMax = 4;

// One step wider, dragging the minimum along when the gap grows past 3.
template <typename State>
void grow_resource_window(State& s) {
  if (s.window < s.window_max) {
    ++s.window;
    if (s.window - s.window_min > 3) ++s.window_min;
  }
}

// A very slow round; two in a row cap the window at 4.
template <typename State>
void note_very_slow_round(State& s) {
  ++s.very_slow_rate_rounds;
  s.fast_rate_rounds = 0;
  if (s.very_slow_rate_rounds >= 2) {
    s.window_max = kResourceSlowWindowMax;
    if (s.window >= 5) s.window = kResourceSlowWindowMax;
  }
}

// Fast rounds (more than 3) open the window to 75; very slow ones close it to 4.
template <typename State>
void classify_resource_rate(State& s, uint64_t rate) {
  if (rate > kResourceFastRate) {
    ++s.fast_rate_rounds;
    s.very_slow_rate_rounds = 0;
    if (s.fast_rate_rounds > 3) s.window_max = kResourceFastWindowMax;
  } else if (rate < kResourceVerySlowRate) {
    note_very_slow_round(s);
  } else {
    s.fast_rate_rounds = 0;
    s.very_slow_rate_rounds = 0;
  }
}

}  // namespace rns::protocol
