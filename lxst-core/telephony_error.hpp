#pragma once
// The one error type of the telephony service, whose display text is what the voice service
// and the user read when a call fails, and the emitters that report every outcome, failures
// included, as events on the service's bounded event channel.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/channel.hpp"
#include "lxst-core/boundary_error.hpp"
#include "lxst-core/opus.hpp"
#include "lxst-core/profile.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link/link.hpp"

namespace lxst {

struct TelephonyError {
  enum class Kind : uint8_t {
    Destination = 0,             // nested destination error
    Boundary,                    // nested boundary error
    OpusCodec,                   // nested codec error
    UnknownLink,
    LineBusy,
    NoActiveCall,
    CallNotEstablished,
    ProfileMismatch,             // requested, active
    DifferentLink,
    NoSigningKey,
    TransportClosed,
    TransportFull,
    EventQueueClosed,
    EventQueueFull,
    QueryChannelClosed,
    UnexpectedQueryResponse,
    LinkOperation,               // text
    LinkProof,                   // text
    LinkDestinationClosed,
    UnexpectedDestinationEvent,
    AnnounceWithoutKey,
    AnnounceTimeout,
    PathTimeout,
    SecurityKeyRemoved,  // the identity's security key was pulled out
  };
  Kind kind = Kind::UnknownLink;
  std::variant<std::monostate, rns::identity::DestinationError, ReticulumBoundaryError, OpusCodecError> nested;
  std::string text;
  uint32_t requested = 0;  // a profile id as the caller asked for it
  LxstProfile active{};

  static TelephonyError of(Kind kind) { return {kind}; }
  static TelephonyError destination(rns::identity::DestinationError error) { return {Kind::Destination, std::move(error)}; }
  static TelephonyError boundary(ReticulumBoundaryError error) { return {Kind::Boundary, std::move(error)}; }
  static TelephonyError opus(OpusCodecError error) { return {Kind::OpusCodec, std::move(error)}; }
  static TelephonyError profile_mismatch(uint32_t requested, LxstProfile active) {
    return {Kind::ProfileMismatch, {}, {}, requested, active};
  }
  // A failed link operation: "encryption failed", "decryption failed" or a header error's text.
  static TelephonyError link_operation(std::string text) { return {Kind::LinkOperation, {}, std::move(text)}; }
  // A refused link proof, shown in its debug form ("InvalidLength(95)", "KeyDerivation(HkdfFailed)").
  static TelephonyError link_proof(const rns::link::LinkError& error);
  // A peer's signing key that does not decode.
  static TelephonyError link_proof_key(const rns::crypto::KeyError& error);

  // The display text.
  std::string message() const;
  friend bool operator==(const TelephonyError&, const TelephonyError&) = default;
};

// The event that carries only an error's display text; the service's event type is built from it.
struct ServiceError {
  std::string message;
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// Sends one event, waiting while the channel is full; false once the receiver is gone. The
// sender is this call's own copy, released when it returns.
template <typename Event>
asio::awaitable<bool> emit_service_event(base::Sender<Event> events, Event event) {
  auto sent = co_await events.send(std::move(event));
  co_return sent.has_value();
}

// The error's display text as the error event.
template <typename Event>
asio::awaitable<bool> emit_error_event(base::Sender<Event> events, TelephonyError error) {
  Event event(ServiceError{error.message()});
  const bool delivered = co_await emit_service_event(std::move(events), std::move(event));
  co_return delivered;
}

// Sends the events in order, each send finished before the next; at the first failure the rest
// are dropped unsent and the result is false.
template <typename Event>
asio::awaitable<bool> emit_service_events(base::Sender<Event> events, std::vector<Event> list) {
  for (Event& event : list) {
    base::Sender<Event> copy = events;
    const bool delivered = co_await emit_service_event(std::move(copy), std::move(event));
    if (!delivered) co_return false;
  }
  co_return true;
}

}  // namespace lxst
