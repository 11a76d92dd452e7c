/*
 * Turns 16 bytes of entropy into a 12-word phrase and a phrase back into two key pairs. Both
 * validation and derivation first map the words to 11-bit list indexes and then test the checksum,
 * so they accept the same texts. Derivation rebuilds the phrase from the indexes, stretches it
 * with PBKDF2 and splits the result into two private keys by HKDF with separate labels. The word
 * order, labels, context and iteration count all feed the keys, so changing one gives existing
 * phrases a different identity.
 */
#include "rns-tolkey/seed/seed_phrase.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/text/utf8.hpp"

namespace rns::tolkey {
namespace {

constexpr const char* kWords[] = {
#include "rns-tolkey/seed/english_words.inc"
};
// 2048 is 2^11, so an 11-bit index drawn from the entropy cannot run past the list.
static_assert(std::size(kWords) == 2048);

// The two labels must differ: seed and context are the same in both derivations, so the label
// alone separates the signing key from the agreement key.
constexpr std::string_view kEd25519Label = "plovsign-dom-7k3q";
constexpr std::string_view kX25519Label = "plovagree-dom-4m";
constexpr std::string_view kContext = "tolkey identity key derivation";
constexpr const char* kInvalidPhrase = "invalid seed phrase: expected 12 valid BIP-39 English words";

// The index of `word` in the (sorted) list, if it is there exactly as written.
std::optional<uint16_t> word_index(std::string_view word) {
  const auto* end = std::end(kWords);
  // The binary search relies on the list being in byte order. It yields the first entry not less
  // than the word, which may be a different word, hence the equality test after it.
  const auto* it = std::lower_bound(std::begin(kWords), end, word,
                                    [](const char* entry, std::string_view w) { return std::string_view(entry) < w; });
  if (it == end || std::string_view(*it) != word) return std::nullopt;
  return static_cast<uint16_t>(it - std::begin(kWords));
}

// The list indexes of exactly 12 white-space-separated words; nothing otherwise. Stops at the
// 13th word, so a long text costs no more than a short one.
std::optional<std::array<uint16_t, kSeedPhraseWords>> phrase_indexes(std::string_view phrase) {
  std::string_view rest = base::trim_white_space(phrase);
  std::array<uint16_t, kSeedPhraseWords> out{};
  size_t count = 0;
  while (!rest.empty()) {
    if (size_t ws = base::leading_white_space_length(rest); ws > 0) {
      rest.remove_prefix(ws);
      continue;
    }
    // Grows byte by byte until white space begins. The branch above has removed leading white
    // space, so the word has at least one byte and the outer loop advances.
    size_t len = 0;
    while (len < rest.size() && base::leading_white_space_length(rest.substr(len)) == 0) ++len;
    // Tested before the lookup and the store, so that a 13th word cannot write past the array.
    if (count == kSeedPhraseWords) return std::nullopt;
    auto index = word_index(rest.substr(0, len));
    if (!index) return std::nullopt;
    out[count++] = *index;
    rest.remove_prefix(len);
  }
  if (count != kSeedPhraseWords) return std::nullopt;
  return out;
}

// 128 bits of entropy and 4 checksum bits from 12 indexes; nothing when the checksum is wrong.
bool checksum_holds(const std::array<uint16_t, kSeedPhraseWords>& indexes) {
  base::SecretArray<17> bits{};  // 132 bits, most significant first
  size_t bit = 0;
  for (uint16_t index : indexes) {
    // Each index goes in high bit first. The second word starts at bit 11, which is byte 1 under
    // mask 0x80 >> 3 = 0x10.
    for (int i = 10; i >= 0; --i, ++bit)
      if ((index >> i) & 1) bits[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  }
  // Only the 16 entropy bytes are hashed. The checksum is bits 128 to 131, the upper half of
  // bits[16], compared with the upper half of the first digest byte.
  const base::Hash32 digest = crypto::full_hash(base::ByteSpan(bits.data(), 16));
  return (digest[0] & 0xf0) == (bits[16] & 0xf0);
}

// Derives 32 bytes for one label and wipes the temporary copy. On failure `out` is left as it was.
std::expected<void, HardwareKeyError> hkdf_into(base::SecretArray<32>& out, base::ByteSpan seed,
                                                std::string_view label) {
  auto derived = crypto::hkdf(32, seed, base::as_span(label), base::as_span(kContext));
  if (!derived) return std::unexpected(HardwareKeyError::invalid_hwid("key derivation failed"));
  std::copy(derived->begin(), derived->end(), out.begin());
  base::secure_zero(*derived);
  return {};
}

}  // namespace

std::span<const char* const> english_word_list() { return kWords; }

std::expected<std::string, HardwareKeyError> generate_seed_phrase() {
  return generate_seed_phrase([](std::span<uint8_t> out) { return crypto::try_random_fill(out); });
}

std::expected<std::string, HardwareKeyError> generate_seed_phrase(const SeedRandomSource& random) {
  base::SecretArray<16> entropy{};
  if (auto drawn = random(entropy); !drawn) return std::unexpected(HardwareKeyError::io_error(drawn.error()));
  const base::Hash32 digest = crypto::full_hash(entropy);
  std::string phrase;
  // The longest list words have 8 letters, so 9 bytes a word with its space avoid regrowth.
  phrase.reserve(12 * 9);
  for (size_t word = 0; word < kSeedPhraseWords; ++word) {
    unsigned index = 0;
    for (size_t i = 0; i < 11; ++i) {
      const size_t bit = word * 11 + i;
      // The last word spans bits 121 to 131: seven from the entropy and four from the top of the
      // digest's first byte.
      const uint8_t byte = bit < 128 ? entropy[bit / 8] : digest[0];
      index = (index << 1) | ((byte >> (7 - bit % 8)) & 1u);
    }
    if (word > 0) phrase += ' ';
    phrase += kWords[index];
  }
  return phrase;
}

bool validate_seed_phrase(std::string_view phrase) {
  auto indexes = phrase_indexes(phrase);
  return indexes && checksum_holds(*indexes);
}

std::expected<SeedKeys, HardwareKeyError> derive_seed_keys(std::string_view phrase) {
  auto indexes = phrase_indexes(phrase);
  // A wrong word, a wrong count and a wrong checksum give the same message.
  if (!indexes || !checksum_holds(*indexes)) return std::unexpected(HardwareKeyError::invalid_hwid(kInvalidPhrase));
  // The words joined by single spaces: extra white space in the input changes nothing.
  std::string mnemonic;
  for (size_t i = 0; i < indexes->size(); ++i) {
    if (i > 0) mnemonic += ' ';
    mnemonic += kWords[(*indexes)[i]];
  }
  // BIP-39's seed step with an empty passphrase, where the salt is just "mnemonic".
  auto seed = crypto::pbkdf2_hmac_sha512(base::as_span(mnemonic), base::as_span("mnemonic"), 2048, 64);
  // Wiped before the result is looked at, so the failure path leaves it cleared too.
  base::secure_zero(mnemonic);
  if (!seed) return std::unexpected(HardwareKeyError::invalid_hwid("invalid seed phrase: " + seed.error()));
  SeedKeys keys;
  auto ed = hkdf_into(keys.ed25519_seed, *seed, kEd25519Label);
  // If the first derivation failed, its error is carried into `x`. One check then covers both,
  // after the seed has been wiped on either path.
  auto x = ed ? hkdf_into(keys.x25519_private, *seed, kX25519Label) : ed;
  base::secure_zero(*seed);
  if (!x) return std::unexpected(std::move(x.error()));
  keys.ed25519_public = crypto::ed25519_public_from_seed(keys.ed25519_seed);
  keys.x25519_public = crypto::x25519_public_from_private(keys.x25519_private);
  return keys;
}

}  // namespace rns::tolkey
