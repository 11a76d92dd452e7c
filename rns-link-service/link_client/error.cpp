/*
 * Turns a LinkClientError into display text and builds the error for failed link encryption or
 * decryption. Where a kind takes a detail, the text ends in whatever the caller stored there.
 */
#include "rns-link-service/link_client/error.hpp"

namespace rns::link_service {

std::string LinkClientError::message() const {
  switch (kind) {
    case Kind::TransportClosed:
      return "transport channel closed or full";
    case Kind::TimedOutWaiting:
      return "timed out waiting for " + detail;
    case Kind::IdentityUnknown:
      return "could not discover remote identity public key for destination";
    case Kind::ProofRejected:
      return "link proof validation failed: " + detail;
    case Kind::LinkFailed:
      return "link establishment failed: " + detail;
    case Kind::NoSigningKey:
      return "local identity has no signing key (cannot identify on link)";
    case Kind::EncryptionFailure:
      return "encryption failure on link: " + detail;
    case Kind::UnexpectedResponse:
      return "unexpected response from remote: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return {};
}

std::string_view link_crypto_error_name(const link::LinkCryptoError& error) {
  return error.kind == link::LinkCryptoError::Kind::EncryptionFailed ? "EncryptionFailed" : "DecryptionFailed";
}

LinkClientError link_client_crypto_failure(std::string_view what, const link::LinkCryptoError& error) {
  // For "identify" and EncryptionFailed the detail becomes "identify: EncryptionFailed", which
  // message() then puts after "encryption failure on link: ".
  std::string detail(what);
  detail += ": ";
  detail += link_crypto_error_name(error);
  return LinkClientError::of(LinkClientError::Kind::EncryptionFailure, std::move(detail));
}

}  // namespace rns::link_service
