#pragma once
// Readers of the app data a peer's "lxmf.delivery" announce carries: its display name, status
// text and capability names. Pure functions for hostile input: anything malformed gives an
// empty result.
//
//   auto name = display_name_from_app_data(app_data);       // "" when none
//   auto status = parse_announce_status(app_data);          // nothing when none
//   auto names = parse_app_capabilities(app_data);          // {"corvanta.client", ...}

#include <msgpack.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace corvanta::runtime {

inline constexpr std::string_view kClientCapability = "corvanta.client";
inline constexpr std::string_view kGamesCapability = "corvanta.games";
inline constexpr std::string_view kChatCapability = "corvanta.chat";

// The whole app data when it is UTF-8, else the first text found in its MessagePack value.
std::string display_name_from_app_data(base::ByteSpan app_data);
// The first text of a value, depth first through arrays (maps are not searched).
std::optional<std::string> first_text_in_msgpack(const msgpack::object& value);
// The normalised status text of the capability block; nothing when absent or over 50 bytes.
std::optional<std::string> parse_announce_status(base::ByteSpan app_data);
// The text under the first "s" key whose value is text.
std::optional<std::string> find_status_entry(std::span<const msgpack::object_kv> entries);
// The capability names of the block's flags, in bit order; empty without the client bit.
std::vector<std::string_view> parse_app_capabilities(base::ByteSpan app_data);

}  // namespace corvanta::runtime
