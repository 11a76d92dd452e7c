#pragma once
// The reply command: a text message that answers an earlier message of the conversation. It
// runs the send sequence with the answered message's id (the page's client id turned into the
// real message id when this run sent it) and a preview, which travel as chat fields and stay on
// the stored row.
//
//   dispatcher.invoke_handler("send_lxmf_reply",
//                             R"({"args": {"dest_hash": "ab..", "content": "yes", "reply_to_id": "out_..",
//                                          "reply_to_preview": "are you there?"}})", ...);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

// Longest reply preview, in characters.
inline constexpr size_t kReplyPreviewChars = 200;

struct SendReplyArgs {
  std::string dest_hash;
  std::string content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_preview;
  std::optional<std::string> delivery_method;
  std::optional<std::string> client_msg_id;

  static constexpr auto kRecord = record<SendReplyArgs>(
      "SendReplyArgs", field("dest_hash", &SendReplyArgs::dest_hash), field("content", &SendReplyArgs::content),
      field("reply_to_id", &SendReplyArgs::reply_to_id), field("reply_to_preview", &SendReplyArgs::reply_to_preview),
      field("delivery_method", &SendReplyArgs::delivery_method),
      field("client_msg_id", &SendReplyArgs::client_msg_id));
};

extern const SendVariant kReplySend;

// The message a reply points at: the id of a message this run sent under the client id
// `reply_id`, else `reply_id` itself. The empty id stays empty: it never names a message.
std::string resolve_reply_target(runtime::RuntimeState& state, std::string_view reply_id);

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_reply(CommandContext context, SendReplyArgs args);

std::vector<CommandWrapper> reply_commands();

}  // namespace corvanta::commands
