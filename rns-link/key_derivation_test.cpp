/*
 * Tests that two ends with swapped key pairs reach one key, that refusals carry their texts, and
 * that moved or wiped keys are empty. Key pairs are random on each run, so the tests compare
 * results with each other and not with fixed vectors.
 */
#include "rns-link/key_derivation.hpp"

#include <gtest/gtest.h>

namespace rns::link::key_derivation_test {
namespace {

using rns::crypto::Key32;

Key32 secret() {
  Key32 key{};
  rns::crypto::random_fill(key);
  return key;
}

TEST(KeyDerivationTest, BothEndsDeriveTheSameKeyOfTheModesLength) {
  const Key32 a = secret();
  const Key32 b = secret();
  const base::Hash16 link_id{1, 2, 3};
  struct Case {
    uint8_t mode;
    size_t half;
  };
  for (const Case c : {Case{kModeAes128, 16}, Case{kModeAes256, 32}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Each end combines its own secret with the other's public key; X25519 gives both the same
    // shared secret.
    auto at_a = derive_link_keys(a, rns::crypto::x25519_public_from_private(b), link_id, c.mode);
    auto at_b = derive_link_keys(b, rns::crypto::x25519_public_from_private(a), link_id, c.mode);
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(*at_a, *at_b);
    EXPECT_EQ(at_a->signing_half().size(), c.half);
    EXPECT_EQ(at_a->encryption_half().size(), c.half);

    auto token = link_encrypt(*at_a, base::as_span("hello over the link"));
    ASSERT_TRUE(token.has_value());
    // Decrypting at the other end shows that the halves agree in use as well as in comparison.
    auto plain = link_decrypt(*at_b, *token);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello over the link");
  }
  // Another link id salts another key.
  auto other = derive_link_keys(a, rns::crypto::x25519_public_from_private(b), base::Hash16{9}, kModeAes256);
  // Secret, peer and mode match the call above, so the link id alone accounts for the difference.
  auto same = derive_link_keys(a, rns::crypto::x25519_public_from_private(b), link_id, kModeAes256);
  EXPECT_NE(*other, *same);
}

TEST(KeyDerivationTest, RefusalsCarryTheirTexts) {
  auto unsupported = derive_link_keys(secret(), rns::crypto::x25519_public_from_private(secret()), {}, 2);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported encryption mode: 2");

  auto key = derive_link_keys(secret(), rns::crypto::x25519_public_from_private(secret()), {}, kModeAes256);
  auto wrong = derive_link_keys(secret(), rns::crypto::x25519_public_from_private(secret()), {}, kModeAes256);
  auto token = link_encrypt(*key, base::as_span("x"));
  // Three ways to fail: no bytes, 47 zero bytes, and a well-formed token made under a different
  // key.
  for (const base::ByteVec& bad : {base::ByteVec{}, base::ByteVec(47, 0), *token}) {
    auto plain = link_decrypt(*wrong, bad);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), "decryption failed");
  }
  // A default key has empty halves, so its token key has no bytes and encryption is refused.
  EXPECT_EQ(link_encrypt(DerivedLinkKey{}, base::as_span("x")).error().message(), "encryption failed");
}

TEST(KeyDerivationTest, MovedAndWipedKeysHoldNothing) {
  auto key = derive_link_keys(secret(), rns::crypto::x25519_public_from_private(secret()), {}, kModeAes256);
  // Copied before the move, to have something to compare the moved key with.
  DerivedLinkKey copy = *key;
  DerivedLinkKey moved = std::move(*key);
  // Reading the moved-from key is intended: the move constructor wipes its source, so its state is
  // defined.
  EXPECT_TRUE(key->signing_half().empty());
  EXPECT_EQ(moved, copy);
  // Wiped only after the comparison above, which needs its contents.
  copy.wipe();
  EXPECT_TRUE(copy.signing_half().empty() && copy.encryption_half().empty());
}

}  // namespace
}  // namespace rns::link::key_derivation_test
