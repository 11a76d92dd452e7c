/*
 * Tests seed phrases against an independent Python oracle, run as a child process that answers in
 * JSON with the word list and, for each entropy, the phrase, seed and private keys. A random
 * source with fixed bytes makes generation repeatable, so its phrases can be compared word for
 * word. The other tests cover spacing, damaged and oversized input, a failing random source, and
 * the path from phrase to identity file and back. Several of them check that validation and
 * derivation accept exactly the same texts.
 */
#include "rns-tolkey/seed/seed_phrase.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"

namespace rns::tolkey::seed_phrase_test {
namespace {

// Tests refer to entries by position: 0 and 3 have their phrases spelled out below, and 1 is the
// base phrase of the validation cases. New entries belong at the end.
const std::vector<std::string> kEntropies = {
    "00000000000000000000000000000000", "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "80808080808080808080808080808080",
    "ffffffffffffffffffffffffffffffff", "9e885d952ad362caeb4efe34a8e91bd2", "c0ba5a8e914111210f2bd131f3d5e08d",
    "23db8160a31d3e97bb8f1d6f4a8b1e43", "f30f8c1da665478f49b001d94c5fc452",
};
// 32 bytes of entropy: a valid 24-word phrase.
const std::string kEntropy24 = "0000000000000000000000000000000000000000000000000000000000000000";

// The oracle's answers for `entropies`, from the system Python.
nlohmann::json oracle(const std::vector<std::string>& entropies) {
  std::string command = std::string("/usr/bin/python3 ") + SEED_ORACLE_PATH;
  // The entropies go into a shell command unquoted, which works because they are plain hex.
  for (const auto& e : entropies) command += " " + e;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A null JSON value is not an object, so the callers' is_object assertion stops the test.
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  // With exceptions turned off, unparsable output gives a discarded value, which also fails
  // is_object.
  return nlohmann::json::parse(out, nullptr, false);
}

// A source that hands out fixed bytes.
SeedRandomSource fixed(const base::ByteVec& bytes) {
  // The bytes are captured by copy, so the source may outlive the argument. They must be at least
  // as long as the buffer asked for, 16 bytes for a phrase.
  return [bytes](std::span<uint8_t> out) -> std::expected<void, std::string> {
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(out.size()), out.begin());
    return {};
  };
}

// Joins the four key parts in hex, so that one comparison covers private and public halves.
std::string keys_text(const SeedKeys& k) {
  return base::to_hex(k.ed25519_seed) + base::to_hex(k.x25519_private) + base::to_hex(k.ed25519_public) +
         base::to_hex(k.x25519_public);
}

TEST(SeedPhrase, AgreesWithTheOracle) {
  const nlohmann::json answers = oracle(kEntropies);
  ASSERT_TRUE(answers.is_object()) << "python3-mnemonic missing?";

  // The same 2048 words, and the standard list's digest.
  const auto words = english_word_list();
  // Asserted before the loop indexes the oracle's list.
  ASSERT_EQ(answers["words"].size(), 2048u);
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(answers["words"][i].get<std::string>(), words[i]) << i;
    joined += std::string(words[i]) + "\n";
  }
  // The digest is taken over the words with a line feed after each, the last included.
  EXPECT_EQ(base::to_hex(crypto::full_hash(base::as_span(joined))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");

  for (const auto& v : answers["vectors"]) {
    const std::string phrase = v["phrase"];
    SCOPED_TRACE(phrase);
    auto generated = generate_seed_phrase(fixed(*base::from_hex(v["entropy"].get<std::string>())));
    ASSERT_TRUE(generated.has_value());
    EXPECT_EQ(*generated, phrase);
    EXPECT_TRUE(validate_seed_phrase(phrase));
    // derive_seed_keys does not hand out the intermediate seed, so it is recomputed here. A
    // mismatch then shows whether PBKDF2 or the later HKDF step is at fault.
    auto bip39_seed = crypto::pbkdf2_hmac_sha512(base::as_span(phrase), base::as_span("mnemonic"), 2048, 64);
    EXPECT_EQ(base::to_hex(*bip39_seed), v["seed"].get<std::string>());
    auto keys = derive_seed_keys(phrase);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(base::to_hex(keys->ed25519_seed), v["ed25519_seed"].get<std::string>());
    EXPECT_EQ(base::to_hex(keys->x25519_private), v["x25519_private"].get<std::string>());
    EXPECT_NE(base::to_hex(keys->ed25519_seed), base::to_hex(keys->x25519_private));
    EXPECT_EQ(keys->ed25519_public, crypto::ed25519_public_from_seed(keys->ed25519_seed));
    EXPECT_EQ(keys->x25519_public, crypto::x25519_public_from_private(keys->x25519_private));
    // Deriving again gives the same keys.
    EXPECT_EQ(keys_text(*derive_seed_keys(phrase)), keys_text(*keys));
  }
  // Zero entropy makes eleven indexes 0. The last word is seven zero bits and the checksum 0011,
  // so index 3, "about".
  EXPECT_EQ(answers["vectors"][0]["phrase"],
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  // All ones make eleven indexes 2047, "zoo". The last is 1111111 followed by the checksum 0101,
  // which is 2037, "wrong".
  EXPECT_EQ(answers["vectors"][3]["phrase"], "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
}

TEST(SeedPhrase, ValidationCases) {
  const nlohmann::json answers = oracle({kEntropies[1], kEntropy24});
  ASSERT_TRUE(answers.is_object());
  const std::string phrase = answers["vectors"][0]["phrase"];  // legal winner ... yellow
  const std::string phrase24 = answers["vectors"][1]["phrase"];
  // The oracle accepts the 24-word phrase, so its refusal below rests on the word count and not on
  // a bad checksum.
  ASSERT_TRUE(answers["vectors"][1]["valid"].get<bool>());
  const auto keys = derive_seed_keys(phrase);
  ASSERT_TRUE(keys.has_value());

  // Rebuilds the phrase with another separator and with text around it. The space added to the
  // loop's input flushes the last word, and `out == before` holds only until the first word is in,
  // so no separator precedes it.
  auto respaced = [&](const std::string& sep, const std::string& before, const std::string& after) {
    std::string out = before, word;
    for (char c : phrase + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        out += (out == before ? "" : sep) + word;
        word.clear();
      }
    }
    return out + after;
  };
  struct Case {
    std::string name, text;
    bool valid;
  };
  // The repeated-word cases use listed words in the right number and fail on the checksum alone:
  // twelve times "abandon" ends in 0000 where 0011 is due, twelve times "zoo" in 1111 where 0101
  // is due. A NUL is not white space, so it becomes part of a word that the list does not have.
  const std::vector<Case> cases = {
      {"as generated", phrase, true},
      {"blanks around", "   " + phrase + "  ", true},
      {"tabs and line breaks", respaced("\t\n ", "\n\t", "\r\n"), true},
      {"runs of spaces", respaced("    ", "", ""), true},
      {"unicode white space", respaced("\u3000", "\u00a0", "\u2029"), true},
      {"one word capitalised", "Legal" + phrase.substr(5), false},
      {"eleven words", phrase.substr(phrase.find(' ') + 1), false},
      {"thirteen words", phrase + " legal", false},
      {"24 words with a right checksum", phrase24, false},
      {"bad checksum", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       false},
      {"twelve copies of one word", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", false},
      {"empty", "", false},
      {"word not in the list", "legal winner thank year wave sausage worth useful legal winner thank yellowx", false},
      {"NUL inside", phrase.substr(0, 5) + std::string(1, '\0') + phrase.substr(5), false},
      {"NUL as separator", [&] {
         // Joins the first two words into one unknown word, "legal", NUL, "winner".
         std::string s = phrase;
         s[s.find(' ')] = '\0';
         return s;
       }(), false},
      {"invalid UTF-8", phrase + " \xff\xfe", false},
      {"64 KB", phrase + std::string(65536, 'a'), false},
      {"64 KB of spaces around", std::string(32768, ' ') + phrase + std::string(32768, '\n'), true},
      {"64 KB of words", [] {
         std::string s;
         while (s.size() < 65536) s += "legal ";
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_seed_phrase(c.text), c.valid);
    auto derived = derive_seed_keys(c.text);
    // An assertion, because the branches below read the value or the error according to c.valid.
    ASSERT_EQ(derived.has_value(), c.valid);
    if (c.valid) {
      // White space must not reach the key derivation: the respaced texts have to give the keys of
      // the plain phrase.
      EXPECT_EQ(keys_text(*derived), keys_text(*keys));
    } else {
      EXPECT_EQ(derived.error().message(),
                "invalid .hwid file: invalid seed phrase: expected 12 valid BIP-39 English words");
      EXPECT_EQ(derived.error().kind, HardwareKeyError::Kind::InvalidHwid);
    }
  }
}

TEST(SeedPhrase, GeneratedPhrasesValidate) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto phrase = generate_seed_phrase();
    ASSERT_TRUE(phrase.has_value());
    ASSERT_TRUE(validate_seed_phrase(*phrase)) << *phrase;
    // Eleven spaces in a phrase that validates mean twelve words with single spaces and none at
    // the ends.
    ASSERT_EQ(std::count(phrase->begin(), phrase->end(), ' '), 11);
    seen.insert(*phrase);
  }
  // A repeated phrase would leave the set smaller. With 128 random bits a chance repeat among
  // 10000 is negligible, so a smaller set points to the random source.
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(SeedPhrase, FailingSourceGivesNoPhrase) {
  auto phrase = generate_seed_phrase([](std::span<uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  });
  ASSERT_FALSE(phrase.has_value());
  // The source's own text has to survive inside the error, behind the "io error" prefix.
  EXPECT_EQ(phrase.error().kind, HardwareKeyError::Kind::IoError);
  EXPECT_EQ(phrase.error().message(), "io error: no entropy");
}

TEST(SeedPhrase, IdentityFromTheKeysIsTheSameOnTwoDataFolders) {
  const std::string phrase = "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic";
  auto keys = derive_seed_keys(phrase);
  ASSERT_TRUE(keys.has_value());
  base::SecretArray<64> private_key;
  // The identity's private key is the X25519 half first and the Ed25519 seed from byte 32.
  // Swapping them would give other public keys, which the comparisons below would show.
  std::copy(keys->x25519_private.begin(), keys->x25519_private.end(), private_key.begin());
  std::copy(keys->ed25519_seed.begin(), keys->ed25519_seed.end(), private_key.begin() + 32);
  auto identity = identity::identity_from_private_key(private_key);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->x25519_public(), keys->x25519_public);
  EXPECT_EQ(identity->ed25519_public(), keys->ed25519_public);

  std::vector<std::string> hashes;
  for (const char* name : {"seed_folder_a", "seed_folder_b"}) {
    base::TempDir dir(name);
    // The extra white space is deliberate: a phrase typed less neatly must still lead to the same
    // identity.
    auto again = derive_seed_keys("  " + phrase + "\n");
    ASSERT_TRUE(again.has_value());
    base::SecretArray<64> key;
    std::copy(again->x25519_private.begin(), again->x25519_private.end(), key.begin());
    std::copy(again->ed25519_seed.begin(), again->ed25519_seed.end(), key.begin() + 32);
    auto rebuilt = identity::identity_from_private_key(key);
    ASSERT_TRUE(rebuilt.has_value());
    ASSERT_TRUE(identity::save_identity_file(*rebuilt, dir / "identity").has_value());
    // The hash is taken from the identity read back, so saving and loading are covered as well as
    // derivation.
    auto loaded = identity::load_identity_file(dir / "identity");
    ASSERT_TRUE(loaded.has_value());
    hashes.push_back(base::to_hex(loaded->hash()));
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[0], base::to_hex(identity->hash()));
}

TEST(SeedPhrase, DamagedPhrasesAreRefusedOrValid) {
  const std::string phrase = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
  base::Mutator mutator(0x0b1b, {base::ByteVec(phrase.begin(), phrase.end())});
  for (int i = 0; i < 3000; ++i) {
    const base::ByteVec mutant = mutator.next(1 + i % 3);
    const std::string text(mutant.begin(), mutant.end());
    const bool valid = validate_seed_phrase(text);
    // A mutation may leave the phrase valid, for instance by changing only white space, so no
    // fixed outcome is expected. What must hold is that both functions give the same verdict.
    EXPECT_EQ(derive_seed_keys(text).has_value(), valid);
  }
}

}  // namespace
}  // namespace rns::tolkey::seed_phrase_test
