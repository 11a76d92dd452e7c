#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace base {
namespace bytes_test {

TEST(Hex, RoundTripsAndRejectsMalformedText) {
  ByteVec bytes{0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(to_hex(bytes), "00ab7fff");
  EXPECT_EQ(from_hex("00AB7fff"), bytes);
  struct Case {
    const char* text;
  } bad[] = {{"0"}, {"0g"}, {"zz"}, {"abc"}, {" 0"}};
  for (auto& c : bad) EXPECT_FALSE(from_hex(c.text).has_value()) << c.text;
  EXPECT_EQ(from_hex(""), ByteVec{});
}

TEST(Bytes, CopiesShareTheBufferAndCompareByContent) {
  Bytes a(ByteVec{1, 2, 3});
  Bytes b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, Bytes(ByteVec{1, 2, 3}));
  EXPECT_FALSE(a == Bytes(ByteVec{1, 2}));
  EXPECT_TRUE(Bytes().empty());
  EXPECT_EQ(Bytes(), Bytes(ByteVec{}));
}

TEST(Bytes, SecureZeroClearsEveryByte) {
  std::array<uint8_t, 33> key;
  key.fill(0xAA);
  secure_zero(key);
  for (auto b : key) EXPECT_EQ(b, 0);
}

TEST(Bytes, SecretArrayIsWipedWhenDestroyed) {
  alignas(SecretArray<33>) std::array<uint8_t, sizeof(SecretArray<33>)> storage{};
  auto* key = std::construct_at(reinterpret_cast<SecretArray<33>*>(storage.data()));
  key->fill(0xAA);
  std::destroy_at(key);
  for (auto b : storage) EXPECT_EQ(b, 0);
}

}  // namespace bytes_test
}  // namespace base
