#pragma once
// The contact card: the QR text that hands an identity's name, LXMF address, identity hash and
// public key to another user, its parser, and its JSON form for the page.
//
//   CVCP1:<name, base64url>:<LXMF address, 32 hex>:<identity hash, 32 hex>:<public key, base64url>
//
// The parser recomputes both hashes from the key, so a card can never name an address that its
// key does not own.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kContactCardMagic = "CVCP1:";
inline constexpr std::string_view kContactCardFormat = "corvanta.contact.v1";
// Longest name a written card carries, in UTF-8 bytes.
inline constexpr size_t kCardNameMaxBytes = 40;
// Longest name a parsed card keeps, in characters.
inline constexpr size_t kParsedCardNameMaxChars = 64;

struct ParsedContactCard {
  std::string display_name;
  std::string lxmf_hash;      // 32 lower-case hex digits
  std::string identity_hash;  // 32 lower-case hex digits
  rns::identity::PublicKey public_key{};
  friend bool operator==(const ParsedContactCard&, const ParsedContactCard&) = default;
};

// The QR text of an identity. The name is the display name when it holds anything but white
// space, else the nickname; trimmed and cut to whole characters within kCardNameMaxBytes.
std::string build_contact_card_payload(std::optional<std::string_view> display_name,
                                       std::optional<std::string_view> nickname, std::string_view lxmf_hash,
                                       std::string_view identity_hash, const rns::identity::PublicKey& public_key);

// The card in `text` (white space around it allowed), or the message of the first failed check.
std::expected<ParsedContactCard, std::string> parse_contact_card_payload(std::string_view text);

// 16 bytes from exactly 32 hexadecimal digits, else "<label> must be a 16-byte hex value".
std::expected<base::Hash16, std::string> parse_labelled_hash(std::string_view text, std::string_view label);

// The "corvanta.contact.v1" object of a parsed card and its text.
nlohmann::json contact_card_json(const ParsedContactCard& card, std::string_view payload);

}  // namespace corvanta::commands
