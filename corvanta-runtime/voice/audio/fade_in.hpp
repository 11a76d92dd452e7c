#pragma once
// The 20 ms ramp with which a stream's sound begins, so that it starts without a click.

#include <cstddef>
#include <span>

namespace corvanta::runtime::audio {

// Scales the first samples of `samples` along a linear ramp of `length` samples, of which
// `remaining` are still to come, and counts them off `remaining`.
void apply_fade_in(std::span<float> samples, size_t& remaining, size_t length);

}  // namespace corvanta::runtime::audio
