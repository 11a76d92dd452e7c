#pragma once
// The commands behind the Send button: a text message by a chosen or automatic method, and a
// text message straight to the Offline Inbox. Both answer {"client_msg_id", "msg_id"} once the
// message is queued; its later steps reach the page as "lxmf_step" events.
//
//   dispatcher.invoke_handler("send_lxmf_message",
//                             R"({"args": {"dest_hash": "ab..", "content": "hi", "client_msg_id": "out_.."}})", ...);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"

namespace corvanta::commands {

struct SendLxmfArgs {
  std::string dest_hash;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> delivery_method;
  std::optional<std::string> client_msg_id;

  static constexpr auto kRecord = record<SendLxmfArgs>(
      "SendLxmfArgs", field("dest_hash", &SendLxmfArgs::dest_hash), field("content", &SendLxmfArgs::content),
      field("title", &SendLxmfArgs::title), field("delivery_method", &SendLxmfArgs::delivery_method),
      field("client_msg_id", &SendLxmfArgs::client_msg_id));
};

struct SendPropagatedArgs {
  std::string dest_hash;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> client_msg_id;

  static constexpr auto kRecord = record<SendPropagatedArgs>(
      "SendPropagatedArgs", field("dest_hash", &SendPropagatedArgs::dest_hash),
      field("content", &SendPropagatedArgs::content), field("title", &SendPropagatedArgs::title),
      field("client_msg_id", &SendPropagatedArgs::client_msg_id));
};

// The plain send and the Offline Inbox send as variants of the send sequence.
extern const SendVariant kMessageSend;
extern const SendVariant kPropagatedSend;

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_message(CommandContext context, SendLxmfArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_propagated(CommandContext context,
                                                                              SendPropagatedArgs args);

// The message, Offline Inbox and reply sends.
std::vector<CommandWrapper> send_commands();

}  // namespace corvanta::commands
