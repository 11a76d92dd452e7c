/*
 * Pins the exact error texts, the byte helpers, the access-code salt and the basic behaviour of
 * the random source. Most tests run a table of cases through one function, so a new case is one
 * more row.
 */
#include <gtest/gtest.h>

#include "rns-crypto/crypto.hpp"

namespace rns::crypto {
namespace helpers_test {

// Only the first case sets a length, and 48 must appear in its text; the others leave it at 0 and
// must not mention it.
TEST(CryptoError, MessagesMatchTheirCases) {
  struct Case {
    CryptoError error;
    const char* text;
  };
  const Case cases[] = {
      {{CryptoError::Kind::InvalidKeyLength, 48}, "invalid key length: expected 32 or 64, got 48"},
      {{CryptoError::Kind::TokenTooShort}, "token too short for decryption"},
      {{CryptoError::Kind::AuthenticationFailed}, "authentication failed"},
      {{CryptoError::Kind::DecryptionFailed}, "decryption failed"},
      {{CryptoError::Kind::EncryptionFailed}, "encryption failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(KeyError, MessagesAndDebugNames) {
  struct Case {
    KeyError::Kind kind;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {KeyError::Kind::VerificationFailed, "signature verification failed", "VerificationFailed"},
      {KeyError::Kind::InvalidPublicKey, "invalid public key bytes", "InvalidPublicKey"},
      {KeyError::Kind::InvalidSignature, "invalid signature bytes", "InvalidSignature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyError{c.kind}.message(), c.text);
    EXPECT_EQ(KeyError{c.kind}.debug_name(), c.debug);
  }
}

// A byte below 0x10 keeps its leading zero, so 0x0f becomes "0f" and the text is twice as long as
// the input.
TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(to_hex(ByteVec{0x00, 0xAB}), "00ab");
  EXPECT_EQ(to_hex(ByteVec{0x0f, 0xf0, 0x7e}), "0ff07e");
}

TEST(SplitHashmap, KeepsWholeFourBytePieces) {
  struct Case {
    size_t length;
    size_t pieces;
  };
  // Lengths on and between multiples of four: 3 bytes make no piece, and 10 make two.
  const Case cases[] = {{0, 0}, {3, 0}, {4, 1}, {10, 2}, {12, 3}};
  for (const Case& c : cases) {
    ByteVec data(c.length);
    // Each byte equals its index, so piece p must hold 4p to 4p+3; piece 1 is 4, 5, 6, 7.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    auto pieces = split_hashmap(data);
    // Stops the test on a wrong count, before the loop compares contents.
    ASSERT_EQ(pieces.size(), c.pieces) << c.length;
    for (size_t p = 0; p < pieces.size(); ++p) {
      EXPECT_EQ(pieces[p], (std::array<uint8_t, 4>{uint8_t(4 * p), uint8_t(4 * p + 1), uint8_t(4 * p + 2),
                                                   uint8_t(4 * p + 3)}));
    }
  }
}

TEST(IfacSalt, DecodesToTheProtocolConstant) {
  auto salt = ifac_salt();
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(to_hex(*salt), "adf54d882c9a9b80771eb4995d702d4a3e733391b2a0f53f416d9f907e55cff8");
}

TEST(RandomBytes, GivesRequestedCountAndVaries) {
  EXPECT_TRUE(random_bytes(0).empty());
  ByteVec a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so equality means the source repeats
  // itself.
  EXPECT_NE(a, b);
}

}  // namespace helpers_test
}  // namespace rns::crypto
