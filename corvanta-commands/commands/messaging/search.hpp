#pragma once
// The search box above the conversation list: the active identity's stored messages holding a
// text as one phrase, newest first, at most 50; never an error.
//
//   auto found = search_messages(pool, "hello world", identity_id);   // blocking

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::commands {

// Most messages one search answers.
inline constexpr int64_t kSearchLimit = 50;

// The full-text expression of `text`: one quoted string, inner quotes doubled, so no operator,
// column filter or prefix mark in it has any effect.
std::string fts_phrase(std::string_view text);

// The newest kSearchLimit messages of the identity whose content or title holds `text` as a
// phrase; when the full-text index cannot be queried, those whose content is LIKE "%text%".
// Empty without a connection. Blocking.
std::vector<nlohmann::json> search_messages(db::DbPool& pool, std::string_view text, std::string_view identity_id);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_search_messages(CommandContext context,
                                                                            std::optional<std::string> q);

}  // namespace corvanta::commands
