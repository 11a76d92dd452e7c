/*
 * Turns the field map of a received message into a reaction or reply, finds its one attachment,
 * and writes that attachment under a name fit for a file system. Structured fields pass through
 * decoded_field, which caps depth and item count, and the helpers then test an object's type
 * before reading its union. Results are copied into owned strings and vectors, so they outlive the
 * decoded value they came from. find_inbound_attachment leaves a file's name as sent; it is
 * filtered and shortened only in attachment_stored_name, on the way to store_attachment_file. The
 * one state kept between calls is a cached locale.
 */
#include "corvanta-runtime/inbound/fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wchar.h>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/msgpack/reader.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/inbound/text.hpp"

namespace corvanta::runtime {
namespace {

using msgpack::object;
namespace type = msgpack::type;

// A field holds no more items than a message may.
std::optional<base::DecodedValue> decoded_field(const lxmf::LxmfMessage& message, uint8_t key) {
  auto it = message.fields.find(key);
  if (it == message.fields.end()) return std::nullopt;
  // The limits bound what a peer's bytes can cost to parse. A field over them looks the same to
  // callers as one that is absent.
  auto value = base::DecodedValue::parse(it->second, base::kMaxRecordDepth, lxmf::kLxmfMaxItems);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Reads the string member of a union, so the type must be known to be STR first. The view borrows
// the object's memory and must not outlive the decoded value.
std::string_view text_of(const object& o) { return {o.via.str.ptr, o.via.str.size}; }

bool is_text(const object& o) { return o.type == type::STR && base::is_valid_utf8(text_of(o)); }

bool is_int_key(const object& key, uint64_t wanted) {
  // msgpack keeps negative integers under another type, so u64 holds a value only after this type
  // test. A text key "0" does not match 0.
  return key.type == type::POSITIVE_INTEGER && key.via.u64 == wanted;
}

// Expects a map. With duplicate keys the first entry decides even if its value turns out unusable,
// whereas map_get_text goes on to the next one.
const object* first_int_entry(const object& map, uint64_t key) {
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    if (is_int_key(map.via.map.ptr[i].key, key)) return &map.via.map.ptr[i].val;
  }
  return nullptr;
}

std::optional<InboundReaction> compact_reaction(const object& map) {
  if (map.type != type::MAP) return std::nullopt;
  const object* target = first_int_entry(map, 0);
  const object* emoji = first_int_entry(map, 1);
  if (!target || !emoji) return std::nullopt;
  if (target->type != type::BIN && target->type != type::STR) return std::nullopt;
  // Raw bytes and hex text both end up as the same lower-case hex, so one message has one target
  // string whichever form the peer chose.
  auto hex = hash_hex_from_bytes(base::string_or_binary_bytes(*target));
  auto text = value_bytes_from_msgpack(*emoji);
  if (!hex || !text || text->empty()) return std::nullopt;
  return InboundReaction{std::move(*hex), std::move(*text), default_reaction_action()};
}

InboundAnnotation chat_extension(const lxmf::LxmfMessage& message, bool v2) {
  auto data = decoded_field(message, kFieldCustomData);
  if (!data || data->root().type != type::MAP) return {};
  const object& map = data->root();
  // The two versions differ only here: v2 takes 32-byte binaries and gives their hex, v1 takes
  // whatever text was sent, without checking that it is hex. An unusable "target_sender" leaves
  // the sender empty but keeps the reply.
  auto hash = [&](std::string_view key) { return v2 ? map_get_hash_hex(map, key) : map_get_text(map, key); };
  const auto kind = map_get_text(map, "kind");
  if (kind == "reply") {
    auto target = hash("target");
    if (!target || target->empty()) return {};
    return InboundReply{hash("target_sender"), std::move(*target), map_get_text(map, "preview").value_or("")};
  }
  if (kind == "reaction") {
    auto target = hash("target");
    auto emoji = map_get_text(map, "emoji");
    if (!target || target->empty() || !emoji || emoji->empty()) return {};
    // Only a missing or non-text action becomes "add"; an empty text is kept as sent.
    return InboundReaction{std::move(*target), std::move(*emoji),
                           map_get_text(map, "action").value_or(default_reaction_action())};
  }
  return {};
}

InboundAnnotation json_reaction(std::string_view content) {
  // Parsing builds a value per bracket: a long text of them would cost far more than its bytes.
  if (content.size() > kMaxJsonReactionBytes) return {};
  // The false turns exceptions off: bad JSON, or text after the closing brace, comes back as a
  // discarded value.
  auto parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  auto text = [&](const char* key) -> std::optional<std::string> {
    // A value of another type counts as missing, so {"message_id": 1, "emoji": "x"} gives no
    // reaction.
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("message_id").value_or("");
  auto emoji = text("emoji").value_or("");
  if (id.empty() || emoji.empty()) return {};
  return InboundReaction{std::move(id), std::move(emoji), text("action").value_or(default_reaction_action())};
}

// A name from a text string, a binary read with replacement, else `fallback`.
std::string name_of(const object& o, std::string_view fallback) {
  // Text that is not valid UTF-8 gives the fallback, while the same bytes sent as a binary are
  // kept with replacement characters.
  if (o.type == type::STR) return is_text(o) ? std::string(text_of(o)) : std::string(fallback);
  if (o.type == type::BIN) {
    auto bytes = base::string_or_binary_bytes(o);
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return std::string(fallback);
}

base::ByteVec bin_bytes(const object& o) {
  auto bytes = base::string_or_binary_bytes(o);
  return base::ByteVec(bytes.begin(), bytes.end());
}

// Character classes come from C.UTF-8 whatever the process's locale; null when it is missing.
locale_t utf8_ctype() {
  // Made once, on first use, and kept for the life of the process. A failed creation is remembered
  // too and not tried again.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

bool is_alphanumeric(char32_t c) {
  // ASCII needs no locale, so plain names still work when C.UTF-8 is missing; other letters, such
  // as "é", are then dropped.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t utf8 = utf8_ctype();
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// A mark drawn on the character before it (no width of its own), such as a Thai vowel sign.
bool is_nonspacing_mark(char32_t c) {
  if (c < 0x300) return false;
  const locale_t utf8 = utf8_ctype();
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  // wcwidth takes no locale argument, so the locale is switched for this thread alone and must be
  // put back before returning.
  const locale_t previous = uselocale(utf8);
  const bool mark = wcwidth(static_cast<wchar_t>(c)) == 0;
  uselocale(previous);
  return mark;
}

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

size_t utf8_length(std::u32string_view text) {
  size_t bytes = 0;
  for (char32_t c : text) bytes += utf8_length(c);
  return bytes;
}

// The leading characters of `text` that fit in `max_bytes`; a letter whose mark does not fit
// goes with it rather than lose it.
std::u32string_view fitting_prefix(std::u32string_view text, size_t max_bytes) {
  size_t end = 0;
  for (size_t bytes = 0; end < text.size() && bytes + utf8_length(text[end]) <= max_bytes; ++end) {
    bytes += utf8_length(text[end]);
  }
  // The cut fell just before a mark, so the marks already taken and their letter go too. With "a",
  // "e", U+0301 and 2 bytes, "a" and "e" fit but the 2-byte mark does not, and the result is "a".
  if (end < text.size() && is_nonspacing_mark(text[end])) {
    while (end > 0 && is_nonspacing_mark(text[end - 1])) --end;
    if (end > 0) --end;
  }
  return text.substr(0, end);
}

// Extensions longer than this are taken for part of the name when a name is cut.
constexpr size_t kMaxExtensionBytes = 32;

// `name` in at most `max_bytes`, its extension (from the last dot) kept when it is short.
std::u32string shorten_file_name(std::u32string_view name, size_t max_bytes) {
  const size_t dot = name.rfind(U'.');
  // A dot in first place has no stem before it, so such a name is cut like one without an
  // extension.
  if (dot != std::u32string_view::npos && dot > 0) {
    const std::u32string_view extension = name.substr(dot);
    const size_t extension_bytes = utf8_length(extension);
    // The second bound leaves at least half the room to the stem. For 300 "x" and ".pdf" in 255
    // bytes, the extension takes 4 and the stem is cut to 251.
    if (extension_bytes <= std::min(kMaxExtensionBytes, max_bytes / 2)) {
      std::u32string shortened(fitting_prefix(name.substr(0, dot), max_bytes - extension_bytes));
      return shortened.append(extension);
    }
  }
  return std::u32string(fitting_prefix(name, max_bytes));
}

}  // namespace

std::optional<base::ByteVec> field_bytes(const lxmf::LxmfMessage& message, uint8_t key) {
  auto it = message.fields.find(key);
  if (it == message.fields.end()) return std::nullopt;
  // A text sent where bytes are expected is stored encoded; its own bytes are what counts.
  if (message.msgpack_field_keys.contains(key)) {
    // Limits of one level and one item are enough for a lone string. A text "hi" stored as A2 68
    // 69 comes back as 68 69; other types keep their encoding.
    if (auto value = base::DecodedValue::parse(it->second, 1, 1); value && value->root().type == type::STR) {
      return bin_bytes(value->root());
    }
  }
  return it->second;
}

std::optional<std::string> value_bytes_from_msgpack(const object& value) {
  if (value.type != type::STR && value.type != type::BIN) return std::nullopt;
  auto bytes = base::string_or_binary_bytes(value);
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> hash_hex_from_bytes(base::ByteSpan bytes) {
  if (bytes.size() == 32) return base::to_hex(bytes);
  if (bytes.size() != 64) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  // Decoding and encoding again both checks the digits and lowers their case.
  auto decoded = base::from_hex(text);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  return base::to_hex(*decoded);
}

std::optional<std::string> map_get_hash_hex(const object& map, std::string_view key) {
  if (map.type != type::MAP) return std::nullopt;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& entry = map.via.map.ptr[i];
    if (!is_text(entry.key) || text_of(entry.key) != key) continue;
    // An entry of the wrong type or length does not end the search; a later entry with the same
    // key can still match.
    if (entry.val.type == type::BIN && entry.val.via.bin.size == 32) {
      return base::to_hex(base::string_or_binary_bytes(entry.val));
    }
  }
  return std::nullopt;
}

std::optional<std::string> map_get_text(const object& map, std::string_view key) {
  if (map.type != type::MAP) return std::nullopt;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& entry = map.via.map.ptr[i];
    if (!is_text(entry.key) || text_of(entry.key) != key) continue;
    if (is_text(entry.val)) return std::string(text_of(entry.val));
  }
  return std::nullopt;
}

InboundAnnotation classify_inbound_fields(const lxmf::LxmfMessage& message) {
  // Presence alone shuts out the reply fields, even when the reaction cannot be read. The custom
  // type below is still tried in that case, as it is after an unusable reply target.
  if (message.fields.contains(kFieldReaction)) {
    if (auto value = decoded_field(message, kFieldReaction)) {
      if (auto reaction = compact_reaction(value->root())) return std::move(*reaction);
    }
  } else if (auto target_bytes = field_bytes(message, kFieldReplyTarget)) {
    if (auto target = hash_hex_from_bytes(*target_bytes)) {
      std::string preview;
      if (auto bytes = field_bytes(message, kFieldReplyPreview)) {
        std::string text(bytes->begin(), bytes->end());
        // An unreadable preview costs only the preview; the reply stands with an empty one.
        if (base::is_valid_utf8(text)) preview = std::move(text);
      }
      return InboundReply{std::nullopt, std::move(*target), std::move(preview)};
    }
  }
  auto custom = field_bytes(message, kFieldCustomType);
  if (!custom) return {};
  const std::string_view marker(reinterpret_cast<const char*>(custom->data()), custom->size());
  if (marker == "corvanta.chat.v2") return chat_extension(message, true);
  if (marker == "corvanta.chat.v1") return chat_extension(message, false);
  if (marker == "corvanta.reaction") return json_reaction(message.content);
  return {};
}

bool is_file_name_character(char32_t c) {
  // Neither "/" nor "\" is in the set, so what is kept remains a single path component:
  // "../../etc/passwd" becomes "....etcpasswd".
  return c == ' ' || c == '-' || c == '.' || c == '_' || is_alphanumeric(c);
}

std::optional<std::string> sanitize_file_name(std::string_view name, size_t max_bytes) {
  if (name.empty()) return std::nullopt;
  std::u32string kept;
  for (char32_t c : utf8_code_points(name)) {
    if (is_file_name_character(c)) kept.push_back(c);
  }
  if (utf8_length(kept) > max_bytes) kept = shorten_file_name(kept, max_bytes);
  // Tested after the cut, since shortening can remove the only letters: 300 dots and 40 "x" shrink
  // to 255 dots, which is no name.
  if (kept.find_first_not_of(U". ") == std::u32string::npos) return std::nullopt;
  return utf8_encode(kept);
}

std::optional<PendingAttachment> find_inbound_attachment(const lxmf::LxmfMessage& message) {
  if (auto files = decoded_field(message, kFieldFileAttachments)) {
    const object& list = files->root();
    if (list.type == type::ARRAY && list.via.array.size > 0) {
      const object& first = list.via.array.ptr[0];
      if (first.type == type::ARRAY && first.via.array.size >= 2) {
        const object& data = first.via.array.ptr[1];
        // A first file whose data is not binary ends the search: neither later files nor the image
        // are looked at. An empty list, or a first entry that is not a pair, does fall through to
        // the image.
        if (data.type != type::BIN) return std::nullopt;
        return PendingAttachment{AttachmentKind::File, name_of(first.via.array.ptr[0], "attachment"), "",
                                 bin_bytes(data)};
      }
    }
  }
  auto image = decoded_field(message, kFieldImage);
  if (!image) return std::nullopt;
  const object& pair = image->root();
  if (pair.type != type::ARRAY || pair.via.array.size < 2) return std::nullopt;
  const object& data = pair.via.array.ptr[1];
  if (data.type != type::BIN) return std::nullopt;
  std::string mime = name_of(pair.via.array.ptr[0], "image/png");
  const auto slash = mime.rfind('/');
  // "image/jpeg" gives "image.jpeg", and so does a bare "jpeg". A type that is neither text nor
  // binary has become "image/png" by now.
  std::string ext = slash == std::string::npos ? mime : mime.substr(slash + 1);
  return PendingAttachment{AttachmentKind::Image, "image." + ext, std::move(mime), bin_bytes(data)};
}

std::filesystem::path identity_files_dir(const LxmfManager& manager) {
  return manager.app_dir / "identities" / manager.identity_hash_hex / "files";
}

namespace {

// Room left for the "_<n>" a name takes when it is already taken (n below 100).
constexpr size_t kCounterBytes = 3;
// Attempt 0 uses the plain name and 1 to 99 add a counter, so the longest suffix is "_99", the 3
// bytes of kCounterBytes. The two constants must change together.
constexpr int kMaxNameAttempts = 100;

}  // namespace

std::string attachment_stored_name(uint64_t now_ms, std::string_view name) {
  std::string prefix = std::to_string(now_ms) + "_";
  // For 1718000000000 the prefix takes 14 bytes, leaving 255 - 3 - 14 = 238. Even a 20-digit time
  // keeps this far above zero.
  const size_t room = kMaxFileNameBytes - kCounterBytes - prefix.size();
  return prefix + sanitize_file_name(name, room).value_or("file");
}

std::expected<std::string, AttachmentWriteError> store_attachment_file(const std::filesystem::path& dir,
                                                                       uint64_t now_ms, std::string_view name,
                                                                       base::ByteSpan data) {
  // New folders are owner-only whatever the umask; an existing one keeps the mode it has.
  (void)base::create_private_directories(dir);
  const std::string base_name = attachment_stored_name(now_ms, name);
  // Two files of one name in the same millisecond get a counter before the first dot.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // Starting again from the base name keeps counters from piling up: "a_1" is followed by "a_2",
    // not "a_1_2".
    std::string stored = base_name;
    if (attempt > 0) {
      // The search starts after "<ms>_", so "7_report.tar.gz" becomes "7_report_1.tar.gz".
      const auto dot = stored.find('.', std::to_string(now_ms).size() + 1);
      stored.insert(dot == std::string::npos ? stored.size() : dot, "_" + std::to_string(attempt));
    }
    auto written = base::create_private_file(dir / stored, data);
    if (written) return stored;
    // Only a taken name is worth another try. A folder that could not be made, ignored above,
    // shows up here as the error of the file itself.
    if (written.error().os_errno != EEXIST) {
      return std::unexpected(AttachmentWriteError{std::move(stored), std::move(written.error())});
    }
  }
  return std::unexpected(AttachmentWriteError{"", base::IoError::from_errno(EEXIST)});
}

}  // namespace corvanta::runtime
