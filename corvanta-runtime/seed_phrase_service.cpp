/*
 * Wraps the phrase functions of rns-tolkey behind the runtime's service interface. Checking and
 * deriving depend on the phrase alone, generating draws on the stored random source, and failures
 * come back as text in the result.
 */
#include "corvanta-runtime/seed_phrase_service.hpp"

#include <algorithm>
#include <utility>

#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/seed/seed_phrase.hpp"

namespace corvanta::runtime {

Bip39SeedPhraseService::Bip39SeedPhraseService()
    : random_([](std::span<uint8_t> out) { return rns::crypto::try_random_fill(out); }) {}

Bip39SeedPhraseService::Bip39SeedPhraseService(RandomSource random) : random_(std::move(random)) {}

bool Bip39SeedPhraseService::validate(std::string_view phrase) const { return rns::tolkey::validate_seed_phrase(phrase); }

std::expected<SeedKeys, std::string> Bip39SeedPhraseService::derive(std::string_view phrase) const {
  auto derived = rns::tolkey::derive_seed_keys(phrase);
  if (!derived) return std::unexpected(derived.error().message());
  SeedKeys keys;
  // The X25519 key fills bytes 0 to 31 and the Ed25519 seed starts at 32; swapping the halves
  // would give another identity for the same phrase.
  std::copy(derived->x25519_private.begin(), derived->x25519_private.end(), keys.private_key.begin());
  std::copy(derived->ed25519_seed.begin(), derived->ed25519_seed.end(), keys.private_key.begin() + 32);
  return keys;
}

std::expected<std::string, std::string> Bip39SeedPhraseService::generate() const {
  // The source is the only thing that can fail; its own text stays out of the user's message.
  auto phrase = rns::tolkey::generate_seed_phrase(random_);
  if (!phrase) return std::unexpected(std::string("random source failed"));
  return std::move(*phrase);
}

const SeedPhraseService& seed_phrase_service() {
  // Built once, on the first call, even when several threads race for it; callers share this
  // instance and never own it.
  static const Bip39SeedPhraseService service;
  return service;
}

}  // namespace corvanta::runtime
