#pragma once
// Emoji reactions that peers and the local user put on messages. A reaction names its message
// only by id: nothing checks that the message is stored.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// The ReactionRecord {"emoji", "sender", "timestamp"} of columns `first`, `first` + 1 and
// `first` + 2 (sender, emoji, timestamp) of the current row; nothing when one is unreadable.
std::optional<nlohmann::json> reaction_record(const Statement& stmt, int first);

// Records the reaction with the current time; an existing one keeps its first timestamp.
void add_reaction(DbPool& pool, std::string_view message_id, std::string_view sender, std::string_view emoji,
                  std::string_view identity_id);

// Withdraws the reaction, when it is stored.
void remove_reaction(DbPool& pool, std::string_view message_id, std::string_view sender, std::string_view emoji,
                     std::string_view identity_id);

// The ReactionRecords of one message, oldest first; empty on any failure.
std::vector<nlohmann::json> get_reactions(DbPool& pool, std::string_view message_id, std::string_view identity_id);

}  // namespace corvanta::db
