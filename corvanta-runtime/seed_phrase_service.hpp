#pragma once
// The recovery-phrase service over the BIP-39 phrase and seed-derived keys of rns-tolkey.

#include <functional>
#include <span>

#include "corvanta-runtime/recovery_phrase.hpp"

namespace corvanta::runtime {

class Bip39SeedPhraseService final : public SeedPhraseService {
 public:
  using RandomSource = std::function<std::expected<void, std::string>(std::span<uint8_t>)>;
  // The system's secure source.
  Bip39SeedPhraseService();
  // Another source (a test's failing one).
  explicit Bip39SeedPhraseService(RandomSource random);

  bool validate(std::string_view phrase) const override;
  // The identity key: the X25519 private key, then the Ed25519 seed.
  std::expected<SeedKeys, std::string> derive(std::string_view phrase) const override;
  // "random source failed" when the source cannot deliver.
  std::expected<std::string, std::string> generate() const override;

 private:
  RandomSource random_;
};

// The one service the runtime and its commands share.
const SeedPhraseService& seed_phrase_service();

}  // namespace corvanta::runtime
