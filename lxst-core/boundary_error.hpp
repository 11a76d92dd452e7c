#pragma once
// Failures where voice packets meet the Reticulum link: encoding, sealing under the link's keys
// and queueing for the transport.

#include <cstdint>
#include <string>
#include <string_view>

#include "lxst-core/opus.hpp"
#include "lxst-core/packet.hpp"
#include "rns-link/link.hpp"

namespace lxst {

// The media stream's settings.
enum class StreamConfigError : uint8_t {
  ZeroBatchSize = 0,
  ZeroJitterCapacity = 1,  // kept for its text: no flow here builds a jitter buffer
};

std::string_view stream_config_error_text(StreamConfigError error);

struct ReticulumBoundaryError {
  enum class Kind : uint8_t {
    Core,            // wire
    Stream,          // stream
    OpusCodec,       // opus
    LinkNotActive,   // state
    PayloadTooLong,  // length, mdu
    Encryption,      // text: the link crypto's
    OutboundClosed,
    OutboundFull,
  };
  Kind kind = Kind::Core;
  LxstWireError wire;
  StreamConfigError stream = StreamConfigError::ZeroBatchSize;
  OpusCodecError opus;
  rns::link::LinkState state = rns::link::LinkState::Pending;
  uint64_t length = 0;
  uint64_t mdu = 0;
  std::string text;

  static ReticulumBoundaryError core(LxstWireError error) { return {Kind::Core, std::move(error)}; }
  static ReticulumBoundaryError of_stream(StreamConfigError error) { return {Kind::Stream, {}, error}; }
  static ReticulumBoundaryError of_opus(OpusCodecError error) {
    return {Kind::OpusCodec, {}, StreamConfigError::ZeroBatchSize, std::move(error)};
  }
  static ReticulumBoundaryError not_active(rns::link::LinkState state) {
    return {Kind::LinkNotActive, {}, StreamConfigError::ZeroBatchSize, {}, state};
  }
  static ReticulumBoundaryError too_long(uint64_t length, uint64_t mdu) {
    return {Kind::PayloadTooLong, {}, StreamConfigError::ZeroBatchSize, {}, rns::link::LinkState::Pending, length, mdu};
  }
  static ReticulumBoundaryError encryption(std::string text) {
    ReticulumBoundaryError error{Kind::Encryption};
    error.text = std::move(text);
    return error;
  }
  static ReticulumBoundaryError of(Kind kind) { return {kind}; }

  // The display text.
  std::string message() const;
  friend bool operator==(const ReticulumBoundaryError&, const ReticulumBoundaryError&) = default;
};

}  // namespace lxst
