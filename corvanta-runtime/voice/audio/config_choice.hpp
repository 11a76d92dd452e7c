#pragma once
// How a stream's configuration is chosen from what the default device offers, the same rule for
// the microphone and the speaker.

#include "corvanta-runtime/voice/audio/device.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvanta::runtime::audio {

enum class Role { Microphone, Speaker };

// "microphone" or "speaker".
std::string_view role_name(Role role);

// The supported range nearest to `preferred_rate` (0 counts as 1): by rate distance, then fewer
// channels, then f32, i16, u16; the first in device order wins a tie.
std::expected<StreamConfig, std::string> choose_stream_config(AudioDevice& device, Role role,
                                                              uint32_t preferred_rate);

// The device's default configuration, or the chosen one when the default cannot be read or has a
// format the streams do not take.
std::expected<StreamConfig, std::string> resolve_stream_config(AudioDevice& device, Role role,
                                                               uint32_t preferred_rate);

}  // namespace corvanta::runtime::audio
