#pragma once
// The command end of the voice service, held in the runtime state's `voice` slot while the
// service runs. Its commands come with the voice service.

#include <asio/awaitable.hpp>

namespace corvanta::runtime {

class VoiceCommandSender {
 public:
  virtual ~VoiceCommandSender() = default;
  // Puts the telephony announce request on the service's command channel, waiting for room;
  // false when the channel is closed.
  virtual asio::awaitable<bool> request_announce() = 0;
};

}  // namespace corvanta::runtime
