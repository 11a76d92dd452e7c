/*
 * Turns each telephony failure into one line of display text. The two link_proof factories flatten
 * a link or key error into a string when the TelephonyError is built, so from then on the error
 * holds only that text and not the original's type. message() later puts a fixed prefix in front
 * of it. For the kinds that nest another error, the prefix comes from here and the rest from the
 * nested error's own message().
 */
#include "lxst-core/telephony_error.hpp"

#include <fmt/format.h>

namespace lxst {

// The switch has no default: a LinkKind added without a case here would leave text empty, and
// message() would then end right after its prefix.
TelephonyError TelephonyError::link_proof(const rns::link::LinkError& error) {
  using LinkKind = rns::link::LinkError::Kind;
  std::string text;
  switch (error.kind) {
    case LinkKind::TooShort:
      text = "TooShort";
      break;
    case LinkKind::InvalidLength:
      text = fmt::format("InvalidLength({})", error.length);
      break;
    case LinkKind::InvalidSignature:
      text = "InvalidSignature";
      break;
    case LinkKind::KeyDerivation:
      // Whatever is not HkdfFailed is printed as an unsupported mode, so inner.mode is read only
      // on that branch; mode 7 gives "KeyDerivation(UnsupportedMode(7))".
      text = error.inner.kind == rns::link::KeyDerivationError::Kind::HkdfFailed
                 ? std::string("KeyDerivation(HkdfFailed)")
                 : fmt::format("KeyDerivation(UnsupportedMode({}))", error.inner.mode);
      break;
    case LinkKind::UnsupportedMode:
      text = fmt::format("UnsupportedMode({})", error.mode);
      break;
  }
  return {Kind::LinkProof, {}, std::move(text)};
}

TelephonyError TelephonyError::link_proof_key(const rns::crypto::KeyError& error) {
  // The key error's own text is kept under the same kind, so message() gives it the same prefix as
  // a refused proof.
  return {Kind::LinkProof, {}, error.message()};
}

std::string TelephonyError::message() const {
  switch (kind) {
    case Kind::Destination:
      // std::get throws if nested holds another alternative, so the three nesting kinds must be
      // built by destination(), boundary() or opus(), not by of().
      return "Reticulum destination error: " + std::get<rns::identity::DestinationError>(nested).message();
    case Kind::Boundary:
      return "LXST Reticulum boundary error: " + std::get<ReticulumBoundaryError>(nested).message();
    case Kind::OpusCodec:
      return "LXST Opus codec error: " + std::get<OpusCodecError>(nested).message();
    case Kind::UnknownLink:
      return "unknown LXST link";
    case Kind::LineBusy:
      return "line is busy";
    case Kind::NoActiveCall:
      return "no active call";
    case Kind::CallNotEstablished:
      return "active call is not established";
    case Kind::ProfileMismatch:
    {
      // A caller may name an id that is no profile: shown as the number it is.
      const auto named = profile_from_id(requested);
      // The width of 4 counts the "0x" as well, so an id of 5 would show as 0x05 and 0x45 as 0x45.
      const std::string shown = named ? std::string(profile_name(*named)) : fmt::format("{:#04x}", requested);
      return fmt::format("requested media profile {} does not match active call profile {}", shown,
                         profile_name(active));
    }
    case Kind::DifferentLink:
      return "active call is on a different link";
    case Kind::NoSigningKey:
      return "local identity does not contain a signing key";
    case Kind::SecurityKeyRemoved:
      return "the security key was removed";
    case Kind::TransportClosed:
      return "Reticulum transport queue is closed";
    case Kind::TransportFull:
      return "Reticulum transport queue is full";
    case Kind::EventQueueClosed:
      return "LXST telephony service event queue is closed";
    case Kind::EventQueueFull:
      return "LXST telephony service event queue is full";
    case Kind::QueryChannelClosed:
      return "Reticulum transport query channel closed";
    case Kind::UnexpectedQueryResponse:
      return "unexpected Reticulum transport query response";
    case Kind::LinkOperation:
      return "Reticulum link operation failed: " + text;
    case Kind::LinkProof:
      return "Reticulum link proof validation failed: " + text;
    case Kind::LinkDestinationClosed:
      return "Reticulum link destination channel closed";
    case Kind::UnexpectedDestinationEvent:
      return "unexpected Reticulum destination event for link";
    case Kind::AnnounceWithoutKey:
      return "remote LXST telephony announce did not include a Reticulum public key";
    case Kind::AnnounceTimeout:
      return "remote LXST telephony announce was not discovered before timeout";
    case Kind::PathTimeout:
      return "remote LXST telephony Reticulum path was not discovered before timeout";
  }
  // Reached only if kind holds a value that is no enumerator, since the cases above cover the
  // whole enum.
  return {};
}

}  // namespace lxst
