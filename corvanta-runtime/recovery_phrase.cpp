/*
 * Checks a phrase before deriving its key, and sends each newly generated phrase through that same
 * check and derivation, so the key returned with a new phrase comes about just as for a typed one.
 */
#include "corvanta-runtime/recovery_phrase.hpp"

#include <utility>

namespace corvanta::runtime {

RecoveryPhrase::~RecoveryPhrase() { base::secure_zero(phrase); }

std::expected<PrivateKey64, std::string> identity_from_recovery_phrase(const SeedPhraseService& seeds,
                                                                       std::string_view phrase) {
  if (!seeds.validate(phrase)) return std::unexpected("Invalid recovery phrase — expected 12 valid BIP-39 words");
  auto derived = seeds.derive(phrase);
  if (!derived) return std::unexpected("Could not derive identity: " + derived.error());
  PrivateKey64 key;
  key = derived->private_key;
  return key;
}

std::expected<RecoveryPhrase, std::string> generate_recovery_phrase(const SeedPhraseService& seeds) {
  auto phrase = seeds.generate();
  if (!phrase) return std::unexpected("Could not generate recovery phrase: " + phrase.error());
  auto key = identity_from_recovery_phrase(seeds, *phrase);
  if (!key) {
    // No RecoveryPhrase owns this text yet, so its wiping destructor would not run for it.
    base::secure_zero(*phrase);
    return std::unexpected(std::move(key.error()));
  }
  // RecoveryPhrase declares a destructor and so has no implicit move; filling it in place needs no
  // temporary to copy.
  std::expected<RecoveryPhrase, std::string> out(std::in_place);
  out->phrase = std::move(*phrase);
  out->private_key = *key;
  return out;
}

}  // namespace corvanta::runtime
