/*
 * Tests the card text without database or runtime: the parser's messages, its tolerances, the
 * writer's name cutting and the JSON form. Fresh key pairs supply matching hashes, and a small
 * helper joins card texts by hand, so the parser can be fed names and parts that the writer would
 * not produce. A seeded random test then checks that damaged texts end in a known message or in
 * the valid key.
 */
#include "corvanta-commands/commands/contacts/card_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text/base64.hpp"
#include "base/bytes.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands::card_format_test {
namespace {

std::string b64(std::string_view text) {
  return base::base64url_encode_unpadded(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
std::string key_b64(base::ByteSpan key) { return base::base64url_encode_unpadded(key); }

// A random identity with the two hashes a valid card needs. The members are initialised in order
// of declaration, so identity must stay first: both strings are computed from it.
struct Keyed {
  rns::identity::Identity identity = rns::identity::identity_generate();
  std::string id_hex = base::to_hex(identity.hash());
  std::string lxmf_hex = base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
  // Neither trims nor cuts the name, unlike build_contact_card_payload, so over-long, blank-edged
  // and non-UTF-8 names reach the parser unchanged.
  std::string card(std::string_view name) const {
    return std::string(kContactCardMagic) + b64(name) + ":" + lxmf_hex + ":" + id_hex + ":" + key_b64(identity.public_key());
  }
};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each text is meant to pass the checks before the one it names, so the table also pins the order
// of the checks. The card with both hashes of b, for instance, must report the identity hash and
// not the address.
TEST(ContactCardParser, EachCheckHasItsMessage) {
  const Keyed a;
  const Keyed b;
  const std::string name = b64("Ann");
  const std::string key = key_b64(a.identity.public_key());
  const std::string head = "CVCP1:" + name + ":";
  auto with_key = [&](base::ByteVec bytes) { return head + a.lxmf_hex + ":" + a.id_hex + ":" + key_b64(bytes); };
  // One byte less and one more than the 64 of a key, to hit the length check from both sides.
  base::ByteVec short_key(a.identity.public_key().begin(), a.identity.public_key().end() - 1);
  base::ByteVec long_key(a.identity.public_key().begin(), a.identity.public_key().end());
  long_key.push_back(0);
  // An Ed25519 half that is not a curve point: about half of all y values have no x.
  base::ByteVec off_curve(a.identity.public_key().begin(), a.identity.public_key().end());
  // The Ed25519 half starts at byte 32. It is zeroed and its first byte counted up from 2 until
  // the key is refused, so the test need not hard-code a bad point.
  std::fill(off_curve.begin() + 32, off_curve.end(), 0);
  for (off_curve[32] = 2; rns::identity::identity_from_public_key(off_curve); ++off_curve[32]) {
  }

  struct Case {
    std::string text;
    std::string message;
  };
  // The two bad names fail for different reasons. "QW5u" is "Ann", and the added "=" is padding,
  // which the unpadded form does not take. "QW5" holds 18 bits for 2 bytes, and its 2 spare bits
  // are 01 rather than zero. The address made of a blank and 31 digits has the right length, which
  // shows that blanks inside a part are not trimmed away.
  const std::vector<Case> cases = {
      {"cvcp1:" + name + ":" + a.lxmf_hex + ":" + a.id_hex + ":" + key, "Not a Corvanta contact card"},
      {"CVCP1", "Not a Corvanta contact card"},
      {head + a.lxmf_hex + ":" + a.id_hex, "Corvanta contact card is incomplete"},
      {head + a.lxmf_hex + ":" + a.id_hex + ":" + key + ":", "Corvanta contact card is incomplete"},
      {head + a.lxmf_hex + ":" + a.id_hex + ":" + key + ":x", "Corvanta contact card is incomplete"},
      {"CVCP1:QW5u=:" + a.lxmf_hex + ":" + a.id_hex + ":" + key, "Contact-card name is invalid"},
      {"CVCP1:QW5:" + a.lxmf_hex + ":" + a.id_hex + ":" + key, "Contact-card name is invalid"},
      {"CVCP1:" + b64("\xff\xfe") + ":" + a.lxmf_hex + ":" + a.id_hex + ":" + key, "Contact-card name is not valid UTF-8"},
      {head + a.lxmf_hex.substr(1) + ":" + a.id_hex + ":" + key, "LXMF address must be a 16-byte hex value"},
      {head + " " + a.lxmf_hex.substr(1) + ":" + a.id_hex + ":" + key, "LXMF address must be a 16-byte hex value"},
      {head + a.lxmf_hex + ":" + a.id_hex.substr(0, 31) + "g:" + key, "Identity hash must be a 16-byte hex value"},
      {head + a.lxmf_hex + ":" + a.id_hex + ":" + key + "=", "Contact-card public key is invalid"},
      {with_key(short_key), "Contact-card public key must be 64 bytes"},
      {with_key(long_key), "Contact-card public key must be 64 bytes"},
      {with_key(off_curve), "Contact-card public key is not a Reticulum identity"},
      {head + a.lxmf_hex + ":" + b.id_hex + ":" + key, "Contact-card identity hash does not match the public key"},
      {head + b.lxmf_hex + ":" + b.id_hex + ":" + key, "Contact-card identity hash does not match the public key"},
      {head + b.lxmf_hex + ":" + a.id_hex + ":" + key, "Contact-card LXMF address does not match the public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_contact_card_payload(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ContactCardParser, AcceptsBlanksAroundUpperCaseHashesAndEmptyOrLongNames) {
  const Keyed a;
  // White space is allowed both around the card and inside the encoded name; the parser trims them
  // in separate steps.
  const auto parsed = parse_contact_card_payload(" \r\n" + a.card(" Ann ") + "\n\t");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->display_name, "Ann");
  EXPECT_EQ(parsed->lxmf_hash, a.lxmf_hex);
  EXPECT_EQ(parsed->identity_hash, a.id_hex);
  EXPECT_EQ(parsed->public_key, a.identity.public_key());

  // Only the hashes are put in upper case, since base64url is case-sensitive and the key would
  // become another one. The empty first part decodes to zero bytes, which is a valid empty name.
  const std::string shouting = "CVCP1::" + upper(a.lxmf_hex) + ":" + upper(a.id_hex) + ":" + key_b64(a.identity.public_key());
  const auto loud = parse_contact_card_payload(shouting);
  ASSERT_TRUE(loud) << loud.error();
  EXPECT_EQ(loud->display_name, "");
  EXPECT_EQ(loud->lxmf_hash, a.lxmf_hex);

  // 100 characters are cut to 64 by the parser, not refused.
  const auto long_name = parse_contact_card_payload(a.card(std::string(100, 'n')));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->display_name, std::string(64, 'n'));
}

TEST(ContactCardWriter, CutsTheNameToWholeCharactersWithinFortyBytesAndParsesBack) {
  const Keyed a;
  // The hashes go in upper case, so the later comparison with the lower-case text of card() also
  // proves that the writer lowers them.
  auto write = [&](std::optional<std::string_view> display, std::optional<std::string_view> nick) {
    return build_contact_card_payload(display, nick, upper(a.lxmf_hex), upper(a.id_hex), a.identity.public_key());
  };
  auto name_of = [](const std::string& payload) {
    const auto parsed = parse_contact_card_payload(payload);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? parsed->display_name : std::string("<unparsed>");
  };
  EXPECT_EQ(name_of(write(std::string(41, 'a'), std::nullopt)), std::string(40, 'a'));
  // 38 bytes, then a 4-byte character that would end at byte 42.
  EXPECT_EQ(name_of(write(std::string(38, 'b') + "\U0001F600", std::nullopt)), std::string(38, 'b'));
  // 36 bytes and a 4-byte character make exactly 40, so nothing is cut.
  EXPECT_EQ(name_of(write(std::string(36, 'b') + "\U0001F600", std::nullopt)), std::string(36, 'b') + "\U0001F600");
  // The display name counts as blank even with the ideographic space U+3000 in it, so the nickname
  // is taken.
  EXPECT_EQ(name_of(write("  \u3000 ", "Nick")), "Nick");
  // The input has 41 bytes; the cut at 40 leaves 39 letters and a blank, which the second trim
  // removes.
  EXPECT_EQ(name_of(write(std::string(39, 'c') + " d", std::nullopt)), std::string(39, 'c')) << "trimmed after the cut";

  const std::string nameless = write(std::nullopt, std::nullopt);
  EXPECT_TRUE(nameless.starts_with("CVCP1::" + a.lxmf_hex + ":")) << nameless;

  const std::string written = write("Ann", std::nullopt);
  EXPECT_EQ(written, a.card("Ann"));
  // The longest card: 6 for the magic, 54 for a 40-byte name, 32 for each hash, 86 for the 64-byte
  // key and 3 colons make 213.
  EXPECT_LE(write(std::string(200, 'z'), std::nullopt).size(), 213u);
  const auto parsed = parse_contact_card_payload(written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (ParsedContactCard{"Ann", a.lxmf_hex, a.id_hex, a.identity.public_key()}));

  const auto card = contact_card_json(*parsed, written);
  EXPECT_EQ(card["format"], "corvanta.contact.v1");
  EXPECT_EQ(card["payload"], written);
  EXPECT_EQ(card["public_key"], base::to_hex(a.identity.public_key()));
  // 64 bytes fill 22 groups of three, the last one padded, and 22 times 4 is 88.
  EXPECT_EQ(card["public_key_base64"].get<std::string>().size(), 88u);
  EXPECT_EQ(base::base64_decode(card["public_key_base64"].get<std::string>()),
            base::ByteVec(a.identity.public_key().begin(), a.identity.public_key().end()));
  EXPECT_EQ(card.size(), 7u);
}

TEST(ContactCardParser, RandomizedTextsGiveOneOfTheMessagesNeverACrash) {
  const std::vector<std::string> messages = {
      "Not a Corvanta contact card", "Corvanta contact card is incomplete", "Contact-card name is invalid",
      "Contact-card name is not valid UTF-8", "LXMF address must be a 16-byte hex value",
      "Identity hash must be a 16-byte hex value", "Contact-card public key is invalid",
      "Contact-card public key must be 64 bytes", "Contact-card public key is not a Reticulum identity",
      "Contact-card identity hash does not match the public key",
      "Contact-card LXMF address does not match the public key"};
  const Keyed a;
  const std::string valid = a.card("Mutated");
  // A fixed seed repeats the same edits on each run, though the key pair in the card is new each
  // time.
  std::mt19937 rng(51);
  // The first 64 characters are the base64url digits, which the random parts below rely on when
  // they index with rng() % 64. Separators, padding and blanks must stay behind them.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_:=+/ \n";
  size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = valid;
    switch (round % 4) {
      case 0:  // a few bytes changed, inserted or removed
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
          const size_t at = rng() % text.size();
          const int kind = static_cast<int>(rng() % 3);
          if (kind == 0) text[at] = static_cast<char>(rng());
          if (kind == 1) text.insert(text.begin() + static_cast<long>(at), alphabet[rng() % alphabet.size()]);
          if (kind == 2) text.erase(at, 1);
        }
        break;
      case 1: {  // random base64url parts
        text = "CVCP1:";
        for (int part = 0; part < 4; ++part) {
          for (size_t n = rng() % 100; n > 0; --n) text += alphabet[rng() % 64];
          if (part < 3) text += ':';
        }
        break;
      }
      case 2: {  // long or non-UTF-8 names
        std::string name(rng() % 300, 'x');
        for (auto& c : name) c = static_cast<char>(rng());
        text = a.card(name);
        break;
      }
      default: {  // raw bytes
        text.assign(rng() % 250, '\0');
        for (auto& c : text) c = static_cast<char>(rng());
        if (rng() % 2) text = "CVCP1:" + text;
      }
    }
    const auto parsed = parse_contact_card_payload(text);
    if (parsed) {
      ++accepted;
      // A text can survive its edits, for instance when only the name or the case of a hash digit
      // changed. The key cannot change unnoticed, because both hashes are computed from it.
      EXPECT_EQ(parsed->public_key, a.identity.public_key()) << "only the valid key passes";
      continue;
    }
    EXPECT_NE(std::find(messages.begin(), messages.end(), parsed.error()), messages.end()) << parsed.error();
  }
  // Without this the test would also pass if the parser refused everything.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace corvanta::commands::card_format_test
