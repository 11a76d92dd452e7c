/*
 * Defines plain value types and joins them in the TelephonyEvent variant, which a reader tells
 * apart by the type it holds. Call activity and service errors come from other headers and travel
 * in the same variant, so one queue keeps them in order with the rest.
 */
#pragma once
// What the telephony service tells the voice service: every outcome, errors included, is one of
// these events, in the order it happened.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-core/telephony_error.hpp"
#include "lxst-telephony/engine/call_activity.hpp"
#include "lxst-telephony/engine/call_engine.hpp"

namespace lxst::telephony {

// Why an audio attachment ended.
enum class DetachReason : uint8_t { Requested = 0, Replaced = 1, ChannelClosed = 2, CallEnded = 3, ProfileChanged = 4 };

namespace event {

struct DialStarted {
  Hash16 destination{};
};
// Ties a dial to its link. DialStarted has no link id, because the link is requested only after
// the callee's announce is known.
struct DialLinkRequested {
  Hash16 link_id{};
  Hash16 destination{};
};
struct DialFailed {
  std::string reason;
  Hash16 destination{};
};
struct IncomingCall {
  Hash16 link_id{};
  Hash16 caller{};
};
struct CallEnded {
  uint32_t reason = 0;  // the peer's final status, or kEndedLocally
  Hash16 link_id{};
};
// Counts one round of sending, not the call so far; a reader adds them up for a total.
struct AudioSent {
  Hash16 link_id{};
  uint64_t frames = 0;
  uint64_t packets = 0;
};
// Counts received frames of any codec, even those that fail to decode or belong to another link;
// AudioReceived carries the decoded ones.
struct MediaReceived {
  Hash16 link_id{};
  uint64_t frames = 0;
};
struct AudioReceived {
  std::vector<AudioFrame> frames;
  Hash16 link_id{};
  uint32_t profile = 0;
};
struct AudioInputAttached {
  uint32_t profile = 0;
  Hash16 link_id{};
};
struct AudioInputDetached {
  uint32_t profile = 0;
  Hash16 link_id{};
  DetachReason reason = DetachReason::Requested;
};
struct AudioOutputAttached {
  uint32_t profile = 0;
  Hash16 link_id{};
};
struct AudioOutputDetached {
  uint32_t profile = 0;
  Hash16 link_id{};
  DetachReason reason = DetachReason::Requested;
};
// Three frames offered to a speaker with one free place give delivered 1 and dropped 2.
struct AudioOutputStats {
  Hash16 link_id{};
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  uint32_t profile = 0;
};
struct CallStateChanged {
  CallSnapshot snapshot;
};
struct ServiceStopped {};

}  // namespace event

using TelephonyEvent =
    std::variant<event::DialStarted, event::DialLinkRequested, event::DialFailed, event::IncomingCall,
                 event::CallEnded, event::AudioSent, event::MediaReceived, event::AudioReceived,
                 event::AudioInputAttached, event::AudioInputDetached, event::AudioOutputAttached,
                 event::AudioOutputDetached, event::AudioOutputStats, event::CallStateChanged, CallActivity,
                 ServiceError, event::ServiceStopped>;

inline constexpr size_t kEventCapacity = 128;

}  // namespace lxst::telephony
