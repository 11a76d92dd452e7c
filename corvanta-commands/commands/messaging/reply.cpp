/*
 * Builds a SendRequest from a reply's optional arguments and hands it to run_send_sequence, whose
 * result becomes the command's answer. The reply id is trimmed and cut before it is compared with
 * the recorded client ids, so the text looked up is also the text sent when nothing matches.
 * kReplySend supplies the notices and switches for this kind of send, and reply_commands binds the
 * coroutine to its command name.
 */
#include "corvanta-commands/commands/messaging/reply.hpp"

#include <mutex>
#include <utility>

#include "corvanta-runtime/command_args.hpp"

namespace corvanta::commands {

const SendVariant kReplySend{
    .label = "send_reply",
    .title_chars = 0,
    .forced_method = std::nullopt,
    .queued_notice = "Reply queued for delivery",
    .queued_log_prefix = "",
    .failure_event_has_client_id = false,
    .failure_logged = false,
    .queued_logged = false,
    .invalid_destination_text = "Invalid reply",
    .empty_content_text = "Invalid reply",
};

std::string resolve_reply_target(runtime::RuntimeState& state, std::string_view reply_id) {
  // An earlier send without a client id was recorded under the empty text; matching it would
  // quote a message the user never chose.
  if (reply_id.empty()) return std::string();
  std::lock_guard lock(state.client_msg_ids.mutex);
  // The map is keyed by message id, so finding a client id means walking its values under the
  // lock; the first match wins.
  for (const auto& [msg_id, client_id] : state.client_msg_ids.value) {
    if (client_id == reply_id) return msg_id;
  }
  return std::string(reply_id);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_reply(CommandContext context, SendReplyArgs args) {
  const std::string reply_id = runtime::truncate_trimmed(args.reply_to_id.value_or(""), runtime::kHashArgumentChars);
  std::string preview = runtime::truncate_trimmed(args.reply_to_preview.value_or(""), kReplyPreviewChars);
  // Reads through context.state, which is moved into the send sequence below, so the lookup has to
  // come first.
  std::string target = resolve_reply_target(*context.state, reply_id);
  SendRequest request{.dest_hash = std::move(args.dest_hash),
                      .content = std::move(args.content),
                      .title = std::nullopt,
                      .method = parse_delivery_method(args.delivery_method),
                      .client_msg_id = std::move(args.client_msg_id),
                      .reply_to = std::move(target),
                      .reply_preview = std::move(preview)};
  auto sequence = run_send_sequence(std::move(context.state), kReplySend, std::move(request));
  co_return co_await std::move(sequence);
}

std::vector<CommandWrapper> reply_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("send_lxmf_reply", send_lxmf_reply, param<SendReplyArgs>("args")));
  return wrappers;
}

}  // namespace corvanta::commands
