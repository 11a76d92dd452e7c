#pragma once
// Why a link client query ended without an answer.

#include <string>
#include <string_view>

#include "rns-link/key_derivation.hpp"

namespace rns::link_service {

struct LinkClientError {
  enum class Kind {
    TransportClosed,
    TimedOutWaiting,
    IdentityUnknown,
    ProofRejected,
    LinkFailed,
    NoSigningKey,
    EncryptionFailure,
    UnexpectedResponse,
  };
  Kind kind = Kind::TransportClosed;
  // The step waited for, or the detail after the prefix; empty for the fixed texts.
  std::string detail;

  static LinkClientError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
  // The display text: the fixed prefix, then the detail where the kind has one.
  std::string message() const;
  friend bool operator==(const LinkClientError&, const LinkClientError&) = default;
};

// The steps a wait can time out in.
inline constexpr std::string_view kWaitOverall = "overall query";
inline constexpr std::string_view kWaitAnnounce = "path/announce discovery";
inline constexpr std::string_view kWaitProof = "link proof";
inline constexpr std::string_view kWaitResponse = "response";

// "EncryptionFailed" or "DecryptionFailed".
std::string_view link_crypto_error_name(const link::LinkCryptoError& error);
// EncryptionFailure with `what`, ": " and the error's name.
LinkClientError link_client_crypto_failure(std::string_view what, const link::LinkCryptoError& error);

}  // namespace rns::link_service
