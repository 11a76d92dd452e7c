/*
 * Tests the AES-CBC functions and the tokens built on them, where a token is a 16-byte IV, padded
 * ciphertext and a 32-byte HMAC-SHA256. The cipher is pinned to known vectors, and the token tests
 * use it and hmac_sha256 directly to take tokens apart or to forge them. The first half of a token
 * key signs and the second half encrypts. Refusals are compared as whole CryptoError values, which
 * keeps a wrong key length distinct from failed authentication.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rns-crypto/crypto.hpp"

namespace rns::crypto {
namespace token_test {

ByteVec unhex(std::string_view text) { return base::from_hex(text).value(); }
// Counts up from first and wraps after 0xFF: from 0x11, element 239 is 0x00. Long plaintexts
// therefore repeat every 256 bytes.
ByteVec range(uint8_t first, size_t n) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}
const CryptoError kAuthFailed{CryptoError::Kind::AuthenticationFailed};

TEST(AesCbc, NistSp800_38aVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* ciphertext;
  };
  const char* iv = "000102030405060708090a0b0c0d0e0f";
  const char* plaintext =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f24"
      "45df4f9b17"
      "ad2b417be66c3710";
  const Case cases[] = {
      {"F.2.1 AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1c"
       "aa1681fac09"
       "120eca307586e1a7"},
      {"F.2.5 AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb0"
       "5e2c39be9fc"
       "da6c19078c6a9d1b"},
  };
  // The plaintext is four whole blocks and the expected ciphertext is just as long, so these
  // functions add no padding of their own; padding belongs to the token functions.
  for (const Case& c : cases) {
    EXPECT_EQ(aes_cbc_encrypt(unhex(c.key), unhex(iv), unhex(plaintext)), unhex(c.ciphertext)) << c.name;
    EXPECT_EQ(aes_cbc_decrypt(unhex(c.key), unhex(iv), unhex(c.ciphertext)), unhex(plaintext)) << c.name;
  }
}

TEST(AesCbc, RejectsWrongSizes) {
  ByteVec iv(16), block(16);
  EXPECT_FALSE(aes_cbc_encrypt(ByteVec(24), iv, block));  // AES-192 is not offered
  EXPECT_FALSE(aes_cbc_encrypt(ByteVec(16), ByteVec(15), block));
  EXPECT_FALSE(aes_cbc_decrypt(ByteVec(32), iv, ByteVec(17)));
}

TEST(Token, LengthFollowsPaddedPlaintext) {
  struct Case {
    size_t plaintext_length;
    size_t token_length;
  };
  // A token is 48 bytes of IV and HMAC plus the padded plaintext. Padding is at least one byte, so
  // 15 bytes fit one block (48 + 16 = 64) while 16 bytes need a second (48 + 32 = 80); 1000 pads
  // to 1008 and gives 1056.
  const Case cases[] = {{0, 64}, {1, 64}, {15, 64}, {16, 80}, {17, 80}, {31, 80}, {32, 96}, {1000, 1056}};
  for (size_t key_length : {32u, 64u}) {
    ByteVec key = range(0x40, key_length);
    for (const Case& c : cases) {
      ByteVec plaintext = range(0x11, c.plaintext_length);
      auto token = token_encrypt(plaintext, key);
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(token->size(), c.token_length) << "plaintext " << c.plaintext_length;
      EXPECT_EQ(token_decrypt(*token, key), plaintext) << "plaintext " << c.plaintext_length;
    }
  }
}

TEST(Token, LayoutIsIvCiphertextHmac) {
  ByteVec key = range(0x80, 64);
  ByteVec plaintext = range(0x01, 20);
  ByteVec token = token_encrypt(plaintext, key).value();
  ByteSpan signing = ByteSpan(key).first(32), encryption = ByteSpan(key).subspan(32);
  ByteSpan iv = ByteSpan(token).first(16);
  // Taking off 48 removes both IV and HMAC: 20 bytes pad to 32, the token is 80 bytes, and 80 - 48
  // = 32.
  ByteSpan ciphertext = ByteSpan(token).subspan(16, token.size() - 48);

  Hash32 mac = hmac_sha256(signing, ByteSpan(token).first(token.size() - 32));
  EXPECT_EQ(ByteVec(token.end() - 32, token.end()), ByteVec(mac.begin(), mac.end()));
  // PKCS#7: 20 bytes take 12 bytes of value 12.
  ByteVec padded(32, 12);
  std::copy(plaintext.begin(), plaintext.end(), padded.begin());
  EXPECT_EQ(aes_cbc_decrypt(encryption, iv, ciphertext), padded);
}

TEST(Token, WrongKeyLengthsAreRejectedFirst) {
  auto encrypted = token_encrypt(ByteVec{1, 2, 3}, ByteVec(48));
  ASSERT_FALSE(encrypted.has_value());
  EXPECT_EQ(encrypted.error(), (CryptoError{CryptoError::Kind::InvalidKeyLength, 48}));

  // Even a token too short to be one reports the key length.
  auto decrypted = token_decrypt(ByteVec(10), ByteVec(33));
  ASSERT_FALSE(decrypted.has_value());
  EXPECT_EQ(decrypted.error(), (CryptoError{CryptoError::Kind::InvalidKeyLength, 33}));
}

TEST(Token, DamagedTokensFailAuthentication) {
  ByteVec key = range(0x20, 32);
  ByteVec token = token_encrypt(range(0, 30), key).value();
  ASSERT_EQ(token.size(), 80u);

  std::vector<std::pair<std::string, ByteVec>> damaged;
  damaged.emplace_back("63 bytes", ByteVec(token.begin(), token.begin() + 63));
  damaged.emplace_back("empty", ByteVec{});
  // Damages each byte of IV, ciphertext and HMAC in turn, moving the flipped bit along by one per
  // byte; byte 10 gets bit 2.
  for (size_t i = 0; i < token.size(); ++i) {
    ByteVec flipped = token;
    flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
    damaged.emplace_back("flip at " + std::to_string(i), flipped);
  }
  // A correct HMAC over a length that is not a multiple of 16.
  ByteVec odd(token.begin(), token.begin() + 33);
  // Signs 16 bytes of IV and 17 of ciphertext with the signing half of the 32-byte key. The 65
  // bytes exceed the shortest token of 64 and the HMAC is right, so the refusal has to come from
  // the ciphertext length.
  Hash32 mac = hmac_sha256(ByteSpan(key).first(16), odd);
  odd.insert(odd.end(), mac.begin(), mac.end());
  damaged.emplace_back("65 bytes with valid hmac", odd);

  for (const auto& [name, bytes] : damaged) {
    auto result = token_decrypt(bytes, key);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), kAuthFailed) << name;
  }
}

TEST(Token, BadPaddingBehindValidHmacFailsAuthentication) {
  // Forge tokens with the right keys whose plaintext ends in invalid padding.
  ByteVec key = range(0x30, 64);
  ByteSpan signing = ByteSpan(key).first(32), encryption = ByteSpan(key).subspan(32);
  ByteVec iv(16, 0x5a);
  std::vector<ByteVec> bad_blocks;
  // Padding never has length 0, since a full block of it is added when the plaintext already fills
  // its last block.
  ByteVec zero_pad(16, 0);
  bad_blocks.push_back(zero_pad);
  // 17 is one more than a block can hold, so no valid padding ends in it.
  ByteVec over_pad(16, 17);
  bad_blocks.push_back(over_pad);
  ByteVec mixed(16, 4);
  mixed[13] = 3;  // last byte says 4, but only three bytes are 4
  bad_blocks.push_back(mixed);
  for (const ByteVec& block : bad_blocks) {
    ByteVec token = iv;
    base::append(token, aes_cbc_encrypt(encryption, iv, block).value());
    // Computed after the ciphertext is appended, so the HMAC matches and only the padding can be
    // refused. The error must equal that of a bad HMAC, so that a caller cannot tell the two
    // apart.
    Hash32 mac = hmac_sha256(signing, token);
    token.insert(token.end(), mac.begin(), mac.end());
    auto result = token_decrypt(token, key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kAuthFailed);
  }
}

TEST(Token, KeySizeSelectsSplitAndCipher) {
  ByteVec key32 = range(0x01, 32);
  ByteVec key64 = key32;
  // key64 begins with the whole of key32, yet its signing half is 32 bytes instead of 16, so the
  // HMAC no longer matches.
  base::append(key64, range(0x90, 32));
  ByteVec token = token_encrypt(ByteVec{'h', 'i'}, key32).value();
  auto result = token_decrypt(token, key64);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kAuthFailed);
}

TEST(Token, EachEncryptionUsesFreshIv) {
  ByteVec key = range(0x07, 32);
  ByteVec plaintext = range(0x00, 40);
  ByteVec first = token_encrypt(plaintext, key).value();
  ByteVec second = token_encrypt(plaintext, key).value();
  EXPECT_NE(ByteVec(first.begin(), first.begin() + 16), ByteVec(second.begin(), second.begin() + 16));
  EXPECT_NE(first, second);
}

TEST(Token, MutatedTokensNeverDecrypt) {
  // The fixed seed repeats the same plaintexts and mutation choices on every run, though the
  // tokens still differ through their fresh IVs.
  std::mt19937 rng(0xC0FFEE);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  ByteVec key = range(0x33, 64);
  for (int round = 0; round < 2000; ++round) {
    ByteVec plaintext(below(70));
    for (auto& b : plaintext) b = byte();
    ByteVec token = token_encrypt(plaintext, key).value();
    ASSERT_EQ(token_decrypt(token, key), plaintext);

    ByteVec mutated = token;
    switch (round % 4) {
      case 0: {  // one to three bit flips
        size_t flips = 1 + below(3);
        for (size_t f = 0; f < flips; ++f)
          mutated[below(mutated.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      }
      case 1:  // truncation
        // below gives 0 to size - 1, so the result is always shorter and may be empty.
        mutated.resize(below(mutated.size()));
        break;
      case 2: {  // extension
        size_t extra = 1 + below(40);
        for (size_t e = 0; e < extra; ++e) mutated.push_back(byte());
        break;
      }
      case 3:  // random bytes of a plausible length
        mutated.resize(below(160));
        for (auto& b : mutated) b = byte();
        break;
    }
    if (mutated == token) continue;  // flips that cancelled out
    auto result = token_decrypt(mutated, key);
    ASSERT_FALSE(result.has_value()) << "round " << round;
    EXPECT_EQ(result.error(), kAuthFailed) << "round " << round;
  }
}

}  // namespace token_test
}  // namespace rns::crypto
