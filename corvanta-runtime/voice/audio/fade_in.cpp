/*
 * Multiplies samples by a ramp placed by `length - remaining`, so it carries on across blocks:
 * with both at 4, the gains are 0.25, 0.5, 0.75 and 1.
 */
#include "corvanta-runtime/voice/audio/fade_in.hpp"

#include <algorithm>

namespace corvanta::runtime::audio {

void apply_fade_in(std::span<float> samples, size_t& remaining, size_t length) {
  if (remaining == 0 || length == 0) return;
  const size_t count = std::min(remaining, samples.size());
  const float total = static_cast<float>(length);
  for (size_t k = 0; k < count; ++k)
    samples[k] *= std::min(1.0f, static_cast<float>(length - remaining + k + 1) / total);
  remaining -= count;
}

}  // namespace corvanta::runtime::audio
