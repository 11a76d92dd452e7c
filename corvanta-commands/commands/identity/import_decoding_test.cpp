/*
 * Exercises decode_identity_import from three sides: accepted key forms, refused material and
 * random or oversized input. Expected keys are built from a fixed byte pattern and encoded on the
 * spot, so each label can be checked together with the exact bytes. The random and oversized cases
 * do not predict which message comes back; they ask is_known_refusal whether it is one of the
 * accepted texts. A new refusal message in the decoder or the backup reader therefore has to be
 * added there.
 */
#include "corvanta-commands/commands/identity/import_decoding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/text/base32.hpp"
#include "base/text/base64.hpp"

namespace corvanta::commands::import_decoding_test {
namespace {

constexpr std::string_view kNotPrivate = "Identity import must contain a private identity, not a public-only identity";
constexpr std::string_view kNotUtf8 = "Identity import must be a private identity backup or raw 64-byte key";

// The step 13 is odd, so the first 256 bytes all differ and a shifted or swapped byte shows up.
// Values wrap at 256: byte 20 is 265, kept as 9.
base::ByteVec key_bytes(size_t n) {
  base::ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  return out;
}

base::ByteVec bytes_of(std::string_view text) { return base::ByteVec(text.begin(), text.end()); }

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Groups of eight with `separator` between them.
std::string grouped(std::string_view text, std::string_view separator) {
  std::string out;
  // The last group may be short: 103 characters give 13 groups, the last one of seven, with 12
  // separators between them.
  for (size_t i = 0; i < text.size(); i += 8) {
    if (i > 0) out += separator;
    out += text.substr(i, 8);
  }
  return out;
}

TEST(IdentityImportDecoding, EachKeyFormGivesTheSameKeyUnderItsLabel) {
  const base::ByteVec key = key_bytes(64);
  const std::string hex = base::to_hex(key);
  const std::string b64 = base::base64_encode(key);
  const std::string b32 = base::base32_encode(key);
  // 64 bytes are 512 bits, which take 103 base32 characters and one "=" to fill the last group of
  // eight. Cutting at the first "=" leaves the 103.
  const std::string b32_bare = b32.substr(0, b32.find('='));
  std::string upper_hex = hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 readable bytes are a raw key, even though they read as text.
  const std::string readable(64, 'k');

  struct Case {
    std::string text;
    std::string label;
    base::ByteVec expected;
  };
  // Separators inside the text occur only in the base32 rows. In hexadecimal or base64 they would
  // change the lengths of 128 and 88 by which the decoder picks those forms, while white space at
  // the ends is trimmed before the length is taken.
  const std::vector<Case> cases = {
      {std::string(key.begin(), key.end()), "raw-private-key", key},
      {readable, "raw-private-key", bytes_of(readable)},
      {hex, "hex-private-key", key},
      {upper_hex, "hex-private-key", key},
      {"\n\n  " + hex + "\r\n\n", "hex-private-key", key},
      {b64, "base64-private-key", key},
      {"\n" + b64 + "\n\n", "base64-private-key", key},
      {b32, "base32-private-key", key},
      {b32_bare, "base32-private-key", key},
      {lower(b32), "base32-private-key", key},
      {lower(b32_bare), "base32-private-key", key},
      {grouped(b32, "\n"), "base32-private-key", key},
      {grouped(lower(b32_bare), "-"), "base32-private-key", key},
      {"\n\n" + grouped(b32, " - ") + "\n\n", "base32-private-key", key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_identity_import(bytes_of(c.text), std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->format, c.label);
    EXPECT_EQ(base::ByteVec(decoded->key.begin(), decoded->key.end()), c.expected);
    // The phrase can come only from a backup, so a bare key must leave it unset.
    EXPECT_FALSE(decoded->phrase);
  }
}

TEST(IdentityImportDecoding, MaterialOfNoKeyFormIsRefusedWithItsMessage) {
  const std::string b32 = base::base32_encode(key_bytes(64));
  // All 103 characters stay in order and the length stays 104; only the "=" moves from the end to
  // behind the 50th character.
  std::string misplaced_pad = b32.substr(0, 50) + "=" + b32.substr(50, 53);
  std::string with_zero = b32;
  // The base32 alphabet is A to Z and 2 to 7, so 0, 1, 8 and 9 are foreign to it. Each is put in a
  // text that is otherwise a valid key, which leaves the digit as the one cause of the refusal.
  with_zero[10] = '0';
  std::string with_nine = b32;
  with_nine[20] = '9';
  std::string with_one = b32;
  with_one[3] = '1';
  std::string with_eight = b32;
  with_eight[7] = '8';

  struct Case {
    std::string name;
    base::ByteVec material;
    std::string expected;
  };
  // The two non-UTF-8 rows are 63 and 65 bytes long because 64 would be taken as a raw key before
  // the encoding is looked at. The byte 0xff never occurs in UTF-8, and 0xc3 must be followed by a
  // continuation byte. The backup row has leading spaces, so it also shows that the brace is
  // looked for after trimming.
  std::vector<Case> cases = {
      {"empty", {}, "Identity import is empty"},
      {"blank lines", bytes_of(" \n\t\r\n "), "Identity import is empty"},
      {"base32 with = inside", bytes_of(misplaced_pad), std::string(kNotPrivate)},
      {"base32 with 0", bytes_of(with_zero), std::string(kNotPrivate)},
      {"base32 with 1", bytes_of(with_one), std::string(kNotPrivate)},
      {"base32 with 8", bytes_of(with_eight), std::string(kNotPrivate)},
      {"base32 with 9", bytes_of(with_nine), std::string(kNotPrivate)},
      {"non-UTF-8 63 bytes", base::ByteVec(63, 0xff), std::string(kNotUtf8)},
      {"non-UTF-8 65 bytes", base::ByteVec(65, 0xc3), std::string(kNotUtf8)},
      {"a backup", bytes_of("  {\"format\": 1}"), "Unsupported identity backup format"},
  };
  for (size_t n : {32, 63, 65}) {
    const base::ByteVec key = key_bytes(n);
    // 32 bytes in hexadecimal are 64 bytes of material: a raw key comes first.
    cases.push_back({"hex of " + std::to_string(n), bytes_of(base::to_hex(key)),
                     n == 32 ? std::string("decoded") : std::string(kNotPrivate)});
    // 65 bytes encode to 88 characters, just as 64 do, so this case passes the length test and is
    // stopped by the decoded size. 63 bytes give 84 characters and are not tried as base64.
    cases.push_back({"base64 of " + std::to_string(n), bytes_of(base::base64_encode(key)), std::string(kNotPrivate)});
    // 63, 64 and 65 bytes all become 104 characters of padded base32, so only the decoded size can
    // tell them apart.
    cases.push_back({"base32 of " + std::to_string(n), bytes_of(base::base32_encode(key)), std::string(kNotPrivate)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A PIN is passed in every case, so the backup row cannot be refused for lacking one. The word
    // "decoded" stands for success, which lets one comparison cover both outcomes.
    auto decoded = decode_identity_import(c.material, "123456");
    EXPECT_EQ(decoded ? std::string("decoded") : decoded.error(), c.expected);
  }
}

bool is_known_refusal(const std::string& message) {
  static const std::set<std::string> kMessages = {
      std::string(kNotPrivate),
      std::string(kNotUtf8),
      "Identity import is empty",
      "Identity backup JSON is invalid",
      "Unsupported identity backup format",
      "Encrypted identity backup is invalid",
      "Legacy identity backup is invalid",
      "Public identity backups are not activatable identities",
      "Backup PIN required",
      "Incorrect backup PIN or corrupt identity backup",
      "Invalid identity backup key data",
      "Identity backup key must be exactly 64 bytes",
      "Identity backup hash does not match private key",
  };
  // This message ends in a varying reason, so only its beginning is compared.
  return kMessages.contains(message) || message.starts_with("Invalid identity backup key: ");
}

// A backup whose key derivation is cheap (8 KiB, one pass), so that mutations that reach it
// cost little; its token never opens.
nlohmann::json cheap_backup() {
  return {{"format", "corvanta.identity.v2"},
          {"kind", "private"},
          {"vault",
           {{"version", 1}, {"kdf", "argon2id"}, {"m_cost", 8}, {"t_cost", 1}, {"p_cost", 1},
            {"salt", std::string(32, 'a')}, {"token", std::string(256, 'b')}, {"mnemonic_token", std::string(96, 'c')}}},
          {"identity_hash", std::string(32, '0')},
          {"lxmf_hash", std::string(32, '1')},
          {"display_name", "Ana"},
          {"status", ""},
          {"nickname", ""},
          {"exported_at", 1765950000.5}};
}

// Replaces one member, at the top or in the vault, by a value of another type.
void swap_member_type(nlohmann::json& doc, std::mt19937& rng) {
  // Half of the draws change the vault from within. The other half change a top-level member,
  // which can be the vault as a whole.
  nlohmann::json& target = rng() % 2 ? doc : doc["vault"];
  auto it = target.begin();
  std::advance(it, static_cast<long>(rng() % target.size()));
  const nlohmann::json replacements[] = {nullptr, 7, -1, 1.5, "text", true, nlohmann::json::array({1}),
                                         nlohmann::json::object()};
  *it = replacements[rng() % std::size(replacements)];
}

TEST(IdentityImportDecoding, RandomMaterialGetsAKnownMessageAndNeverAKey) {
  // The seed is fixed and mt19937 gives the same sequence everywhere, so a failing round comes
  // back on the next run. The 600 rounds give each of the six kinds 100 turns.
  std::mt19937 rng(89);
  const std::string base_text = cheap_backup().dump(2);
  const std::string alphabet = "0123456789abcdefABCDEFGHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwxyz+/=- \n\t{}\"[]:,";
  for (int round = 0; round < 600; ++round) {
    std::string text;
    switch (round % 6) {
      case 0: {  // members of the wrong type
        nlohmann::json doc = cheap_backup();
        swap_member_type(doc, rng);
        text = doc.dump();
        break;
      }
      case 1:  // tokens cut anywhere
        // The cut leaves from none to all but one of the characters. A cut to exactly 64 would
        // decode as a raw key, which the check after the switch allows.
        text = base_text.substr(0, rng() % base_text.size());
        break;
      case 2: {  // bytes changed, invalid UTF-8 among them
        text = base_text;
        // The cast keeps the low byte of the draw, so any of the 256 values can land here; the
        // length does not change.
        for (int n = 0; n < 3; ++n) text[rng() % text.size()] = static_cast<char>(rng());
        break;
      }
      case 3: {  // nesting at the limit and one past it, at a random member
        // The draw gives 126, 127 or 128 brackets. The document's own object adds one level, so
        // the nesting is 127, 128 or 129 deep.
        const int depth = 126 + static_cast<int>(rng() % 3);
        nlohmann::json doc = cheap_backup();
        text = doc.dump();
        // Position 1 is right behind the opening brace. The comma at the end joins the new member
        // to the first old one, so the JSON stays well formed and depth is all that is tried.
        text.insert(1, "\"deep\": " + std::string(static_cast<size_t>(depth), '[') +
                           std::string(static_cast<size_t>(depth), ']') + ",");
        break;
      }
      case 4: {  // random key-like text
        const size_t n = 60 + rng() % 140;
        for (size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        break;
      }
      default: {  // random bytes of lengths around a key
        const size_t n = rng() % 130;
        for (size_t i = 0; i < n; ++i) text += static_cast<char>(rng());
        // Any 64 bytes are a raw key, so a text of that length loses one byte and must be refused
        // as 63.
        if (text.size() == 64) text.pop_back();
        break;
      }
    }
    auto decoded = decode_identity_import(bytes_of(text), "123456");
    // Random text may happen to be a key, so success alone is no failure here. The search starts
    // and ends at position 0, so it asks whether the label begins with the backup prefix.
    if (decoded) {
      // Only a text that really is a key may decode: never a mutated backup.
      EXPECT_NE(decoded->format.rfind("corvanta.identity", 0), 0u) << text;
      continue;
    }
    EXPECT_TRUE(is_known_refusal(decoded.error())) << decoded.error() << " for " << text;
  }
}

TEST(IdentityImportDecoding, HugeStringsInABackupAreRefusedWithoutAKey) {
  const std::string huge(10 * 1024 * 1024, 'a');
  for (const char* member : {"salt", "token", "identity_hash", "display_name"}) {
    SCOPED_TRACE(member);
    // Each turn starts from a fresh document, so a single member is 10 MiB long and the others
    // keep their small values.
    nlohmann::json doc = cheap_backup();
    // These two members live inside the vault, the other two at the top level.
    if (std::string(member) == "salt" || std::string(member) == "token") {
      doc["vault"][member] = huge;
    } else {
      doc[member] = huge;
    }
    auto decoded = decode_identity_import(bytes_of(doc.dump()), "123456");
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(is_known_refusal(decoded.error())) << decoded.error();
  }
}

}  // namespace
}  // namespace corvanta::commands::import_decoding_test
