#include "rns-tolkey/hwid/hwid_record.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <system_error>

// toml++ 3.3 asserts on some malformed keys that its parser then reports as errors: a damaged
// file must give an error, not stop the program.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/text/utf8.hpp"

namespace rns::tolkey {
namespace {

constexpr std::string_view kHwidHeader =
    "# TOLKEY Hardware Identity \u2014 DO NOT EDIT MANUALLY\n"
    "# Private keys exist ONLY on the hardware device.\n"
    "\n";

using Detail = std::string;

std::string_view touch_text(TouchPolicy policy) {
  switch (policy) {
    case TouchPolicy::Never:
      return "never";
    case TouchPolicy::Always:
      return "always";
    case TouchPolicy::Cached:
      return "cached";
  }
  return "never";
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class Lines {
 public:
  void table(std::string_view name) {
    if (!text_.empty()) text_ += "\n";
    text_ += "[" + std::string(name) + "]\n";
  }
  void string(std::string_view key, std::string_view value) { line(key, toml_string(value)); }
  void integer(std::string_view key, uint64_t value) { line(key, std::to_string(value)); }
  void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  std::string take() { return std::move(text_); }

 private:
  void line(std::string_view key, const std::string& value) { text_ += std::string(key) + " = " + value + "\n"; }
  std::string text_;
};

// --- Reading ---

std::string where(std::string_view table, std::string_view key) {
  return "key `" + std::string(key) + "` in table `" + std::string(table) + "`";
}

std::expected<const toml::table*, Detail> table_of(const toml::table& root, std::string_view name, bool required) {
  const toml::node* node = root.get(name);
  if (!node) {
    if (required) return std::unexpected("missing table `" + std::string(name) + "`");
    return nullptr;
  }
  if (!node->is_table()) return std::unexpected("`" + std::string(name) + "`: expected a table");
  return node->as_table();
}

std::expected<std::string, Detail> string_of(const toml::table* table, std::string_view table_name,
                                             std::string_view key, std::optional<std::string_view> fallback) {
  const toml::node* node = table ? table->get(key) : nullptr;
  if (!node) {
    if (fallback) return std::string(*fallback);
    return std::unexpected("missing " + where(table_name, key));
  }
  if (auto value = node->value_exact<std::string>()) return *value;
  return std::unexpected(where(table_name, key) + ": expected a string");
}

std::expected<uint64_t, Detail> integer_of(const toml::table* table, std::string_view table_name, std::string_view key,
                                           uint64_t most, std::optional<uint64_t> fallback) {
  const toml::node* node = table ? table->get(key) : nullptr;
  if (!node) {
    if (fallback) return *fallback;
    return std::unexpected("missing " + where(table_name, key));
  }
  auto value = node->value_exact<int64_t>();
  if (!value) return std::unexpected(where(table_name, key) + ": expected an integer");
  if (*value < 0 || static_cast<uint64_t>(*value) > most)
    return std::unexpected(where(table_name, key) + ": integer " + std::to_string(*value) + " out of range");
  return static_cast<uint64_t>(*value);
}

std::expected<bool, Detail> boolean_of(const toml::table* table, std::string_view table_name, std::string_view key,
                                       bool fallback) {
  const toml::node* node = table ? table->get(key) : nullptr;
  if (!node) return fallback;
  if (auto value = node->value_exact<bool>()) return *value;
  return std::unexpected(where(table_name, key) + ": expected a boolean");
}

#define HWID_TRY(target, expression)                     \
  do {                                                   \
    auto hwid_value_ = (expression);                     \
    if (!hwid_value_) return std::unexpected(hwid_value_.error()); \
    target = std::move(*hwid_value_);                    \
  } while (0)

constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

std::expected<HwidConfig, Detail> map_record(const toml::table& root) {
  HwidConfig c;
  const toml::table *identity, *device, *keys, *slots, *policy, *attestation, *app, *backup;
  HWID_TRY(identity, table_of(root, "identity", true));
  HWID_TRY(device, table_of(root, "device", true));
  HWID_TRY(keys, table_of(root, "keys", true));
  HWID_TRY(slots, table_of(root, "slots", true));
  HWID_TRY(policy, table_of(root, "policy", true));
  HWID_TRY(attestation, table_of(root, "attestation", false));
  HWID_TRY(app, table_of(root, "app", false));
  HWID_TRY(backup, table_of(root, "backup", false));

  HWID_TRY(c.identity.hash, string_of(identity, "identity", "hash", std::nullopt));
  HWID_TRY(c.identity.nickname, string_of(identity, "identity", "nickname", ""));
  HWID_TRY(c.identity.created_at, integer_of(identity, "identity", "created_at", kU64, std::nullopt));
  HWID_TRY(c.device.type, string_of(device, "device", "type", std::nullopt));
  uint64_t serial = 0;
  HWID_TRY(serial, integer_of(device, "device", "serial", kU32, std::nullopt));
  c.device.serial = static_cast<uint32_t>(serial);
  HWID_TRY(c.device.firmware, string_of(device, "device", "firmware", std::nullopt));
  HWID_TRY(c.keys.ed25519_pub, string_of(keys, "keys", "ed25519_pub", std::nullopt));
  HWID_TRY(c.keys.x25519_pub, string_of(keys, "keys", "x25519_pub", std::nullopt));
  HWID_TRY(c.slots.signing, string_of(slots, "slots", "signing", std::nullopt));
  HWID_TRY(c.slots.encryption, string_of(slots, "slots", "encryption", std::nullopt));
  HWID_TRY(c.policy.pin_cache_timeout, integer_of(policy, "policy", "pin_cache_timeout", kU64, 300));
  HWID_TRY(c.policy.touch_signing, string_of(policy, "policy", "touch_signing", "always"));
  HWID_TRY(c.policy.touch_encryption, string_of(policy, "policy", "touch_encryption", "cached"));
  HWID_TRY(c.attestation.ed25519_cert, string_of(attestation, "attestation", "ed25519_cert", ""));
  HWID_TRY(c.attestation.x25519_cert, string_of(attestation, "attestation", "x25519_cert", ""));
  HWID_TRY(c.attestation.verified, boolean_of(attestation, "attestation", "verified", false));
  HWID_TRY(c.app.app_hash, string_of(app, "app", "app_hash", ""));
  uint64_t tier = 0;
  HWID_TRY(tier, integer_of(backup, "backup", "tier", 255, 0));
  c.backup.tier = static_cast<uint8_t>(tier);
  if (backup && backup->get("backup_serial")) {
    uint64_t backup_serial = 0;
    HWID_TRY(backup_serial, integer_of(backup, "backup", "backup_serial", kU32, std::nullopt));
    c.backup.backup_serial = static_cast<uint32_t>(backup_serial);
  }
  if (backup && backup->get("encrypted_backup_hash")) {
    std::string hash;
    HWID_TRY(hash, string_of(backup, "backup", "encrypted_backup_hash", std::nullopt));
    c.backup.encrypted_backup_hash = std::move(hash);
  }
  return c;
}

#undef HWID_TRY

// toml++ 3.3 reaches a point it marks unreachable (undefined behaviour) when it classifies a
// non-ASCII character outside a string or comment, so the parser is given ASCII text only.
// What the writer puts there keeps its meaning: a comment line (the header's dash) is emptied,
// and a line of its `key = "text"` form (a nickname) has its non-ASCII letters written as
// escapes. Any other non-ASCII character refuses the file: the line of the first one.

// `\uXXXX` or `\UXXXXXXXX` for the UTF-8 sequence at the start of `text`; its length.
size_t append_escaped_code_point(std::string& out, std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x3F >> (length - 1));
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  char escaped[12];
  if (cp > 0xFFFF)
    std::snprintf(escaped, sizeof escaped, "\\U%08X", static_cast<unsigned>(cp));
  else
    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
  out += escaped;
  return length;
}

// The line with its string's non-ASCII letters escaped when it is `bare-key = "basic string"`
// and nothing after it; nothing otherwise.
std::optional<std::string> escaped_string_line(std::string_view line) {
  const size_t equals = line.find(" = \"");
  if (equals == 0 || equals == std::string_view::npos || !base::is_valid_utf8(line)) return std::nullopt;
  for (char c : line.substr(0, equals)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return std::nullopt;
  }
  std::string out(line.substr(0, equals + 4));
  for (size_t i = equals + 4; i < line.size();) {
    const char c = line[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      i += append_escaped_code_point(out, line.substr(i));
    } else if (c == '\\') {
      if (i + 1 >= line.size() || static_cast<unsigned char>(line[i + 1]) >= 0x80) return std::nullopt;
      out += line.substr(i, 2);
      i += 2;
    } else {
      out += c;
      ++i;
      if (c == '"') return i == line.size() ? std::optional(std::move(out)) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<std::string, size_t> ascii_record_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    ++number;
    if (std::ranges::any_of(line, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      if (line.starts_with('#')) {
        out += '#';
      } else if (auto escaped = escaped_string_line(line)) {
        out += *escaped;
      } else {
        return std::unexpected(number);
      }
    } else {
      out += line;
    }
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hwid_text(const HwidConfig& c) {
  Lines lines;
  lines.table("identity");
  lines.string("hash", c.identity.hash);
  lines.string("nickname", c.identity.nickname);
  lines.integer("created_at", c.identity.created_at);
  lines.table("device");
  lines.string("type", c.device.type);
  lines.integer("serial", c.device.serial);
  lines.string("firmware", c.device.firmware);
  lines.table("keys");
  lines.string("ed25519_pub", c.keys.ed25519_pub);
  lines.string("x25519_pub", c.keys.x25519_pub);
  lines.table("slots");
  lines.string("signing", c.slots.signing);
  lines.string("encryption", c.slots.encryption);
  lines.table("policy");
  lines.integer("pin_cache_timeout", c.policy.pin_cache_timeout);
  lines.string("touch_signing", c.policy.touch_signing);
  lines.string("touch_encryption", c.policy.touch_encryption);
  lines.table("attestation");
  lines.string("ed25519_cert", c.attestation.ed25519_cert);
  lines.string("x25519_cert", c.attestation.x25519_cert);
  lines.boolean("verified", c.attestation.verified);
  lines.table("app");
  lines.string("app_hash", c.app.app_hash);
  lines.table("backup");
  lines.integer("tier", c.backup.tier);
  if (c.backup.backup_serial) lines.integer("backup_serial", *c.backup.backup_serial);
  if (c.backup.encrypted_backup_hash) lines.string("encrypted_backup_hash", *c.backup.encrypted_backup_hash);
  return std::string(kHwidHeader) + lines.take();
}

std::expected<HwidWritten, HardwareKeyError> write_hwid_file(const HwidToken& token, const HwidWriteRequest& request,
                                                             const crypto::Key32& ed25519_pub,
                                                             const crypto::Key32& x25519_pub) {
  return write_hwid_file(token, request, ed25519_pub, x25519_pub, base::now_timestamp());
}

std::expected<HwidWritten, HardwareKeyError> write_hwid_file(const HwidToken& token, const HwidWriteRequest& request,
                                                             const crypto::Key32& ed25519_pub,
                                                             const crypto::Key32& x25519_pub, double now_timestamp) {
  HwidWritten out;
  const base::Hash32 digest = crypto::full_hash_parts({x25519_pub, ed25519_pub});
  std::copy(digest.begin(), digest.begin() + 16, out.hash.begin());
  out.hash_hex = base::to_hex(out.hash);
  out.ed25519_pub = ed25519_pub;
  out.x25519_pub = x25519_pub;

  HwidConfig& c = out.config;
  c.identity.hash = out.hash_hex;
  c.identity.nickname = request.nickname;
  c.identity.created_at = now_timestamp > 0 ? static_cast<uint64_t>(std::floor(now_timestamp)) : 0;
  c.device.type = std::string(device_type_text(token.type));
  c.device.serial = token.serial.value_or(0);
  c.device.firmware = token.firmware.value_or("unknown");
  c.keys.ed25519_pub = base::to_hex(ed25519_pub);
  c.keys.x25519_pub = base::to_hex(x25519_pub);
  c.slots.signing = "9A";
  c.slots.encryption = "9D";
  c.policy.pin_cache_timeout = 300;
  c.policy.touch_signing = std::string(touch_text(request.touch_signing));
  c.policy.touch_encryption = std::string(touch_text(request.touch_encryption));

  const std::filesystem::path dir = request.identities_dir / out.hash_hex;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(HardwareKeyError::io_error(ec.message()));
  out.path = dir / "identity.hwid";
  const std::string text = hwid_text(c);
  auto written = base::write_private_file(out.path, base::as_span(text));
  if (!written) return std::unexpected(HardwareKeyError::io_error(written.error().message()));
  return out;
}

std::expected<HwidConfig, HardwareKeyError> parse_hwid_text(std::string_view text) {
  auto ascii = ascii_record_text(text);
  if (!ascii)
    return std::unexpected(
        HardwareKeyError::invalid_hwid("unexpected non-ASCII character at line " + std::to_string(ascii.error())));
  try {
    toml::table root = toml::parse(*ascii);
    auto config = map_record(root);
    if (!config) return std::unexpected(HardwareKeyError::invalid_hwid(config.error()));
    return std::move(*config);
  } catch (const toml::parse_error& error) {
    std::ostringstream detail;
    detail << error.description() << " at line " << error.source().begin.line << ", column "
           << error.source().begin.column;
    return std::unexpected(HardwareKeyError::invalid_hwid(detail.str()));
  }
}

std::expected<HwidConfig, HardwareKeyError> parse_hwid_file(const std::filesystem::path& path) {
  auto bytes = base::read_own_file(path, kMaxHwidFileSize);
  if (!bytes) return std::unexpected(HardwareKeyError::invalid_hwid("cannot read file: " + bytes.error().message()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text))
    return std::unexpected(HardwareKeyError::invalid_hwid("cannot read file: stream did not contain valid UTF-8"));
  return parse_hwid_text(text);
}

std::expected<crypto::Key32, HardwareKeyError> decode_hex_key32(std::string_view text, std::string_view key_name) {
  const std::string name(key_name);
  if (text.size() % 2 != 0) return std::unexpected(HardwareKeyError::invalid_hwid(name + ": Odd number of digits"));
  base::ByteVec bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    for (size_t j = i; j < i + 2; ++j) {
      if (hex_digit(text[j]) < 0)
        return std::unexpected(HardwareKeyError::invalid_hwid(name + ": Invalid character '" + std::string(1, text[j]) +
                                                              "' at position " + std::to_string(j)));
    }
    bytes.push_back(static_cast<uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
  }
  if (bytes.size() != 32)
    return std::unexpected(HardwareKeyError::invalid_hwid(name + ": expected 32 bytes, got " + std::to_string(bytes.size())));
  crypto::Key32 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace rns::tolkey
