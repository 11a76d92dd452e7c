#pragma once
// What the call engine asks for after each rule: an ordered list of effects, each about one link.
// Sending a signal, identifying and closing act on the link; the rest are reported.

#include <cstdint>

#include "base/bytes.hpp"
#include "lxst-core/packet.hpp"

namespace lxst {

struct CallEffect {
  enum class Kind : uint8_t {
    SendSignal = 0,       // signal
    IdentifyOnLink = 1,
    ProfileSelected = 2,  // profile
    ProfileChanged = 3,   // profile
    ProgressNotice4 = 4,
    ProgressNotice5 = 5,
    ProgressNotice6 = 6,
    ProgressNotice7 = 7,
    CallEnding = 8,
    ProgressNotice9 = 9,
    IncomingCall = 10,    // identity_hash
    CallEnded = 11,       // reason
    CloseLink = 12,
    SignalReceived = 13,  // signal
  };
  Kind kind = Kind::SendSignal;
  base::Hash16 link_id{};
  LxstSignal signal;
  uint32_t profile = 0;
  base::Hash16 identity_hash{};
  uint32_t reason = 0;

  static CallEffect send_signal(const base::Hash16& link_id, LxstSignal signal) {
    return {Kind::SendSignal, link_id, signal};
  }
  static CallEffect on_link(Kind kind, const base::Hash16& link_id) { return {kind, link_id}; }

  friend bool operator==(const CallEffect&, const CallEffect&) = default;
};

}  // namespace lxst
