#pragma once
// The audio facility over ALSA: the PCM the system calls "default", one thread per stream that
// reads or writes a period at a time and calls the stream's callbacks.

#include "corvanta-runtime/voice/audio/device.hpp"

#include <expected>
#include <memory>
#include <string>

namespace corvanta::runtime::audio {

class AlsaHost final : public AudioHost {
 public:
  // `pcm_name` is "default" but for tests that open a device of their own configuration.
  explicit AlsaHost(std::string pcm_name = "default") : pcm_name_(std::move(pcm_name)) {}
  std::expected<std::unique_ptr<AudioDevice>, std::string> open_default(Direction direction) override;

 private:
  std::string pcm_name_;
};

}  // namespace corvanta::runtime::audio
