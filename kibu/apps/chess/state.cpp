/*
 * Builds the metadata of a new chess game and reads it back without trusting the type of a stored
 * value. The readers look a key up, test its JSON type and fall back to an empty or zero value,
 * because converting a mismatched type would throw. The remaining helpers read texts from a
 * payload and shape the events, errors and log identifiers of an action.
 */
#include "kibu/apps/chess/state.hpp"

#include <limits>

#include "base/text/utf8.hpp"

namespace kibu::chess {

JsonMap initial_chess_state() {
  return {{"fen", std::string(kStartFen)},
          {"moves", nlohmann::json::array()},
          {"my_color", ""},
          {"first_turn", ""},
          {"turn", ""},
          {"move_count", 0},
          {"winner", ""},
          {"terminal", ""},
          {"terminal_reason", ""},
          {"draw_offered", false},
          {"draw_offer_reason", ""},
          {"last_move", ""},
          {"in_check", false},
          {"legal_moves", nlohmann::json::array()}};
}

std::string state_get_str(const JsonMap& state, std::string_view key) {
  auto it = state.find(std::string(key));
  return it != state.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

std::vector<std::string> stored_moves(const JsonMap& state) {
  std::vector<std::string> out;
  auto it = state.find("moves");
  if (it == state.end() || !it->second.is_array()) return out;
  out.reserve(it->second.size());
  for (const auto& m : it->second) {
    if (m.is_string()) out.push_back(m.get<std::string>());
  }
  return out;
}

int64_t state_move_count(const JsonMap& state) {
  auto it = state.find("move_count");
  if (it == state.end()) return 0;
  // The unsigned case comes first because is_number_integer is true for unsigned numbers too, and
  // 2^63 read as int64_t would come out negative.
  if (it->second.is_number_unsigned()) {
    const uint64_t v = it->second.get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
  }
  return it->second.is_number_integer() ? it->second.get<int64_t>() : 0;
}

bool draw_offer_sent(const JsonMap& state) {
  auto it = state.find("draw_offer_sent");
  return it != state.end() && it->second.is_boolean() && it->second.get<bool>();
}

void clear_draw_offer_sent(JsonMap& state) {
  // Writes to an existing key and never adds one, so a game without an offer keeps its set of
  // keys.
  if (auto it = state.find("draw_offer_sent"); it != state.end()) it->second = false;
}

std::string payload_text(const TextMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  // The pointer refers into the payload, so the text is copied on return.
  const std::string* text = it == payload.end() ? nullptr : value_as_text(it->second);
  return text && base::is_valid_utf8(*text) ? *text : std::string();
}

JsonMap action_event(std::string_view type, std::string_view session_id, std::string_view sender) {
  return {{"type", std::string(type)},
          {"session_id", std::string(session_id)},
          {"app_id", "chess"},
          {"from", std::string(sender)}};
}

AppOutcome error_outcome(std::string_view code, std::string msg) {
  return AppOutcome{.error = JsonMap{{"code", std::string(code)}, {"msg", std::move(msg)}}};
}

std::string log_prefix(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  // A byte of the form 10xxxxxx continues a character. With seven ASCII letters and then a
  // two-byte character, id[8] is such a byte and a cut at 8 would split it.
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return {};
  return std::string(id.substr(0, 8));
}

}  // namespace kibu::chess
