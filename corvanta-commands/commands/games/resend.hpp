#pragma once
// Sending the last game action of the local identity once more, for a peer that never got it:
// the stored envelope goes out again unchanged (same nonce) in a new LXMF message. The game
// does not move and no action is stored.
//
//   auto result = co_await resend_last_game_action(ctx, {.session_id = sid});

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::db {
class DbPool;
}

namespace corvanta::commands {

struct ResendLastGameActionArgs {
  std::string session_id;
  std::optional<std::string> delivery_method;
  static constexpr auto kRecord = record<ResendLastGameActionArgs>(
      "ResendLastGameActionArgs", field("session_id", &ResendLastGameActionArgs::session_id),
      field("delivery_method", &ResendLastGameActionArgs::delivery_method));
};

// The stored envelope of the highest-numbered action `identity_id` sent in the session; nothing
// when there is none or on any failure. Blocking.
std::optional<base::ByteVec> last_outbound_envelope(db::DbPool& pool, std::string_view session_id,
                                                    std::string_view identity_id);

asio::awaitable<std::expected<nlohmann::json, AppError>> resend_last_game_action(CommandContext context,
                                                                                 ResendLastGameActionArgs args);

}  // namespace corvanta::commands
