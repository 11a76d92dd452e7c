#pragma once
// The reaction command: puts the user's emoji on a message or takes it back, at both ends. The
// row is written and the reaction message queued under the LXMF manager lock; then the tick
// task is woken and the message's reactions reach the page as "reaction_update". Answers null.
//
//   dispatcher.invoke_handler("send_reaction",
//                             R"({"args": {"dest_hash": "ab..", "message_id": "9f..", "emoji": "👍"}})", ...);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

// Longest emoji and action word, in characters.
inline constexpr size_t kReactionEmojiChars = 16;
inline constexpr size_t kReactionActionChars = 16;

struct SendReactionArgs {
  std::string dest_hash;
  std::string message_id;
  std::string emoji;
  std::optional<std::string> action;
  std::optional<std::string> delivery_method;

  static constexpr auto kRecord = record<SendReactionArgs>(
      "SendReactionArgs", field("dest_hash", &SendReactionArgs::dest_hash),
      field("message_id", &SendReactionArgs::message_id), field("emoji", &SendReactionArgs::emoji),
      field("action", &SendReactionArgs::action), field("delivery_method", &SendReactionArgs::delivery_method));
};

// One reaction as the send job gets it, normalised.
struct ReactionSend {
  std::string destination;
  std::string message_id;
  std::string emoji;
  std::string action;
  std::string identity_id;
  uint8_t method = 0;
};

// The send job, on the blocking pool: under the manager lock stores or deletes the own row and
// queues the reaction message (the row only with a database). False without a manager; true otherwise, sent or not (a
// destination that is not 16 bytes of hex changes nothing).
bool store_and_queue_reaction(runtime::Guarded<std::optional<runtime::LxmfManager>>& slot, const base::Clock& clock,
                              db::DbPool* db, const ReactionSend& reaction);

asio::awaitable<std::expected<nlohmann::json, AppError>> send_reaction(CommandContext context, SendReactionArgs args);

std::vector<CommandWrapper> reaction_commands();

}  // namespace corvanta::commands
