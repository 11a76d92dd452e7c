#pragma once
// What a chess session keeps in its metadata, how it is read back whatever a stored or received
// value holds, and the JSON pieces of an action's outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kibu/envelope/value.hpp"
#include "kibu/router/app.hpp"

namespace kibu::chess {

inline constexpr std::string_view kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The fourteen keys of a new game.
JsonMap initial_chess_state();
// The text under `key`; anything else (absent, a number) reads as empty.
std::string state_get_str(const JsonMap& state, std::string_view key);
// The `moves` array's texts; other elements are skipped, anything but an array is empty.
std::vector<std::string> stored_moves(const JsonMap& state);
// `move_count` as a signed integer; absent, not an integer, a float or above the signed range
// reads as 0.
int64_t state_move_count(const JsonMap& state);

// Whether this side's own draw offer stands: written by an outgoing offer, cleared by any move,
// decline or offer received; absent until first written.
bool draw_offer_sent(const JsonMap& state);
void clear_draw_offer_sent(JsonMap& state);

// A payload text: a string holding valid UTF-8, else empty.
std::string payload_text(const TextMap& payload, std::string_view key);

JsonMap action_event(std::string_view type, std::string_view session_id, std::string_view sender);
AppOutcome error_outcome(std::string_view code, std::string msg);

// At most the first 8 bytes of an identifier for the logs; empty when they would split a character.
std::string log_prefix(std::string_view id);

}  // namespace kibu::chess
