/*
 * Checks the byte layout of the PIV management commands, the block cipher under the management key
 * and the reading of a generated public key, with no card session involved. Expected commands are
 * written out as hex, so a changed tag, length or order shows up as a byte difference. The cipher
 * cases run encryption first and feed its output to decryption.
 */
#include "rns-tolkey/mgmt/piv_mgmt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "rns-tolkey/transport/fake_pcsc_testing.hpp"

namespace rns::tolkey {
namespace {

using testing::hex;

TEST(PivMgmt, CommandsHaveTheKeysLayout) {
  // Lc 0b is 11: the two bytes ac 09 and the nine they cover, three 3-byte TLVs.
  EXPECT_EQ(generate_key_in_slot(0x9A, kAlgorithmEd25519), hex("0047009a0bac098001e0aa0102ab0101"));
  crypto::Key32 key;
  key.fill(0x11);
  // Algorithm and slot travel as P1 and P2 here (e1 9d). Lc 28 is 40: 2 + 32 for the key and 3
  // each for the PIN and touch policies.
  EXPECT_EQ(import_key_to_slot(0x9D, kAlgorithmX25519, kKeyTagX25519, key, kTouchCached),
            hex("00fee19d28"
                "0820" +
                std::string(64, '1') + "aa0102ab0103"));
  const base::ByteVec block8(8, 0x22);
  EXPECT_EQ(mgmt_general_authenticate(kMgmtTripleDes, block8, block8),
            hex("0087039b167c148008222222222222222281082222222222222222"));
}

TEST(PivMgmt, EcbRefusesWrongKeysAndUnalignedInput) {
  struct Case {
    uint8_t algorithm;
    size_t length;
    std::string error;  // empty: success
  };
  // The default key has 24 bytes, which fits Triple DES and AES-192 only. The successful lengths
  // are two blocks each, 2 x 8 and 2 x 16, as the comparison of halves below needs.
  const Case cases[] = {
      {kMgmtTripleDes, 16, ""},
      {kMgmtAes192, 32, ""},
      {kMgmtAes128, 16, "invalid .hwid file: management key length 24 does not match algorithm 0x08 (expected 16)"},
      {kMgmtAes256, 16, "invalid .hwid file: management key length 24 does not match algorithm 0x0C (expected 32)"},
      {0x05, 8, "unsupported device: unsupported management-key algorithm 0x05"},
      {kMgmtTripleDes, 0, "invalid .hwid file: management-key ECB input not block-aligned: 0 bytes (block 8)"},
      {kMgmtAes192, 8, "invalid .hwid file: management-key ECB input not block-aligned: 8 bytes (block 16)"},
  };
  for (const auto& c : cases) {
    const base::ByteVec data(c.length, 0x5A);
    auto encrypted = mgmt_ecb_encrypt(c.algorithm, data);
    EXPECT_EQ(encrypted ? "" : encrypted.error().message(), c.error) << int(c.algorithm) << " " << c.length;
    if (!encrypted) continue;
    EXPECT_EQ(encrypted->size(), data.size());
    EXPECT_NE(*encrypted, data);
    // Two equal blocks, ciphered each on its own, give equal output.
    const auto half = static_cast<std::ptrdiff_t>(encrypted->size() / 2);
    EXPECT_TRUE(std::equal(encrypted->begin(), encrypted->begin() + half, encrypted->begin() + half));
    auto decrypted = mgmt_ecb_decrypt(c.algorithm, *encrypted);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, data);
  }
}

TEST(PivMgmt, GeneratedKeyIsTheThirtyTwoBytesUnderTag86) {
  EXPECT_EQ(parse_generated_public_key(hex("7f492286"
                                           "20" +
                                           std::string(64, 'a')))
                .value(),
            testing::filled(0xAA));
  // A well-formed 7f49 template that holds tag 87 but no 86.
  EXPECT_EQ(parse_generated_public_key(hex("7f4903870100")).error(), HardwareKeyError::apdu(0x6A, 0x80));
  EXPECT_EQ(parse_generated_public_key(hex("7f49438641" + std::string(130, 'a'))).error().message(),
            "invalid .hwid file: expected 32-byte public key, got 65 bytes");
}

}  // namespace
}  // namespace rns::tolkey
