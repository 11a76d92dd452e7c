#pragma once
// Sending a game action: the game's fields (tag and envelope) in a signed LXMF message queued
// in the router. Unlike a chat message it carries no ticket and gets no message row; the game
// commands keep their own records.
//
//   auto fields = kibu::build_game_fields(envelope);
//   auto id = send_message_with_kibu_fields(state.lxmf, dest_hex, "", fields, state.db.get(), 0);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/envelope/fields.hpp"

namespace corvanta::runtime {

// The message id (64 hex digits) once queued, else nothing. Takes the manager lock itself, once
// to build and once to queue; the database is read before and a hardware signer runs between.
// Blocking: call it on a blocking worker without the lock. `before_queue`, when given, gets the
// id before the router has the message, so no delivery step of it can come earlier.
std::optional<std::string> send_message_with_kibu_fields(
    Guarded<std::optional<LxmfManager>>& slot, std::string_view destination, std::string content,
    const kibu::GameFields& fields, db::DbPool* db, uint8_t requested_method,
    const std::function<void(const std::string&)>& before_queue = nullptr);

}  // namespace corvanta::runtime
