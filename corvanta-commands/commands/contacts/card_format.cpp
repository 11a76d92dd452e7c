/*
 * Writes a contact card as text, reads one back and turns the result into JSON. The writer picks
 * and cuts a name and joins four colon-separated parts behind the magic, without checking that the
 * hashes belong to the key. The reader does that check: it goes from magic to parts, name, hashes
 * and key, and returns at the first failure. No state is shared, so the functions can be called in
 * any order.
 */
#include "corvanta-commands/commands/contacts/card_format.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "rns-identity/destination.hpp"

namespace corvanta::commands {
namespace {

std::string lower_ascii(std::string_view text) {
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

bool has_visible(std::optional<std::string_view> text) {
  return text && !base::trim_white_space(*text).empty();
}

// The longest prefix of whole characters within `max_bytes`.
std::string_view cut_to_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than max_bytes here, so text[end] is a valid read. With 38 ASCII bytes and
  // a 4-byte character, end goes from 40 to 39 to 38 and the whole character is dropped.
  size_t end = max_bytes;
  // Back off to the start of the character that crosses the limit.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string build_contact_card_payload(std::optional<std::string_view> display_name,
                                       std::optional<std::string_view> nickname, std::string_view lxmf_hash,
                                       std::string_view identity_hash, const rns::identity::PublicKey& public_key) {
  std::string_view name = has_visible(display_name) ? *display_name : nickname.value_or(std::string_view());
  // The inner trim keeps leading blanks from using up the byte limit; the outer one removes a
  // blank that the cut has left at the end.
  name = base::trim_white_space(cut_to_bytes(base::trim_white_space(name), kCardNameMaxBytes));
  std::string out(kContactCardMagic);
  out += base::base64url_encode_unpadded(base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  out += ':';
  out += lower_ascii(lxmf_hash);
  out += ':';
  out += lower_ascii(identity_hash);
  out += ':';
  out += base::base64url_encode_unpadded(public_key);
  return out;
}

std::expected<base::Hash16, std::string> parse_labelled_hash(std::string_view text, std::string_view label) {
  if (auto hash = runtime::parse_hash_hex16(text)) return *hash;
  return std::unexpected(std::string(label) + " must be a 16-byte hex value");
}

std::expected<ParsedContactCard, std::string> parse_contact_card_payload(std::string_view text) {
  std::string_view rest = base::trim_white_space(text);
  if (!rest.starts_with(kContactCardMagic)) return std::unexpected("Not a Corvanta contact card");
  rest.remove_prefix(kContactCardMagic.size());

  std::array<std::string_view, 4> parts;
  size_t count = 0;
  for (;;) {
    const size_t colon = rest.find(':');
    // A fifth part is refused here, even an empty one after a trailing colon; too few parts leave
    // the loop and fail at the check below it.
    if (count == parts.size()) return std::unexpected("Corvanta contact card is incomplete");
    parts[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count != parts.size()) return std::unexpected("Corvanta contact card is incomplete");

  const auto name_bytes = base::base64url_decode_unpadded(parts[0]);
  if (!name_bytes) return std::unexpected("Contact-card name is invalid");
  const std::string_view name(reinterpret_cast<const char*>(name_bytes->data()), name_bytes->size());
  if (!base::is_valid_utf8(name)) return std::unexpected("Contact-card name is not valid UTF-8");

  ParsedContactCard card;
  // The limit here counts characters, not bytes, so a card with a longer name than the writer
  // allows is still accepted and its name shortened.
  card.display_name = runtime::truncate_trimmed(name, kParsedCardNameMaxChars);
  card.lxmf_hash = lower_ascii(parts[1]);
  const auto lxmf_hash = parse_labelled_hash(card.lxmf_hash, "LXMF address");
  if (!lxmf_hash) return std::unexpected(lxmf_hash.error());
  card.identity_hash = lower_ascii(parts[2]);
  const auto identity_hash = parse_labelled_hash(card.identity_hash, "Identity hash");
  if (!identity_hash) return std::unexpected(identity_hash.error());

  const auto key = base::base64url_decode_unpadded(parts[3]);
  if (!key) return std::unexpected("Contact-card public key is invalid");
  if (key->size() != rns::identity::kPublicKeyLength) return std::unexpected("Contact-card public key must be 64 bytes");
  const auto identity = rns::identity::identity_from_public_key(*key);
  if (!identity) return std::unexpected("Contact-card public key is not a Reticulum identity");
  // This comes before the address check, so a card whose two hashes are both foreign to the key
  // gets this message.
  if (identity->hash() != *identity_hash) {
    return std::unexpected("Contact-card identity hash does not match the public key");
  }
  // The address is derived from the key's own identity hash, which ties the third value to the key
  // as well.
  if (rns::identity::destination_hash("lxmf.delivery", identity->hash()) != *lxmf_hash) {
    return std::unexpected("Contact-card LXMF address does not match the public key");
  }
  card.public_key = identity->public_key();
  return card;
}

// The payload is copied in as given, so a caller that wants it without surrounding white space
// must trim it first.
nlohmann::json contact_card_json(const ParsedContactCard& card, std::string_view payload) {
  return nlohmann::json{
      {"format", kContactCardFormat},
      {"payload", payload},
      {"display_name", card.display_name},
      {"lxmf_hash", card.lxmf_hash},
      {"identity_hash", card.identity_hash},
      {"public_key", base::to_hex(card.public_key)},
      {"public_key_base64", base::base64_encode(card.public_key)},
  };
}

}  // namespace corvanta::commands
