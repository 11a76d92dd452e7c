/*
 * Tests the phrase functions against a fake seed service, so no real derivation takes part. The
 * fake checks the words and their count, hashes the phrase into a key, and can be told to fail in
 * derivation or to hand out another generation result. The tests compare exact error texts and
 * check that creating an identity and restoring it give the same key.
 */
#include "corvanta-runtime/recovery_phrase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime::recovery_phrase_test {
namespace {

const std::string kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";
const std::string kInvalidText = "Invalid recovery phrase — expected 12 valid BIP-39 words";

// Twelve words from a small list; the key is a hash of the phrase, unless derivation is told to fail.
class FakeSeeds final : public SeedPhraseService {
 public:
  // When set, derive returns this text as its error; validation still passes, so the failure comes
  // from the second step.
  std::optional<std::string> derive_error;
  std::expected<std::string, std::string> next_phrase = kPhrase;

  bool validate(std::string_view phrase) const override {
    static const std::vector<std::string> words = {"abandon", "ability", "able",   "about",  "above",    "absent",
                                                   "absorb",  "abstract", "absurd", "abuse", "access", "accident"};
    std::istringstream in{std::string(phrase)};
    size_t count = 0;
    // Splitting on white space makes a run of blanks count once; word order and repeats are not
    // checked.
    for (std::string word; in >> word; ++count)
      if (std::find(words.begin(), words.end(), word) == words.end()) return false;
    return count == 12;
  }
  std::expected<SeedKeys, std::string> derive(std::string_view phrase) const override {
    if (derive_error) return std::unexpected(*derive_error);
    SeedKeys keys;
    const auto first = rns::crypto::full_hash(base::as_span(phrase));
    const auto second = rns::crypto::full_hash(first);
    // The first hash fills the key from byte 0 and the hash of that hash from byte 32, so equal
    // phrases give equal keys.
    std::copy(first.begin(), first.end(), keys.private_key.begin());
    std::copy(second.begin(), second.end(), keys.private_key.begin() + 32);
    return keys;
  }
  std::expected<std::string, std::string> generate() const override { return next_phrase; }
};

TEST(RecoveryPhraseTest, PhrasesOutsideTwelveListWordsAreRefused) {
  FakeSeeds seeds;
  // The 13 words are all in the list, so only the count refuses them; the last case has 12 words
  // and fails on "zebra" alone.
  const std::string cases[] = {
      kPhrase.substr(0, kPhrase.rfind(' ')),  // 11 words
      kPhrase + " able",                      // 13 words
      "abandon ability able about above absent absorb abstract absurd abuse access zebra",
  };
  for (const auto& phrase : cases) {
    auto key = identity_from_recovery_phrase(seeds, phrase);
    ASSERT_FALSE(key) << phrase;
    EXPECT_EQ(key.error(), kInvalidText);
  }
}

TEST(RecoveryPhraseTest, TheSamePhraseGivesTheSameKey) {
  FakeSeeds seeds;
  auto first = identity_from_recovery_phrase(seeds, kPhrase);
  auto second = identity_from_recovery_phrase(seeds, kPhrase);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  // The fake generates kPhrase, so the created key must match the one restored from the typed
  // phrase.
  auto created = generate_recovery_phrase(seeds);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->phrase, kPhrase);
  EXPECT_EQ(created->private_key, *first);
}

TEST(RecoveryPhraseTest, FailuresCarryTheirTexts) {
  FakeSeeds seeds;
  seeds.derive_error = "seed too short";
  auto derived = identity_from_recovery_phrase(seeds, kPhrase);
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error(), "Could not derive identity: seed too short");
  // Generation succeeds here, so the derivation text must come through without a second prefix.
  auto created = generate_recovery_phrase(seeds);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Could not derive identity: seed too short");

  seeds.derive_error.reset();
  seeds.next_phrase = std::unexpected("no entropy");
  created = generate_recovery_phrase(seeds);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Could not generate recovery phrase: no entropy");

  seeds.next_phrase = "abandon ability";  // a generator fault: the phrase does not validate
  created = generate_recovery_phrase(seeds);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kInvalidText);
}

}  // namespace
}  // namespace corvanta::runtime::recovery_phrase_test
