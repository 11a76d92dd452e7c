/*
 * Checks the phrase helpers against the real service: a refused phrase, a round trip from a new
 * phrase back to its key, and the message given when the random source fails.
 */
#include "corvanta-runtime/seed_phrase_service.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/recovery_phrase.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/seed/seed_phrase.hpp"

namespace corvanta::runtime::seed_phrase_service_test {
namespace {

TEST(SeedPhraseService, PhrasesOfTheRuntime) {
  const auto& seeds = seed_phrase_service();
  // This phrase stops after 11 words, one short of the 12 that are expected.
  auto refused = identity_from_recovery_phrase(
      seeds, "legal winner thank year wave sausage worth useful legal winner thank");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid recovery phrase — expected 12 valid BIP-39 words");

  auto created = generate_recovery_phrase(seeds);
  ASSERT_TRUE(created.has_value()) << created.error();
  // The tab and the newline imitate untidy pasted input and must not change the derived key.
  auto again = identity_from_recovery_phrase(seeds, "\t" + created->phrase + "\n");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(base::to_hex(*again), base::to_hex(created->private_key));
  // The identity key is the X25519 private key, then the Ed25519 seed, of the phrase's keys.
  auto keys = rns::tolkey::derive_seed_keys(created->phrase);
  ASSERT_TRUE(keys.has_value());
  auto identity = rns::identity::identity_from_private_key(*again);
  ASSERT_TRUE(identity.has_value());
  // Swapped halves would give other public keys, so these two checks pin the order inside the
  // private key.
  EXPECT_EQ(identity->x25519_public(), keys->x25519_public);
  EXPECT_EQ(identity->ed25519_public(), keys->ed25519_public);

  const Bip39SeedPhraseService failing([](std::span<uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("getrandom: no entropy"));
  });
  // The source's own text must not reach the message, so the whole string is compared.
  auto none = generate_recovery_phrase(failing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Could not generate recovery phrase: random source failed");
}

}  // namespace
}  // namespace corvanta::runtime::seed_phrase_service_test
