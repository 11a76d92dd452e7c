/*
 * Checks identities from creation to use: key layout and hash, error texts, signing, encryption,
 * ratchet order, key limits and hardware signers. Fixed key vectors pin the derived values, while
 * generated identities serve the round trips, where one side encrypts with public keys and the
 * other decrypts with private ones. The hardware tests put the same fixed private key behind a
 * software signer, so their results can be compared with the constants used for local keys.
 */
#include "rns-identity/identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rns-identity/software_signer.hpp"

namespace rns::identity {
namespace identity_test {

// For well-formed literals only: the decoded optional is dereferenced unchecked.
ByteVec hex(std::string_view text) { return *base::from_hex(text); }

// X25519 private key of RFC 7748 section 6.1 and the Ed25519 seed of RFC 8032 test 1,
// with their public keys: the identity layout is checked against known answers.
const ByteVec kPrivateKey = hex(
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const ByteVec kPublicKey = hex(
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// 16 bytes, the length of the truncated hash.
const ByteVec kIdentityHash = hex("48f7e3807dce41a286611331ddfbe99d");
// The 64-byte signature of the empty message under the seed in the second half of kPrivateKey.
const ByteVec kEmptyMessageSignature = hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

Identity known_identity() { return *identity_from_private_key(kPrivateKey); }

// Brings fixed-size arrays and spans to one type, so that they compare directly with the ByteVec
// constants.
ByteVec to_vec(ByteSpan s) { return ByteVec(s.begin(), s.end()); }

// Length of a token: a 16-byte IV, the padded ciphertext and 32 closing bytes. Padding always adds
// 1 to 16 bytes, so a full block gains another one: 9 bytes give 16 + 16 + 32 = 64, and 16 bytes
// give 16 + 32 + 32 = 80.
size_t token_length(size_t plaintext_length) { return 16 + 16 * (plaintext_length / 16 + 1) + 32; }

TEST(IdentityTest, PrivateKeyOfWrongLengthIsRejectedWithItsLength) {
  // Includes the empty key, one half alone, the neighbours of 64 and a doubled key.
  for (size_t length : {0u, 32u, 63u, 65u, 128u}) {
    ByteVec key(length, 0x11);
    auto identity = identity_from_private_key(key);
    ASSERT_FALSE(identity.has_value()) << length;
    EXPECT_EQ(identity.error(), IdentityError::invalid_private_key_length(length));
    EXPECT_EQ(identity.error().message(),
              "invalid private key length: expected 64, got " + std::to_string(length));
  }
}

TEST(IdentityTest, KnownPrivateKeyGivesKnownPublicKeyHashAndSignature) {
  // The second round rebuilds the identity from the same bytes and must reach the same values,
  // signature included.
  for (int round = 0; round < 2; ++round) {
    Identity identity = known_identity();
    EXPECT_EQ(to_vec(identity.public_key()), kPublicKey);
    EXPECT_EQ(to_vec(identity.hash()), kIdentityHash);
    EXPECT_EQ(to_vec(*identity.private_key()), kPrivateKey);
    EXPECT_EQ(to_vec(*identity.x25519_private()), ByteVec(kPrivateKey.begin(), kPrivateKey.begin() + 32));
    EXPECT_EQ(to_vec(*identity.ed25519_seed()), ByteVec(kPrivateKey.begin() + 32, kPrivateKey.end()));
    EXPECT_EQ(to_vec(*identity_sign(identity, {})), kEmptyMessageSignature);
  }
}

TEST(IdentityTest, HashIsTruncatedSha256OfPublicKeyAndPublicIdentityAgrees) {
  Identity full = identity_generate();
  Hash32 digest = crypto::full_hash(full.public_key());
  // Walks the 16 bytes of the identity hash against the start of the 32-byte digest, so the
  // truncation must keep the leading bytes.
  EXPECT_TRUE(std::equal(full.hash().begin(), full.hash().end(), digest.begin()));

  auto checked = identity_from_public_key(full.public_key());
  ASSERT_TRUE(checked.has_value());
  // Both ways to a public identity must agree. The unchecked one gets a key from a generated
  // identity, which meets its precondition of a valid Ed25519 half.
  for (const Identity& public_only : {*checked, identity_from_verified_public_key(full.public_key())}) {
    EXPECT_EQ(public_only.hash(), full.hash());
    EXPECT_EQ(public_only.public_key(), full.public_key());
    EXPECT_FALSE(public_only.private_key().has_value());
    EXPECT_FALSE(public_only.can_sign());
  }
}

TEST(IdentityTest, GeneratedIdentitiesDiffer) {
  EXPECT_NE(identity_generate().public_key(), identity_generate().public_key());
}

TEST(IdentityTest, MalformedPublicKeyIsRejected) {
  ByteVec short_key(63, 0x01);
  EXPECT_EQ(identity_from_public_key(short_key), std::unexpected(IdentityError::invalid_public_key_length(63)));

  // y = 2 has no x on the curve.
  ByteVec off_curve = kPublicKey;
  // Only the Ed25519 half is replaced, so the X25519 half cannot cause the rejection. The encoding
  // is little-endian, so 0x02 in byte 32 followed by zeros means y = 2.
  std::fill(off_curve.begin() + 32, off_curve.end(), 0);
  off_curve[32] = 0x02;
  auto identity = identity_from_public_key(off_curve);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind, IdentityError::Kind::Ed25519);
  EXPECT_EQ(identity.error().message(), "ed25519 error: invalid public key bytes");
}

// Has one case for each error kind, checking the display text and the case name side by side.
TEST(IdentityTest, ErrorTexts) {
  struct Case {
    IdentityError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {IdentityError::invalid_private_key_length(63), "invalid private key length: expected 64, got 63",
       "InvalidPrivateKeyLength"},
      {IdentityError::invalid_public_key_length(65), "invalid public key length: expected 64, got 65",
       "InvalidPublicKeyLength"},
      {IdentityError::verification_failed(), "signature verification failed", "VerificationFailed"},
      {IdentityError::decryption_failed(), "decryption failed", "DecryptionFailed"},
      {IdentityError::ed25519(crypto::KeyError{crypto::KeyError::Kind::InvalidSignature}),
       "ed25519 error: invalid signature bytes", "Ed25519"},
      {IdentityError::from_io(base::IoError::other("disk on fire")), "io error: disk on fire", "Io"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug_name(), c.debug);
  }
}

TEST(IdentityTest, MessageEncryptedToPublicIdentityDecryptsOnlyWithItsPrivateKey) {
  Identity alice = identity_generate();
  Identity bob = identity_generate();
  Identity bob_public = *identity_from_public_key(bob.public_key());
  const ByteVec plaintext = {'h', 'e', 'l', 'l', 'o', ' ', 'b', 'o', 'b'};

  auto ciphertext = identity_encrypt(bob_public, plaintext);
  ASSERT_TRUE(ciphertext.has_value());
  // For the 9-byte plaintext this is 32 bytes of ephemeral key plus a 64-byte token, 96 in all.
  EXPECT_EQ(ciphertext->size(), 32 + token_length(plaintext.size()));
  EXPECT_EQ(identity_decrypt(bob, *ciphertext), plaintext);
  // A wrong private key and a missing one give the same error, so a caller cannot tell them apart
  // by it.
  EXPECT_EQ(identity_decrypt(alice, *ciphertext), std::unexpected(IdentityError::decryption_failed()));
  EXPECT_EQ(identity_decrypt(bob_public, *ciphertext), std::unexpected(IdentityError::decryption_failed()));

  // A fresh ephemeral key and IV every time.
  auto again = identity_encrypt(bob_public, plaintext);
  EXPECT_FALSE(std::equal(again->begin(), again->begin() + 32, ciphertext->begin()));
  // Bytes 32 to 47 are the IV at the head of the token, right after the ephemeral key.
  EXPECT_FALSE(std::equal(again->begin() + 32, again->begin() + 48, ciphertext->begin() + 32));
  EXPECT_EQ(identity_decrypt(bob, *again), plaintext);
}

TEST(IdentityTest, EmptyPlaintextRoundTrips) {
  Identity bob = identity_generate();
  auto ciphertext = identity_encrypt(bob, {});
  ASSERT_TRUE(ciphertext.has_value());
  // An empty plaintext still fills one padding block: 16 + 16 + 32 = 64 bytes of token after the
  // 32-byte key.
  EXPECT_EQ(ciphertext->size(), 32u + 64u);
  auto plaintext = identity_decrypt(bob, *ciphertext);
  ASSERT_TRUE(plaintext.has_value());
  EXPECT_TRUE(plaintext->empty());
}

TEST(IdentityTest, OneFlippedBitFailsDecryption) {
  Identity bob = identity_generate();
  // 40 bytes are padded to 48, so the token has 96 bytes and the whole ciphertext 128; the loop
  // below therefore flips 1024 bits, one at a time.
  ByteVec plaintext(40);
  for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i);
  const ByteVec ciphertext = *identity_encrypt(*identity_from_public_key(bob.public_key()), plaintext);
  ASSERT_EQ(identity_decrypt(bob, ciphertext), plaintext);

  for (size_t bit = 0; bit < ciphertext.size() * 8; ++bit) {
    ByteVec damaged = ciphertext;
    // Bits count from the lowest of each byte, so bit 255 is the highest bit of byte 31, the last
    // byte of the ephemeral key.
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto result = identity_decrypt(bob, damaged);
    if (bit == 255) {
      // X25519 ignores the top bit of a public key, so this flip still agrees on the secret.
      EXPECT_EQ(result, plaintext);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << "bit " << bit;
    EXPECT_EQ(result.error(), IdentityError::decryption_failed());
  }
}

TEST(IdentityTest, TooShortCiphertextsFail) {
  Identity bob = identity_generate();
  // 0 and 31 cannot hold the ephemeral key, 32 leaves an empty token, and 95 is one byte below the
  // smallest ciphertext, that of an empty plaintext.
  for (size_t length : {0u, 31u, 32u, 32u + 63u}) {
    ByteVec ciphertext(length, 0x42);
    EXPECT_EQ(identity_decrypt(bob, ciphertext), std::unexpected(IdentityError::decryption_failed())) << length;
  }
}

// Encryption takes the public half and decryption the private half, so a test can address a
// message to a ratchet and choose separately whether the receiver holds it.
struct RatchetPair {
  Key32 private_key;
  Key32 public_key;
};

RatchetPair make_ratchet() {
  RatchetPair r;
  crypto::random_fill(r.private_key);
  r.public_key = crypto::x25519_public_from_private(r.private_key);
  return r;
}

TEST(IdentityTest, RatchetKeysAreTriedBeforeTheIdentityKey) {
  Identity bob = identity_generate();
  const RatchetPair target = make_ratchet();
  const RatchetPair other1 = make_ratchet();
  const RatchetPair other2 = make_ratchet();
  const ByteVec plaintext = {1, 2, 3, 4, 5};

  // to_ratchet selects the key the message is encrypted to, and ratchets are the private keys
  // offered for decryption. A message to a ratchet must not open with the identity's own key, as
  // "no ratchets given" shows, while unrelated ratchets must not block a message to that key.
  struct Case {
    const char* name;
    bool to_ratchet;
    std::vector<Key32> ratchets;
    bool decrypts;
  };
  const Case cases[] = {
      {"ratchet alone", true, {target.private_key}, true},
      {"ratchet first", true, {target.private_key, other1.private_key}, true},
      {"ratchet last", true, {other1.private_key, other2.private_key, target.private_key}, true},
      {"ratchet missing", true, {other1.private_key, other2.private_key}, false},
      {"no ratchets given", true, {}, false},
      {"identity key with unrelated ratchets", false, {other1.private_key, other2.private_key}, true},
      {"identity key without ratchets", false, {}, true},
  };
  for (const Case& c : cases) {
    // Left empty, it makes identity_encrypt use the target's X25519 key.
    std::optional<Key32> ratchet;
    if (c.to_ratchet) ratchet = target.public_key;
    auto ciphertext = identity_encrypt(bob, plaintext, ratchet);
    ASSERT_TRUE(ciphertext.has_value()) << c.name;
    auto result = identity_decrypt(bob, *ciphertext, c.ratchets);
    if (c.decrypts) {
      EXPECT_EQ(result, plaintext) << c.name;
    } else {
      EXPECT_EQ(result.error(), IdentityError::decryption_failed()) << c.name;
    }
    // Built keys open the same messages, trying the keys up to the one that fits.
    const std::vector<crypto::X25519PrivateKey> built(c.ratchets.begin(), c.ratchets.end());
    const DecryptScan scan = identity_decrypt_scan(bob, *ciphertext, built);
    EXPECT_EQ(scan.plaintext, c.decrypts ? std::optional(plaintext) : std::nullopt) << c.name;
    // The default limit is SIZE_MAX, so the scan ends by finding the key or running out of keys,
    // not by the limit.
    EXPECT_FALSE(scan.cut_short) << c.name;
    // The expected count starts at every ratchet plus the identity key, which is right both when
    // that last key fits and when none does. A matching ratchet lowers it to its position counted
    // from 1. "ratchet first" gives 1, "ratchet last" 3, and "ratchet missing" 2 + 1 = 3.
    size_t fits = c.ratchets.size() + 1;
    // Messages to the identity key skip the search and keep the full count.
    for (size_t i = 0; c.to_ratchet && i < c.ratchets.size(); ++i) {
      if (c.ratchets[i] == target.private_key) fits = i + 1;
    }
    EXPECT_EQ(scan.keys_tried, fits) << c.name;
  }
}

// Four ratchets and the identity key make five keys to try. One message fits the third key and the
// other the fifth, so each limit can be set exactly at the fitting key or one below it.
TEST(IdentityTest, AKeyLimitStopsTheScanInOrder) {
  Identity bob = identity_generate();
  std::vector<RatchetPair> ring;
  for (int i = 0; i < 4; ++i) ring.push_back(make_ratchet());
  std::vector<crypto::X25519PrivateKey> built;
  for (const auto& r : ring) built.emplace_back(r.private_key);
  const ByteVec plaintext = {9, 8, 7};
  const auto to_third = identity_encrypt(bob, plaintext, ring[2].public_key).value();
  const auto to_identity = identity_encrypt(bob, plaintext).value();

  struct Case {
    const char* name;
    const ByteVec* ciphertext;
    size_t limit;
    bool opens;
    size_t tried;
    bool cut_short;
  };
  // A limit equal to the position of the fitting key is enough and does not count as cut short.
  // With limit 4 all ratchets are tried, yet cut_short is set because the identity key remains.
  const Case cases[] = {
      {"limit reaches the key", &to_third, 3, true, 3, false},
      {"limit one short of the key", &to_third, 2, false, 2, true},
      {"no key allowed", &to_third, 0, false, 0, true},
      {"identity key is the last one", &to_identity, 5, true, 5, false},
      {"limit stops before the identity key", &to_identity, 4, false, 4, true},
  };
  for (const Case& c : cases) {
    const DecryptScan scan = identity_decrypt_scan(bob, *c.ciphertext, built, c.limit);
    EXPECT_EQ(scan.plaintext, c.opens ? std::optional(plaintext) : std::nullopt) << c.name;
    EXPECT_EQ(scan.keys_tried, c.tried) << c.name;
    EXPECT_EQ(scan.cut_short, c.cut_short) << c.name;
  }
  // Too short to hold an ephemeral key: nothing is tried.
  const DecryptScan tiny = identity_decrypt_scan(bob, ByteVec(31, 1), built);
  // Differs from a limit of 0, which also tries no key but reports cut_short.
  EXPECT_FALSE(tiny.plaintext || tiny.cut_short || tiny.keys_tried != 0);
}

TEST(IdentityTest, PublicIdentitySignsAndDecryptsNothing) {
  Identity bob = identity_generate();
  Identity bob_public = *identity_from_public_key(bob.public_key());
  EXPECT_FALSE(identity_sign(bob_public, ByteVec{1, 2, 3}).has_value());
  EXPECT_FALSE(clone_signing_key(bob_public).has_value());
  // Encrypting needs only the public key, so it works on the identity that can neither sign nor
  // decrypt.
  auto ciphertext = identity_encrypt(bob_public, ByteVec{1, 2, 3});
  EXPECT_EQ(identity_decrypt(bob_public, *ciphertext), std::unexpected(IdentityError::decryption_failed()));
}

TEST(IdentityTest, ClonedSigningKeySignsLikeTheIdentity) {
  Identity identity = known_identity();
  auto key = clone_signing_key(identity);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(to_vec(key->public_key()), ByteVec(kPublicKey.begin() + 32, kPublicKey.end()));
  const ByteVec message = {'m', 's', 'g'};
  // Ed25519 signatures are deterministic, so two key objects with the same seed must produce equal
  // bytes.
  EXPECT_EQ(key->sign(message), *identity_sign(identity, message));
}

TEST(IdentityTest, AssignmentReplacesAllKeyMaterial) {
  Identity identity = identity_generate();
  // Goes from a full identity to a public one: the old private parts must disappear, not remain
  // beside the new public key. Both assignments in this test take temporaries, so they run the
  // move assignment.
  identity = *identity_from_public_key(kPublicKey);
  EXPECT_FALSE(identity.x25519_private().has_value());
  EXPECT_FALSE(identity.signing_key().has_value());
  EXPECT_EQ(to_vec(identity.hash()), kIdentityHash);
  identity = known_identity();
  EXPECT_EQ(to_vec(*identity.private_key()), kPrivateKey);
}

// The signer holds the fixed private key, so the known hash and signature apply to hardware
// identities too. Each test gets a new fixture, and with it a signer that has not been set to
// refuse by an earlier test.
class HardwareIdentityTest : public ::testing::Test {
 protected:
  std::shared_ptr<SoftwareSigner> signer = SoftwareSigner::from_private_key(kPrivateKey);
};

TEST_F(HardwareIdentityTest, SignsThroughTheSigner) {
  // Passing the shared pointer by copy leaves the fixture its own reference, through which the
  // test later changes the signer's behaviour.
  auto hardware = identity_with_external_signer(signer->public_key(), signer);
  ASSERT_TRUE(hardware.has_value());
  EXPECT_EQ(to_vec(hardware->hash()), kIdentityHash);
  EXPECT_FALSE(hardware->private_key().has_value());
  EXPECT_FALSE(clone_signing_key(*hardware).has_value());
  EXPECT_EQ(to_vec(*identity_sign(*hardware, {})), kEmptyMessageSignature);

  // A refusal reaches the caller as an empty result, the same as for an identity without any key.
  signer->set_refusing(true);
  EXPECT_FALSE(identity_sign(*hardware, {}).has_value());
}

TEST_F(HardwareIdentityTest, DecryptsThroughTheSignerKeyAgreement) {
  auto hardware = identity_with_external_signer(signer->public_key(), signer);
  const RatchetPair unrelated = make_ratchet();
  const ByteVec plaintext = {9, 8, 7};
  // Encrypted to a plain public identity with the same public key: the sender needs to know
  // nothing about the signer.
  auto ciphertext = identity_encrypt(*identity_from_public_key(kPublicKey), plaintext);
  EXPECT_EQ(identity_decrypt(*hardware, *ciphertext), plaintext);
  // The unrelated ratchet is tried first and fails, and the scan must still go on to the signer.
  EXPECT_EQ(identity_decrypt(*hardware, *ciphertext, std::vector<Key32>{unrelated.private_key}), plaintext);

  signer->set_refusing(true);
  // A refused key agreement is reported like any other failure to decrypt.
  EXPECT_EQ(identity_decrypt(*hardware, *ciphertext), std::unexpected(IdentityError::decryption_failed()));
}

TEST_F(HardwareIdentityTest, ClonesShareTheSignerAndFailureReleasesIt) {
  {
    auto hardware = identity_with_external_signer(signer->public_key(), signer);
    // One reference is the fixture's and one the identity's; the clone below adds a third.
    EXPECT_EQ(signer.use_count(), 2);
    Identity copy = clone_identity(*hardware);
    EXPECT_EQ(signer.use_count(), 3);
    EXPECT_EQ(copy.external_signer(), hardware->external_signer());
    EXPECT_EQ(copy.hash(), hardware->hash());
  }
  // Leaving the block destroys both identities, and only the fixture's reference remains.
  EXPECT_EQ(signer.use_count(), 1);

  // The length is right, so the failure comes from the Ed25519 half, which again encodes y = 2.
  ByteVec off_curve(64, 0);
  off_curve[32] = 0x02;
  auto failed = identity_with_external_signer(off_curve, signer);
  EXPECT_FALSE(failed.has_value());
  // `failed` is still alive here, so the count also shows that the error result holds no reference
  // to the signer.
  EXPECT_EQ(signer.use_count(), 1);
}

}  // namespace identity_test
}  // namespace rns::identity
