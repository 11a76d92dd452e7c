#pragma once
// The record of one engine step or of one command's effects, as the voice service receives it.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/call_effect.hpp"
#include "lxst-core/packet.hpp"

namespace lxst::telephony {

// What carrying out one effect did on its link.
struct LinkOutcome {
  enum : uint8_t { SignalSent = 0, IdentitySent = 1, LinkClosed = 2, Nothing = 0xFF };
  uint8_t outcome = Nothing;
  base::Hash16 link_id{};  // no information with Nothing
  friend bool operator==(const LinkOutcome&, const LinkOutcome&) = default;
};

// An LXST packet received on a call link; its frames are decoded by the media routing.
struct ReceivedMedia {
  LxstPacket packet;
  base::Hash16 link_id{};
  friend bool operator==(const ReceivedMedia&, const ReceivedMedia&) = default;
};

struct CallActivity {
  std::vector<CallEffect> effects;
  std::optional<ReceivedMedia> media;
  std::vector<LinkOutcome> outcomes;  // one per effect, in effect order
  friend bool operator==(const CallActivity&, const CallActivity&) = default;
};

}  // namespace lxst::telephony
