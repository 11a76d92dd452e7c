/*
 * Turns the arguments of the two send commands into one SendRequest shape and runs it through
 * run_send_sequence, which does the validating, queueing and reporting. The commands differ in the
 * SendVariant they pass: the plain send reads its method from the arguments, the other forces
 * propagation. Both move the strings out of their arguments and the state out of the context, so
 * nothing may read those after the move. send_commands registers both under their names and
 * appends the reply commands.
 */
#include "corvanta-commands/commands/messaging/send.hpp"

#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/messaging/reply.hpp"
#include "corvanta-runtime/lxmf/send.hpp"

namespace corvanta::commands {

// With no forced method, queue_send_on runs the method resolver, even when the arguments named a
// method.
const SendVariant kMessageSend{
    .label = "send_message",
    .title_chars = 256,
    .forced_method = std::nullopt,
    .queued_notice = "Message queued for delivery",
    .queued_log_prefix = "Message queued for ",
    .failure_event_has_client_id = false,
    .failure_logged = true,
};

const SendVariant kPropagatedSend{
    .label = "send_propagated",
    .title_chars = 200,
    .forced_method = runtime::kMethodPropagated,
    .queued_notice = "Message queued for propagation",
    .queued_log_prefix = "Message queued via propagation for ",
    .failure_event_has_client_id = true,
    .failure_logged = false,
};

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_message(CommandContext context, SendLxmfArgs args) {
  // Logs lengths instead of the text, and must stay above the moves below, which leave the strings
  // unspecified.
  BASE_LOG(debug, kMessagingLogTarget, "command.send_lxmf_message", {"dest_hash_len", args.dest_hash.size()},
           {"content_len", args.content.size()}, {"has_title", args.title.has_value()});
  SendRequest request{.dest_hash = std::move(args.dest_hash),
                      .content = std::move(args.content),
                      .title = std::move(args.title),
                      .method = parse_delivery_method(args.delivery_method),
                      .client_msg_id = std::move(args.client_msg_id)};
  auto sequence = run_send_sequence(std::move(context.state), kMessageSend, std::move(request));
  co_return co_await std::move(sequence);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_propagated(CommandContext context,
                                                                              SendPropagatedArgs args) {
  // The method set here has no effect of its own: kPropagatedSend forces the same one in
  // run_send_sequence.
  SendRequest request{.dest_hash = std::move(args.dest_hash),
                      .content = std::move(args.content),
                      .title = std::move(args.title),
                      .method = runtime::kMethodPropagated,
                      .client_msg_id = std::move(args.client_msg_id)};
  auto sequence = run_send_sequence(std::move(context.state), kPropagatedSend, std::move(request));
  co_return co_await std::move(sequence);
}

std::vector<CommandWrapper> send_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("send_lxmf_message", send_lxmf_message, param<SendLxmfArgs>("args")));
  wrappers.push_back(task_command("send_lxmf_propagated", send_lxmf_propagated, param<SendPropagatedArgs>("args")));
  for (auto& wrapper : reply_commands()) wrappers.push_back(std::move(wrapper));
  return wrappers;
}

}  // namespace corvanta::commands
