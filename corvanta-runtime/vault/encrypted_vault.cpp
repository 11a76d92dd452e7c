/*
 * Creates, writes, reads and replaces the JSON file that holds a private key and an optional
 * recovery phrase, sealed under a key derived from the passcode. Creation draws a salt, derives
 * the key and stores the sealed tokens as hex. Reading takes bounded bytes, checks UTF-8, then
 * runs a SAX parse whose handler fills the record and refuses wrong types, while the iterator
 * keeps the read position for error messages. Replacement writes a second file beside the old one,
 * loads and decrypts it, and renames it into place only if its contents match.
 */
#include "corvanta-runtime/vault/encrypted_vault.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/vault/vault_key.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Field indexes in file order.
enum Field : int { kVersion, kKdf, kMCost, kTCost, kPCost, kSalt, kToken, kMnemonicToken, kFieldCount };
// Indexed by Field, so both lists must keep the same order, which is also the order of values in
// the array form. kMnemonicToken stays last because parse_vault treats the fields before it as
// required.
constexpr std::array<const char*, kFieldCount> kNames = {"version", "kdf",   "m_cost", "t_cost",
                                                         "p_cost",  "salt", "token",  "mnemonic_token"};

int field_index(std::string_view name) {
  for (int i = 0; i < kFieldCount; ++i)
    if (name == kNames[static_cast<size_t>(i)]) return i;
  return -1;
}

bool is_number_field(int field) { return field == kVersion || field == kMCost || field == kTCost || field == kPCost; }

// Walks the text one byte at a time and remembers how far the parser has read, so that
// errors found by the handler can name a line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share one counter through read, since the parser works on its own copies of the
  // iterator and parse_vault must still see the progress.
  CountingIterator(const char* p, const char* begin, size_t* read) : p_(p), begin_(begin), read_(read) {}
  // Counts the byte as read on access, so the first byte gives 1. The maximum keeps an older copy
  // from moving the count back.
  reference operator*() const {
    *read_ = std::max(*read_, static_cast<size_t>(p_ - begin_) + 1);
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++p_;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  size_t* read_ = nullptr;
};

// Builds the record from parser events, refusing what the record cannot hold.
class VaultHandler : public nlohmann::json_sax<json> {
 public:
  explicit VaultHandler(EncryptedVault& out) : out_(out) {}

