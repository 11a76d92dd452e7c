#pragma once
// The 12-word recovery phrase (BIP-39, English list) and the two key pairs it determines: the
// same phrase gives the same Ed25519 and X25519 keys, and so the same identity, everywhere.
//
//   auto phrase = generate_seed_phrase();
//   auto keys = derive_seed_keys(*phrase);   // identity key: x25519_private | ed25519_seed

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/hardware_key_error.hpp"

namespace rns::tolkey {

// Wipes its private halves when dropped.
struct SeedKeys {
  base::SecretArray<32> ed25519_seed;
  base::SecretArray<32> x25519_private;
  crypto::Key32 ed25519_public;
  crypto::Key32 x25519_public;
};

inline constexpr size_t kSeedPhraseWords = 12;

// Fills its buffer from a secure source or returns why it could not.
using SeedRandomSource = std::function<std::expected<void, std::string>(std::span<uint8_t>)>;

// A new phrase from 16 random bytes, words joined by single spaces. A failing source gives
// IoError with the source's text.
std::expected<std::string, HardwareKeyError> generate_seed_phrase();
std::expected<std::string, HardwareKeyError> generate_seed_phrase(const SeedRandomSource& random);

// True only for exactly 12 words of the list (as written there) with a right checksum; white
// space around and between the words does not count.
bool validate_seed_phrase(std::string_view phrase);

std::expected<SeedKeys, HardwareKeyError> derive_seed_keys(std::string_view phrase);

// The BIP-39 English list, in order.
std::span<const char* const> english_word_list();

}  // namespace rns::tolkey
