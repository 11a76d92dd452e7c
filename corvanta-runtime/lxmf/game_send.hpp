#pragma once
// Sending a game action: the game's fields (tag and envelope) in a signed LXMF message queued
// in the router. Unlike a chat message it carries no ticket and gets no message row; the game
// commands keep their own records.
//
//   auto fields = build_game_fields("chess.1", "challenge", sid, payload, nonce);
//   auto id = send_message_with_kibu_fields(state.lxmf, dest_hex, "", fields, state.db.get(), 0);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/game_app.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

// The message id (64 hex digits) once queued, else nothing. Takes the manager lock itself, once
// to build and once to queue; the database is read before and a hardware signer runs between.
// Blocking: call it on a blocking worker without the lock.
std::optional<std::string> send_message_with_kibu_fields(Guarded<std::optional<LxmfManager>>& slot,
                                                         std::string_view destination, std::string content,
                                                         const GameFields& fields, db::DbPool* db,
                                                         uint8_t requested_method);

}  // namespace corvanta::runtime
