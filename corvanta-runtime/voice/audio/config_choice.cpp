/*
 * Picks the channel count, rate and sample format a stream is opened with. resolve_stream_config
 * asks the device for its default first and turns to choose_stream_config when that read fails or
 * is_stream_format rejects the format. The fallback enumerates the ranges, reduces each usable one
 * to a single candidate and keeps the lowest rank. Failures travel as text, and a failed fallback
 * carries the first reason as well as its own.
 */
#include "corvanta-runtime/voice/audio/config_choice.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

namespace corvanta::runtime::audio {

namespace {

// Lower is better. U16 has no case of its own: it takes the 2, shared with formats that
// is_stream_format has already kept out of the ranking.
int config_choice_format_rank(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return 0;
    case SampleFormat::I16: return 1;
    default: return 2;
  }
}

}  // namespace

std::string_view role_name(Role role) { return role == Role::Microphone ? "microphone" : "speaker"; }

std::expected<StreamConfig, std::string> choose_stream_config(AudioDevice& device, Role role,
                                                              uint32_t preferred_rate) {
  auto ranges = device.supported_configs();
  if (!ranges)
    return std::unexpected("failed to enumerate " + std::string(role_name(role)) + " configurations: " +
                           ranges.error());
  const uint32_t preferred = std::max<uint32_t>(preferred_rate, 1);
  std::optional<StreamConfig> best;
  // Has no meaning until `best` is set. Its zeros would beat or equal any real rank, which is why
  // the comparison below tests `!best` first.
  std::tuple<uint32_t, uint16_t, int> best_rank{};
  for (const ConfigRange& range : *ranges) {
    if (range.channels == 0 || !is_stream_format(range.format)) continue;
    // Written out rather than std::clamp, which a range with min above max would break.
    const uint32_t rate = std::min(std::max(preferred, range.min_rate), range.max_rate);
    // Subtracts the smaller from the larger because the type is unsigned. Preferred 24000 with a
    // range of 8000 to 16000 gives rate 16000 and distance 8000.
    const uint32_t distance = rate > preferred ? rate - preferred : preferred - rate;
    const std::tuple<uint32_t, uint16_t, int> rank{distance, range.channels,
                                                   config_choice_format_rank(range.format)};
    // Strictly less, so an equal rank leaves the earlier range in place.
    if (!best || rank < best_rank) {
      best = StreamConfig{range.channels, rate, range.format};
      best_rank = rank;
    }
  }
  if (!best) return std::unexpected("no supported " + std::string(role_name(role)) + " configuration was found");
  return *best;
}

std::expected<StreamConfig, std::string> resolve_stream_config(AudioDevice& device, Role role,
                                                               uint32_t preferred_rate) {
  auto config = device.default_config();
  if (!config) {
    auto fallback = choose_stream_config(device, role, preferred_rate);
    if (!fallback)
      return std::unexpected("Failed to read " + std::string(role_name(role)) + " configuration: " + config.error() +
                             "; fallback configuration failed: " + fallback.error());
    return fallback;
  }
  // A default in an accepted format is returned as it stands, even when its rate is far from
  // `preferred_rate`; that rate counts only in the fallback.
  if (!is_stream_format(config->format)) {
    auto fallback = choose_stream_config(device, role, preferred_rate);
    if (!fallback)
      return std::unexpected("Default " + std::string(role_name(role)) + " sample format " +
                             std::string(sample_format_name(config->format)) +
                             " is unsupported, and no fallback configuration could be used: " + fallback.error());
    return fallback;
  }
  return config;
}

}  // namespace corvanta::runtime::audio
