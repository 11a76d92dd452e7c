/*
 * Runs Ed25519 and X25519 on the vectors of RFC 8032 and RFC 7748 and on the edges of their input:
 * altered signatures, bytes that encode no point, second encodings of a point and low-order peer
 * keys. Vectors are kept as hex and decoded by small helpers. The raw-byte functions and the key
 * classes are given the same vectors, so both forms must agree. The class tests also copy, move
 * and assign keys to exercise the shared ownership beneath them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "rns-crypto/crypto.hpp"

namespace rns::crypto {
namespace keys_test {

// value() throws when a decoding step yields nothing, so a mistyped vector stops the test instead
// of comparing wrong bytes.
Key32 key32(std::string_view hex) { return base::to_array<32>(base::from_hex(hex).value()).value(); }
Signature sig64(std::string_view hex) { return base::to_array<64>(base::from_hex(hex).value()).value(); }
ByteVec unhex(std::string_view hex) { return base::from_hex(hex).value(); }

// One signing vector, in hex except for the name: a 32-byte seed and public key, a message that
// may be empty, and a 64-byte signature.
struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// The messages are 0, 1 and 2 bytes long; the empty one takes the branch that passes a dummy
// byte's address to libcrypto. Other tests pick rows by index, so order matters: the alteration
// test flips a bit in the message of row 2, which must not be empty.
const Ed25519Vector kRfc8032Vectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141"
     "438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d29"
     "1612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027be"
     "ceea1ec40a"},
};

// Ed25519 signing is deterministic, so signatures can be compared byte for byte.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032Vectors) {
    Key32 seed = key32(v.seed);
    Key32 public_key = key32(v.public_key);
    ByteVec message = unhex(v.message);
    EXPECT_EQ(ed25519_public_from_seed(seed), public_key) << v.name;
    EXPECT_EQ(ed25519_sign(seed, message), sig64(v.signature)) << v.name;
    EXPECT_TRUE(ed25519_verify(public_key, message, sig64(v.signature)).has_value()) << v.name;
    EXPECT_TRUE(ed25519_public_key_valid(public_key)) << v.name;
  }
}

TEST(Ed25519, ABuiltKeySignsLikeItsSeedThroughCopiesMovesAndThreads) {
  std::vector<Ed25519PrivateKey> built;
  // There is no reserve(), so growth of the vector also relocates keys already built.
  for (const auto& v : kRfc8032Vectors) built.emplace_back(key32(v.seed));
  Ed25519PrivateKey copy = built[1];
  Ed25519PrivateKey moved = std::move(copy);
  // Starts out sharing key 0 so that the assignment has an old reference to drop; built[0] must
  // still sign afterwards.
  Ed25519PrivateKey assigned = built[0];
  assigned = moved;
  {
    const Ed25519PrivateKey gone = built[1];  // a copy's end leaves the others whole
  }
  // Comes after the copy above has ended, so a reference dropped once too often would hit a key
  // still used here.
  for (size_t i = 0; i < std::size(kRfc8032Vectors); ++i) {
    const auto& v = kRfc8032Vectors[i];
    EXPECT_EQ(built[i].public_key(), key32(v.public_key)) << v.name;
    EXPECT_EQ(built[i].sign(unhex(v.message)), sig64(v.signature)) << v.name;
  }
  const ByteVec message = unhex(kRfc8032Vectors[1].message);
  const Signature expected = sig64(kRfc8032Vectors[1].signature);
  EXPECT_EQ(moved.sign(message), expected);
  EXPECT_EQ(assigned.sign(message), expected);
  // One key object shared by threads signing at once.
  std::vector<std::thread> threads;
  // Threads only count mismatches; the expectation is checked once, after all have been joined.
  std::atomic<int> wrong{0};
  // The lambda captures its key by value, so references are also dropped from several threads.
  // `message` and `expected` are captured by reference and only read, and they outlive the threads
  // because of the join below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, key = assigned] {
      for (int i = 0; i < 50; ++i)
        if (key.sign(message) != expected) ++wrong;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Ed25519, AlteredMessageOrSignatureFailsVerification) {
  const auto& v = kRfc8032Vectors[2];
  Key32 public_key = key32(v.public_key);
  ByteVec message = unhex(v.message);
  Signature sig = sig64(v.signature);

  ByteVec other_message = message;
  // af82 becomes ae82, a change of a single bit.
  other_message[0] ^= 1;
  Signature other_sig = sig;
  // Byte 10 lies in R, the first 32 bytes, so S keeps its valid range and it is the signature
  // equation that fails.
  other_sig[10] ^= 0x80;
  Key32 other_key = key32(kRfc8032Vectors[0].public_key);

  const KeyError failed{KeyError::Kind::VerificationFailed};
  EXPECT_EQ(ed25519_verify(public_key, other_message, sig).error(), failed);
  EXPECT_EQ(ed25519_verify(public_key, message, other_sig).error(), failed);
  // The other key is itself a proper one, so the error must be VerificationFailed and not
  // InvalidPublicKey.
  EXPECT_EQ(ed25519_verify(other_key, message, sig).error(), failed);
}

TEST(Ed25519, PublicKeyValidityFollowsPointDecompression) {
  Key32 not_a_point{};
  not_a_point[0] = 2;  // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square mod p
  // With no root at all, the sign bit has nothing to pick from, so setting it must not change the
  // verdict.
  Key32 not_a_point_with_sign = not_a_point;
  not_a_point_with_sign[31] |= 0x80;
  Key32 identity{};
  identity[0] = 1;  // y = 1: the neutral point
  Key32 rfc_key_other_sign = key32(kRfc8032Vectors[0].public_key);
  rfc_key_other_sign[31] ^= 0x80;  // the sign bit only picks the root

  EXPECT_FALSE(ed25519_public_key_valid(not_a_point));
  EXPECT_FALSE(ed25519_public_key_valid(not_a_point_with_sign));
  EXPECT_TRUE(ed25519_public_key_valid(identity));
  EXPECT_TRUE(ed25519_public_key_valid(rfc_key_other_sign));
  // Sixteen seeds, each one byte repeated 32 times. Only about half of all y values belong to a
  // point, so a wrong formula would hardly accept all sixteen derived keys.
  for (uint8_t seed_byte = 0; seed_byte < 16; ++seed_byte) {
    Key32 seed;
    seed.fill(seed_byte);
    EXPECT_TRUE(ed25519_public_key_valid(ed25519_public_from_seed(seed)));
  }

  // A signature can never check out against bytes that are not a point.
  Signature sig = ed25519_sign(key32(kRfc8032Vectors[0].seed), {});
  EXPECT_FALSE(ed25519_verify(not_a_point, {}, sig).has_value());
}

// Encodings at the edges of RFC 8032's decoding: y must be below p, and x = 0 (y = 1 or
// y = p - 1) has no negative, so its sign bit must be clear.
TEST(Ed25519, PublicKeyMustBeTheCanonicalEncodingOfItsPoint) {
  struct Case {
    const char* name;
    const char* key;
    bool valid;
  };
  // The hex is little-endian: the first byte is the lowest, and a last byte of ff instead of 7f
  // adds the sign bit. y = p and y = p + 1 reduce to 0 and 1, which the table accepts in their own
  // form, so only the range check can refuse them. y = 0 has a non-zero x, so both of its signs
  // are valid.
  const Case cases[] = {
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p with sign", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 1 with sign", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1 with sign", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = 1", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = 0", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 0 with sign", "0000000000000000000000000000000000000000000000000000000000000080", true},
      {kRfc8032Vectors[0].name, kRfc8032Vectors[0].public_key, true},
      {kRfc8032Vectors[1].name, kRfc8032Vectors[1].public_key, true},
      {kRfc8032Vectors[2].name, kRfc8032Vectors[2].public_key, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ed25519_public_key_valid(key32(c.key)), c.valid) << c.name;
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* result;
  };
  // The second u ends in 93, so its top bit is set; RFC 7748 has that bit ignored, and the row
  // passes only if it is.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // An optional is compared with a plain key here, so an empty result fails as well.
  for (const Case& c : cases) {
    // The scalars are unclamped: clamping must happen inside.
    EXPECT_EQ(x25519_shared_secret(key32(c.scalar), key32(c.u)), key32(c.result)) << c.scalar;
  }
}

TEST(X25519, Rfc7748IteratedVector) {
  Key32 k{};
  // Scalar and u both start as 9, the u coordinate of X25519's base point.
  k[0] = 9;
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    Key32 next = x25519_shared_secret(k, u).value();
    // The old scalar becomes the next u, so it has to be saved before k is overwritten.
    u = k;
    k = next;
    // Checking the first round apart tells a wrong multiplication from a mistake in the iteration.
    if (i == 1) {
      EXPECT_EQ(k, key32("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, key32("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748DiffieHellman) {
  Key32 alice_private = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  Key32 bob_private = key32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  Key32 alice_public = x25519_public_from_private(alice_private);
  Key32 bob_public = x25519_public_from_private(bob_private);
  EXPECT_EQ(alice_public, key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob_public, key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(x25519_shared_secret(alice_private, bob_public), shared);
  EXPECT_EQ(x25519_shared_secret(bob_private, alice_public), shared);
}

// u = 0 and u = 1 are points of small order. A clamped scalar is a multiple of 8, which takes them
// to the all-zero result whatever the private key is, so both forms must return an empty optional.
TEST(X25519, LowOrderPeerKeyGivesNoSecret) {
  Key32 private_key = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  Key32 zero{};
  Key32 one{};
  one[0] = 1;
  EXPECT_FALSE(x25519_shared_secret(private_key, zero).has_value());
  EXPECT_FALSE(x25519_shared_secret(private_key, one).has_value());
  EXPECT_FALSE(X25519PrivateKey(private_key).shared_secret(zero).has_value());
  EXPECT_FALSE(X25519PrivateKey(private_key).shared_secret(one).has_value());
}

TEST(X25519, ABuiltKeyAgreesLikeItsRawBytesThroughCopiesAndMoves) {
  const Key32 alice_private = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Key32 bob_public = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const X25519PrivateKey built(alice_private);
  EXPECT_EQ(built.public_key(), key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // Unclamped scalars are clamped inside, as for the raw form.
  for (const auto& c : {std::pair{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                                  "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"},
                        std::pair{"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                                  "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"}}) {
    // Compared with the raw form and not with fixed bytes; the vector test above ties the raw form
    // to the RFC's results.
    EXPECT_EQ(X25519PrivateKey(key32(c.first)).shared_secret(key32(c.second)),
              x25519_shared_secret(key32(c.first), key32(c.second)));
  }

  X25519PrivateKey copy = built;
  X25519PrivateKey moved = std::move(copy);
  // Starts with a different private key, so an assignment that did nothing would show up as a
  // wrong secret below.
  X25519PrivateKey assigned(key32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  assigned = moved;
  // Self-assignment must neither drop the key nor lose its reference.
  assigned = assigned;
  {
    const X25519PrivateKey gone = built;  // a copy's end leaves the others whole
  }
  // `built` is const and the other two are not, so the casts give the list a single pointer type.
  for (const X25519PrivateKey* key : {&built, static_cast<const X25519PrivateKey*>(&moved),
                                      static_cast<const X25519PrivateKey*>(&assigned)}) {
    EXPECT_EQ(key->shared_secret(bob_public), shared);
  }
}

}  // namespace keys_test
}  // namespace rns::crypto
