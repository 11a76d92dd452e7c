/*
 * Small byte helpers: hexadecimal text, cutting a byte string into 4-byte pieces, and decoding the
 * fixed access-code salt. They share no state.
 */
#include <algorithm>

#include "rns-crypto/crypto.hpp"

namespace rns::crypto {
namespace {

// The salt the protocol fixes for deriving interface access-code keys.
constexpr std::string_view kIfacSaltHex = "adf54d882c9a9b80771eb4995d702d4a3e733391b2a0f53f416d9f907e55cff8";

}  // namespace

std::string to_hex(ByteSpan bytes) { return base::to_hex(bytes); }

std::vector<std::array<uint8_t, 4>> split_hashmap(ByteSpan data) {
  // Integer division drops the remainder: 10 bytes give 2 pieces, and bytes 8 and 9 are ignored.
  std::vector<std::array<uint8_t, 4>> pieces(data.size() / 4);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::copy_n(data.begin() + 4 * i, 4, pieces[i].begin());
  }
  return pieces;
}

std::expected<Key32, std::string> ifac_salt() {
  auto decoded = base::from_hex(kIfacSaltHex);
  // The length must be checked before the copy below, which writes into a fixed 32-byte array.
  if (!decoded || decoded->size() != 32) {
    return std::unexpected(std::string("invalid hexadecimal in the access-code salt"));
  }
  Key32 salt;
  std::copy(decoded->begin(), decoded->end(), salt.begin());
  return salt;
}

}  // namespace rns::crypto
