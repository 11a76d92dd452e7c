/*
 * Pins the exact display text of each LinkClientError kind with one table of errors and expected
 * strings.
 */
#include "rns-link-service/link_client/error.hpp"

#include <gtest/gtest.h>

namespace rns::link_service::link_client_error_test {
namespace {

using Kind = LinkClientError::Kind;

TEST(LinkClientErrorTest, DisplayTextsArePrefixAndDetail) {
  struct Case {
    LinkClientError error;
    const char* text;
  };
  // Each Kind has at least one row. The two EncryptionFailure rows are built by
  // link_client_crypto_failure rather than by of(), so they also check how prefix, step and error
  // name are joined, once for each of the two crypto names.
  const Case cases[] = {
      {LinkClientError::of(Kind::TransportClosed), "transport channel closed or full"},
      {LinkClientError::of(Kind::TimedOutWaiting, std::string(kWaitAnnounce)),
       "timed out waiting for path/announce discovery"},
      {LinkClientError::of(Kind::TimedOutWaiting, std::string(kWaitOverall)), "timed out waiting for overall query"},
      {LinkClientError::of(Kind::IdentityUnknown), "could not discover remote identity public key for destination"},
      {LinkClientError::of(Kind::ProofRejected, "invalid signature"),
       "link proof validation failed: invalid signature"},
      {LinkClientError::of(Kind::LinkFailed, "destination channel closed"),
       "link establishment failed: destination channel closed"},
      {LinkClientError::of(Kind::NoSigningKey), "local identity has no signing key (cannot identify on link)"},
      {link_client_crypto_failure("identify", {link::LinkCryptoError::Kind::EncryptionFailed}),
       "encryption failure on link: identify: EncryptionFailed"},
      {link_client_crypto_failure("response decrypt", {link::LinkCryptoError::Kind::DecryptionFailed}),
       "encryption failure on link: response decrypt: DecryptionFailed"},
      {LinkClientError::of(Kind::UnexpectedResponse, "completed resource disappeared"),
       "unexpected response from remote: completed resource disappeared"},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the expected text is what tells which row failed.
    SCOPED_TRACE(c.text);
    // message() returns a std::string, so this compares characters and not pointers. EXPECT lets
    // the remaining rows run after a mismatch.
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace rns::link_service::link_client_error_test
