#include "lxst-core/boundary_error.hpp"

#include <fmt/format.h>

namespace lxst {

std::string_view stream_config_error_text(StreamConfigError error) {
  switch (error) {
    case StreamConfigError::ZeroBatchSize:
      return "frame packetizer batch size must be greater than zero";
    case StreamConfigError::ZeroJitterCapacity:
      return "jitter buffer capacity must be greater than zero";
  }
  return {};
}

std::string ReticulumBoundaryError::message() const {
  switch (kind) {
    case Kind::Core:
      return "LXST core error: " + wire.message();
    case Kind::Stream:
      return fmt::format("LXST stream error: {}", stream_config_error_text(stream));
    case Kind::OpusCodec:
      return "LXST Opus codec error: " + opus.message();
    case Kind::LinkNotActive:
      return fmt::format("Reticulum link is not active: {}", rns::link::link_state_name(state));
    case Kind::PayloadTooLong:
      return fmt::format("LXST payload length {} exceeds link MDU {}", length, mdu);
    case Kind::Encryption:
      return "Reticulum link encryption failed: " + text;
    case Kind::OutboundClosed:
      return "Reticulum outbound queue is closed";
    case Kind::OutboundFull:
      return "Reticulum outbound queue is full";
  }
  return {};
}

}  // namespace lxst
