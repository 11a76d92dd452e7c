#pragma once
// The command end of the voice service, held in the runtime state's `voice` slot while the
// service runs. Its commands come with the voice service.

namespace corvanta::runtime {

class VoiceCommandSender {
 public:
  virtual ~VoiceCommandSender() = default;
};

}  // namespace corvanta::runtime
