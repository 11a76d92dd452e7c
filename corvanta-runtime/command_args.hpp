#pragma once
// Normalising the texts the interface commands receive: a cut to a number of characters and
// a trim, the hexadecimal checks, and the one folding of user-typed hashes.
//
//   auto hash = user_hash_text(args.hash, 16, 64);   // cut, trimmed, checked, lower case
//   if (!hash) return std::unexpected(app_error_bad_request("Invalid hash for removal."));

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace corvanta::runtime {

// Longest destination hash or message id a command reads, in characters.
inline constexpr size_t kHashArgumentChars = 128;

// The first `max_chars` characters (Unicode scalar values) of `text`, then Unicode white space
// trimmed from both ends.
std::string truncate_trimmed(std::string_view text, size_t max_chars);

// Longest display name or nickname kept, in bytes of UTF-8.
inline constexpr size_t kDisplayNameMaxBytes = 128;

// `text` without NUL characters and with Unicode white space trimmed from both ends; refused
// with "Display name must be 128 UTF-8 bytes or less" when longer. Other control characters stay.
std::expected<std::string, std::string> sanitize_display_name(std::string_view text);

// True when `text` is `min` to `max` bytes long and all ASCII hexadecimal digits (either case).
bool is_hex_len_between(std::string_view text, size_t min, size_t max);

// The 16 bytes of exactly 32 hexadecimal digits (either case).
std::optional<base::Hash16> parse_hash_hex16(std::string_view text);

// A hash as the user typed it: cut to kHashArgumentChars, trimmed, checked for `min` to `max`
// hexadecimal digits, and folded to lower case, the case every hash the system produces has
// (paths, announces, peers), so the stored text compares equal to them.
std::optional<std::string> user_hash_text(std::string_view text, size_t min, size_t max);

}  // namespace corvanta::runtime
