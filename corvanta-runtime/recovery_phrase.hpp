#pragma once
// A new identity from a fresh 12-word recovery phrase, or an identity back from a phrase the
// user typed. The phrase format and the key derivation belong to the security-key side; they
// are reached through SeedPhraseService.
//
//   auto created = generate_recovery_phrase(seeds);   // show created->phrase once
//   auto key = identity_from_recovery_phrase(seeds, typed);
//   if (key) identity = rns::identity::identity_from_private_key(*key);

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace corvanta::runtime {

// The identity's private key: the X25519 private key, then the Ed25519 seed. Wiped when dropped.
using PrivateKey64 = base::SecretArray<64>;

// Key material derived from a phrase; wiped when dropped.
struct SeedKeys {
  PrivateKey64 private_key;
};

class SeedPhraseService {
 public:
  virtual ~SeedPhraseService() = default;
  // True only for exactly 12 valid words of the BIP-39 English list.
  virtual bool validate(std::string_view phrase) const = 0;
  virtual std::expected<SeedKeys, std::string> derive(std::string_view phrase) const = 0;
  // A new 12-word phrase from 16 random bytes.
  virtual std::expected<std::string, std::string> generate() const = 0;
};

struct RecoveryPhrase {
  std::string phrase;
  PrivateKey64 private_key;
  ~RecoveryPhrase();
};

std::expected<PrivateKey64, std::string> identity_from_recovery_phrase(const SeedPhraseService& seeds,
                                                                       std::string_view phrase);
std::expected<RecoveryPhrase, std::string> generate_recovery_phrase(const SeedPhraseService& seeds);

}  // namespace corvanta::runtime