  bool null() override { return scalar("null", Kind::Null); }
  bool boolean(bool v) override { return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", Kind::Other); }
  // Negative integers arrive here. The text -0 also comes as a signed 0 and goes on as unsigned;
  // -5 has no unsigned form, so it is placed without a value and a number field refuses it.
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    if (depth_ == 0) return top_level("integer `" + std::to_string(v) + "`");
    if (skipping()) return true;
    return place_number(std::nullopt, "integer `" + std::to_string(v) + "`");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 0) return top_level("integer `" + std::to_string(v) + "`");
    if (skipping()) return true;
    return place_number(v, "integer `" + std::to_string(v) + "`");
  }
  // Integers too large for 64 bits also come as floats, so 18446744073709551616 gets a type error,
  // while 4294967296 reaches place_number and gets a range error.
  bool number_float(number_float_t, const string_t& s) override {
    return scalar("floating point `" + s + "`", Kind::Other);
  }
  bool string(string_t& v) override {
    if (depth_ == 0) return top_level("string " + json(v).dump());
    if (skipping()) return true;
    const int field = next_field();
    // -1 returns true and lets the parser go on past an unknown member; -2 returns false, with the
    // error already set by next_field.
    if (field < 0) return field == -1;
    if (is_number_field(field)) return type_error("string " + json(v).dump(), "u32");
    if (!mark(field)) return false;
    if (field == kKdf) out_.kdf = std::move(v);
    if (field == kSalt) out_.salt = std::move(v);
    if (field == kToken) out_.token = std::move(v);
    if (field == kMnemonicToken) out_.mnemonic_token = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return scalar("bytes", Kind::Other); }
  bool start_object(std::size_t) override { return open("map", true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("sequence", false); }
  // The array form needs all 8 values, with null for an absent phrase: 7 elements fail here even
  // though an object may omit mnemonic_token.
  bool end_array() override {
    if (depth_ == 1 && !in_object_ && array_count_ < kFieldCount) {
      return fail("invalid length " + std::to_string(array_count_) + ", expected struct EncryptedVault with 8 elements");
    }
    return close();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) current_key_ = field_index(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's own prefix and position: the caller appends line and column.
    if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
    error_ = text;
    // A syntax error carries its own position; errors raised by fail leave this empty, and
    // parse_vault then uses the iterator's count.
    error_position_ = position;
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::optional<size_t> error_position() const { return error_position_; }
  bool seen(int field) const { return (seen_ & (1u << field)) != 0; }

 private:
  enum class Kind { Null, Other };

  // Depth 0 is outside the record, 1 is among its members, and more is inside the value of an
  // unknown member.
  bool skipping() const { return depth_ > 1; }

  // The field the next value at depth 1 fills: its index, -1 to skip it, -2 after an error.
  int next_field() {
    if (in_object_) return current_key_;
    if (array_count_ >= kFieldCount) {
      fail("trailing characters");
      return -2;
    }
    return array_count_++;
  }
  bool mark(int field) {
    // Array positions cannot repeat, so only an object is checked for duplicates. A null phrase is
    // marked too, so a second mnemonic_token after it is refused.
    if (in_object_ && seen(field)) return fail(std::string("duplicate field `") + kNames[static_cast<size_t>(field)] + "`");
    seen_ |= 1u << field;
    return true;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool type_error(const std::string& found, const char* expected) {
    return fail("invalid type: " + found + ", expected " + expected);
  }
  bool top_level(const std::string& found) { return type_error(found, "struct EncryptedVault"); }

  bool scalar(const std::string& found, Kind kind) {
    if (depth_ == 0) return top_level(found);
    if (skipping()) return true;
    const int field = next_field();
    if (field < 0) return field == -1;
    if (field == kMnemonicToken && kind == Kind::Null) return mark(field);
    return type_error(found, is_number_field(field) ? "u32" : "a string");
  }
  bool place_number(std::optional<uint64_t> value, const std::string& found) {
    const int field = next_field();
    if (field < 0) return field == -1;
    if (!is_number_field(field)) return type_error(found, "a string");
    if (!value || *value > UINT32_MAX) return fail("invalid value: " + found + ", expected u32");
    if (!mark(field)) return false;
    const auto v = static_cast<uint32_t>(*value);
    if (field == kVersion) out_.version = v;
    if (field == kMCost) out_.m_cost = v;
    if (field == kTCost) out_.t_cost = v;
    if (field == kPCost) out_.p_cost = v;
    return true;
  }
  // A container at the top becomes the record, filled by name or by position. Inside it, a known
  // field refuses a container, and an unknown one is entered one level deeper, where values are
  // ignored until close brings the depth back to 1.
  bool open(const char* what, bool object) {
    if (depth_ == 0) {
      in_object_ = object;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      const int field = next_field();
      if (field == -2) return false;
      if (field >= 0) return type_error(what, is_number_field(field) ? "u32" : "a string");
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  EncryptedVault& out_;
  int depth_ = 0;
  bool in_object_ = true;
  int current_key_ = -1;
  int array_count_ = 0;
  unsigned seen_ = 0;
  std::optional<std::string> error_;
  std::optional<size_t> error_position_;
};

std::string at_position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// dump adds the quotes and escapes, and throws on invalid UTF-8; the catch turns that into an
// error for serialize_vault to return.
std::expected<std::string, VaultError> quoted(const std::string& value) {
  try {
    return json(value).dump();
  } catch (const std::exception& e) {
    return std::unexpected(VaultError::io(e.what()));
  }
}

// Replaces the last extension only: vault.enc with .enc.tmp gives vault.enc.tmp.
fs::path with_extension(const fs::path& path, const char* extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

}  // namespace

RandomSource system_random_source() { return [](std::span<uint8_t> out) { return rns::crypto::try_random_fill(out); }; }

// One derived key seals both the private key and the phrase, so one passcode opens both. The salt
// and cost settings go into the record in the clear, because the same key can only be derived
// again with them. A failing step returns its error and no partial vault.
std::expected<EncryptedVault, VaultError> create_vault(std::string_view passcode,
                                                       std::span<const uint8_t, 64> private_key,
                                                       std::optional<std::string_view> phrase,
                                                       const RandomSource& random) {
  std::array<uint8_t, 16> salt{};
  if (auto drawn = random(salt); !drawn) return std::unexpected(VaultError::io("random source: " + drawn.error()));
  auto key = derive_vault_key(passcode, salt, kVaultMemoryCost, kVaultPasses, kVaultLanes);
  if (!key) return std::unexpected(std::move(key.error()));
  auto token = rns::crypto::token_encrypt(private_key, *key);
  if (!token) return std::unexpected(VaultError::invalid(token.error().message()));
  EncryptedVault vault{1, "argon2id", kVaultMemoryCost, kVaultPasses, kVaultLanes, base::to_hex(salt),
                       base::to_hex(*token), std::nullopt};
  if (phrase) {
    auto sealed = rns::crypto::token_encrypt(base::as_span(*phrase), *key);
    if (!sealed) return std::unexpected(VaultError::invalid(sealed.error().message()));
    vault.mnemonic_token = base::to_hex(*sealed);
  }
  return vault;
}

// Puts the text together by hand, which keeps the members in file order; a default nlohmann object
// would sort them by name. No newline follows the closing brace.
std::expected<std::string, VaultError> serialize_vault(const EncryptedVault& vault) {
  std::string out = "{\n";
  auto member = [&out](const char* name, const std::string& value, bool last) {
    out += "  \"";
    out += name;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  const bool has_phrase = vault.mnemonic_token.has_value();
  auto kdf = quoted(vault.kdf), salt = quoted(vault.salt), token = quoted(vault.token);
  for (auto* text : {&kdf, &salt, &token})
    if (!*text) return std::unexpected(std::move(text->error()));
  member("version", std::to_string(vault.version), false);
  member("kdf", *kdf, false);
  member("m_cost", std::to_string(vault.m_cost), false);
  member("t_cost", std::to_string(vault.t_cost), false);
  member("p_cost", std::to_string(vault.p_cost), false);
  member("salt", *salt, false);
  // The comma after token depends on the phrase: without one, token is the last member and
  // mnemonic_token is left out rather than written as null.
  member("token", *token, !has_phrase);
  if (has_phrase) {
    auto phrase = quoted(*vault.mnemonic_token);
    if (!phrase) return std::unexpected(std::move(phrase.error()));
    member("mnemonic_token", *phrase, true);
  }
  out += "}";
  return out;
}

std::expected<EncryptedVault, VaultError> parse_vault(std::string_view text) {
  EncryptedVault vault;
  vault.version = 0;
  VaultHandler handler(vault);
  size_t read = 0;
  CountingIterator first(text.data(), text.data(), &read), last(text.data() + text.size(), text.data(), &read);
  bool ok = false;
  try {
    ok = json::sax_parse(first, last, &handler);
  } catch (const std::exception& e) {
    return std::unexpected(VaultError::invalid(std::string(e.what()) + at_position(text, read)));
  }
  if (!ok) {
    const std::string message = handler.error().value_or("invalid vault text");
    // The iterator's count is how far the parser has read, which for a number includes the byte
    // after it.
    return std::unexpected(VaultError::invalid(message + at_position(text, handler.error_position().value_or(read))));
  }
  for (int field = 0; field < kMnemonicToken; ++field) {
    if (!handler.seen(field))
      return std::unexpected(VaultError::invalid(std::string("missing field `") + kNames[static_cast<size_t>(field)] +
                                                 "`" + at_position(text, text.size())));
  }
  return vault;
}

std::expected<void, VaultError> write_file_atomically(const fs::path& target, const fs::path& stale_temp,
                                                      std::span<const uint8_t> bytes) {
  std::error_code ignored;
  fs::remove(stale_temp, ignored);
  auto written = base::write_private_file(target, bytes);
  if (!written) return std::unexpected(VaultError::io(written.error().message()));
  return {};
}

std::expected<void, VaultError> write_vault(const fs::path& path, const EncryptedVault& vault) {
  auto text = serialize_vault(vault);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_file_atomically(path, with_extension(path, ".enc.tmp"), base::as_span(*text));
}

std::expected<EncryptedVault, VaultError> load_vault(const fs::path& path) {
  auto bytes = base::read_own_file(path, kMaxVaultFileSize);
  if (!bytes) return std::unexpected(VaultError::io(bytes.error().message()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) return std::unexpected(VaultError::io("stream did not contain valid UTF-8"));
  return parse_vault(text);
}

// Until the rename, path keeps its old contents, so a failed write, parse or decryption costs only
// the file beside it. The phrase passed in must be what the new vault should hold: nullopt demands
// that none is stored.
std::expected<void, VaultError> replace_vault_verified(const fs::path& path, const EncryptedVault& vault,
                                                       std::string_view passcode,
                                                       std::span<const uint8_t, 64> private_key,
                                                       std::optional<std::string_view> phrase) {
  const fs::path beside = with_extension(path, ".enc.new");
  std::error_code ignored;
  auto check = [&]() -> std::expected<void, VaultError> {
    if (auto written = write_vault(beside, vault); !written) return written;
    auto loaded = load_vault(beside);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto key = decrypt_vault_key(passcode, *loaded);
    if (!key) return std::unexpected(std::move(key.error()));
    auto stored = decrypt_vault_recovery_phrase(passcode, *loaded);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Here key is the private key recovered from the file, not the one derived from the passcode.
    // Passing both ends makes a difference in length count as a mismatch.
    const bool same_key = std::equal(key->begin(), key->end(), private_key.begin(), private_key.end());
    const bool same_phrase = phrase ? (*stored && **stored == *phrase) : !*stored;
    // Wiped after the comparison but before the return, so both outcomes clear the phrase.
    if (*stored) base::secure_zero(**stored);
    if (!same_key || !same_phrase) return std::unexpected(VaultError::invalid("vault verification failed"));
    return {};
  };
  if (auto checked = check(); !checked) {
    fs::remove(beside, ignored);
    return checked;
  }
  std::error_code ec;
  // The new file lies in the same directory, so the rename replaces path without copying between
  // filesystems.
  fs::rename(beside, path, ec);
  if (ec) {
    fs::remove(beside, ignored);
    return std::unexpected(VaultError::io(ec.message()));
  }
  // The rename changes the directory, which needs its own sync to last through a power loss. A
  // bare file name has an empty parent, so the current directory is used.
  base::sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return {};
}

}  // namespace corvanta::runtime
