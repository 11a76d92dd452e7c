/*
 * Pins the byte layouts, lookups and error texts of the APDU helpers without a card or a reader.
 * Inputs are written as hex strings and turned into bytes, and results go back to hex or message
 * text to be compared. Where many inputs share one check, a table of cases runs through a loop
 * that prints the row's input, so a failing row can be told from the rest. The tests share no
 * state and can run in any order.
 */
#include "rns-tolkey/transport/apdu.hpp"

#include <gtest/gtest.h>

#include "rns-tolkey/transport/fake_pcsc_testing.hpp"

#include "base/bytes.hpp"

namespace rns::tolkey {
namespace {

using testing::hex;

TEST(ApduTest, StatusWordsMapToTheirErrors) {
  using K = HardwareKeyError::Kind;
  struct Case {
    std::string answer;
    std::optional<std::string> data;  // success
    K kind;
    std::string text;
  };
  // The low half of the second byte in 63 CX is the attempts left: C3 gives 3, while C0 means none
  // and counts as locked, just like 69 83. 63 B1 has another high half and stays a plain APDU
  // error. An answer shorter than two bytes holds no status word and is shown as SW=0000.
  const Case cases[] = {
      {"01029000", "0102", K::NoToken, ""},
      {"63c3", {}, K::PinIncorrect, "PIN verification failed (3 attempts remaining)"},
      {"63c0", {}, K::PinLocked, "PIN locked \u2014 reset the PIV application to recover"},
      {"6983", {}, K::PinLocked, "PIN locked \u2014 reset the PIV application to recover"},
      {"6982", {}, K::Apdu, "APDU error: SW=6982"},
      {"6a80", {}, K::Apdu, "APDU error: SW=6A80"},
      {"6110", {}, K::Apdu, "APDU error: SW=6110"},
      {"63b1", {}, K::Apdu, "APDU error: SW=63B1"},
      {"90", {}, K::Apdu, "APDU error: SW=0000"},
      {"", {}, K::Apdu, "APDU error: SW=0000"},
  };
  for (const auto& c : cases) {
    auto result = check_status_word(hex(c.answer));
    // A row with data expects success, and its kind and text are then fillers that are not
    // compared.
    if (c.data) {
      ASSERT_TRUE(result) << c.answer;
      EXPECT_EQ(base::to_hex(*result), *c.data);
      continue;
    }
    ASSERT_FALSE(result) << c.answer;
    EXPECT_EQ(result.error().kind, c.kind) << c.answer;
    EXPECT_EQ(result.error().message(), c.text) << c.answer;
  }
}

TEST(ApduTest, TlvFindWalksConstructedTagsAndStopsAtBadLengths) {
  const std::string key(64, 'a');
  struct Case {
    std::string data;
    uint8_t tag;
    std::optional<std::string> value;
  };
  // Outer lengths count the inner headers too: 0x22 is 34, two bytes for 82 20 plus the 32-byte
  // key, and 0x24 adds the two bytes of 82 00.
  const Case cases[] = {
      {"7c2282" "20" + key, 0x82, key},          // inside the dynamic authentication template
      {"7c24" "8200" "8220" + key, 0x82, ""},    // the empty response tag comes first
      {"04228620" + key, 0x86, std::nullopt},    // 04 is not searched into
      {"0183aa" "8201ff", 0x82, std::nullopt},   // length byte 83 ends the search
      {"0180" "8201ff", 0x82, std::nullopt},     // and so does 80
      {"8205aabb", 0x82, std::nullopt},          // a value past the end
      {"8281", 0x82, std::nullopt},              // a length field past the end
      {"7f4903860101", 0x86, "01"},              // a two-byte constructed tag
      {"81820003aabbcc" "8201dd", 0x82, "dd"},   // 82 length form
      {"", 0x82, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto data = hex(c.data);
    auto found = tlv_find(data, c.tag);
    // Absent and empty differ: the 82 00 row must give a value of no bytes, a missing tag must
    // give nothing. Stopping here on a mismatch also keeps *c.value below from being read when the
    // row has none.
    ASSERT_EQ(found.has_value(), c.value.has_value()) << c.data;
    if (found) {
      EXPECT_EQ(base::to_hex(*found), *c.value) << c.data;
    }
  }
}

TEST(ApduTest, CommandsUseShortAndExtendedLengths) {
  EXPECT_EQ(base::to_hex(build_apdu(0xF8, 0, 0)), "00f80000");
  EXPECT_EQ(base::to_hex(select_piv_command()), "00a4040009a00000030800001000");
  // 300 is 0x012C and does not fit one length byte, so Lc becomes 00 01 2C and the header grows
  // from 5 to 7 bytes. 255 bytes still fit the short form, as FF.
  const base::ByteVec data(300, 0xAB);
  const auto extended = build_apdu(0x87, 0xE0, 0x9A, data);
  ASSERT_EQ(extended.size(), 7u + 300u);
  EXPECT_EQ(base::to_hex(base::ByteSpan(extended).first(7)), "0087e09a00012c");
  EXPECT_EQ(base::to_hex(build_apdu(0x20, 0, 0x80, base::ByteVec(255, 1))).substr(0, 10), "00200080ff");

  // 127 is the last length that is its own byte. 128 needs the prefix 81, and 300 the prefix 82
  // with two bytes, 01 2C.
  EXPECT_EQ(base::to_hex(tlv_encode(0x81, base::ByteVec(127))).substr(0, 4), "817f");
  EXPECT_EQ(base::to_hex(tlv_encode(0x81, base::ByteVec(128))).substr(0, 6), "818180");
  EXPECT_EQ(base::to_hex(tlv_encode(0x81, base::ByteVec(300))).substr(0, 8), "8182012c");
}

TEST(ApduTest, MetadataKeyIsThePointInsideThePublicKeyTag) {
  const std::string key(64, 'c');
  // 04 22 wraps 86 20 and the key. A lookup does not descend into 04 by itself, so 86 is reached
  // only through the value of 04.
  auto found = parse_metadata_public_key(hex("0101e0" "0422" "8620" + key));
  ASSERT_TRUE(found);
  EXPECT_EQ(base::to_hex(*found), key);
  auto missing = parse_metadata_public_key(hex("0101e0"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "APDU error: SW=6A80");
  // Dropping two hex digits leaves 31 bytes, and both lengths are lowered to match (1F inside, 21
  // outside). The TLV is therefore well formed and it is the key size that is refused.
  auto short_key = parse_metadata_public_key(hex("0421" "861f" + key.substr(2)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "invalid .hwid file: expected 32-byte public key in metadata, got 31 bytes");
}

TEST(ApduTest, ReadersAreClassifiedByNameAlone) {
  const std::pair<std::string, DeviceType> cases[] = {
      {"Yubico YubiKey OTP+FIDO+CCID 00 00", DeviceType::YubiKey5},
      {"YUBIKEY 5", DeviceType::YubiKey5},
      {"yubico", DeviceType::YubiKey5},
      {"Nitrokey Nitrokey 3 [CCID/ICCD Interface] 00 00", DeviceType::Nitrokey3},
      {"NITROKEY", DeviceType::Nitrokey3},
      {"Virtual PCD 00 00", DeviceType::Unknown},
      {"", DeviceType::Unknown},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(device_type_for_reader(name), type) << name;
  EXPECT_EQ(device_type_text(DeviceType::YubiKey5), "yubikey5");
}

TEST(ApduTest, ErrorTextsCarryTheirValues) {
  EXPECT_EQ(HardwareKeyError::slot_empty(0x9A).message(), "PIV slot 0x9A has no key");
  EXPECT_EQ(HardwareKeyError::slot_occupied(0x9D).message(), "PIV slot 0x9D already contains a key");
  EXPECT_EQ(HardwareKeyError::firmware_too_old("5.2.7", "5.7.0").message(),
            "firmware version 5.2.7 does not meet minimum 5.7.0");
  EXPECT_EQ(HardwareKeyError::of(HardwareKeyError::Kind::NoToken).message(), "no hardware token found");
  EXPECT_EQ(HardwareKeyError::recovery_code_incorrect(2).message(), "PIV recovery code failed (2 attempts remaining)");
  EXPECT_EQ(HardwareKeyError::unsupported_device("x").message(), "unsupported device: x");
  // Only the prefix is compared, the text for the code itself is left open.
  EXPECT_TRUE(HardwareKeyError::pcsc(0x8010002E).message().starts_with("PC/SC error: "));
}

}  // namespace
}  // namespace rns::tolkey
