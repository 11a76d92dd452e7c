/*
 * Stores or deletes the user's own reaction row, queues the matching message to the peer and
 * publishes the message's reactions. The command trims its arguments, runs the send checks, adds
 * the active identity and passes one normalised record to a database job. That job keeps the
 * manager lock from the row change to the queueing, so both steps see the same manager. The row
 * comes first, so a reaction can be stored although no message leaves. Once the job is done, the
 * command wakes the tick, reads the rows back and emits them.
 */
#include "corvanta-commands/commands/messaging/reaction.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/messaging/log_target.hpp"
#include "corvanta-commands/commands/messaging/preflight.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/messages/reactions.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/router.hpp"

namespace corvanta::commands {
namespace {

namespace rt = corvanta::runtime;

// Gives the readable text that accompanies the structured fields. Every word but an exact "remove"
// reads as an addition.
std::string reaction_content(const std::string& action, const std::string& emoji) {
  if (action == "remove") return "Removed a reaction from your message.";
  return "Reacted to your message with " + emoji + ".";
}

// The page keeps the row it was answered for; a reaction that cannot leave must not vanish
// without a trace.
void warn_reaction_not_sent(const ReactionSend& reaction) {
  BASE_LOG(warn, kMessagingLogTarget, "reaction stored but not sent", {"message_id", reaction.message_id});
}

}  // namespace

bool store_and_queue_reaction(rt::Guarded<std::optional<rt::LxmfManager>>& slot, const base::Clock& clock,
                              db::DbPool* db, const ReactionSend& reaction) {
  const auto lock = lock_lxmf_manager(slot, clock);
  if (!slot.value) return false;
  rt::LxmfManager& manager = *slot.value;
  // Checked before the row is touched. A destination of 40 hex digits is within the 16 to 64 that
  // the command tests for, but it is not the 32 digits needed here, so the job ends with nothing
  // stored.
  if (!rt::parse_hash_hex16(reaction.destination)) return true;

  // Reduces the action to two words, so that row, fields and text agree; "Remove" with a capital
  // becomes "add".
  const std::string action = reaction.action == "remove" ? "remove" : "add";
  if (db && action == "remove") {
    db::remove_reaction(*db, reaction.message_id, manager.lxmf_hash_hex, reaction.emoji, reaction.identity_id);
  } else if (db) {
    db::add_reaction(*db, reaction.message_id, manager.lxmf_hash_hex, reaction.emoji, reaction.identity_id);
  }
  const rt::ChatFields fields = rt::encode_chat_fields(rt::ChatReaction{reaction.message_id, reaction.emoji, action});
  // Resolved again because the preflight reports only pass or refusal, not the method. The final
  // `false` matches its text payload setting, so compression support counts in both places.
  const uint8_t method =
      rt::resolve_auto_delivery_method(manager, db, reaction.destination, reaction.method, false);
  auto message = rt::build_lxmf_message(manager, reaction.destination, reaction_content(action, reaction.emoji), "",
                                        method, fields);
  // The row is already written, so the job still answers true and the page gets its update.
  if (!message) {
    warn_reaction_not_sent(reaction);
    return true;
  }
  // Only a known lack of support turns compression off; otherwise the message keeps the setting it
  // was built with.
  if (rt::peer_compression_support(manager, db, reaction.destination) == rt::kCompressionUnsupported) {
    message->compress = false;
  }
  // Comes before the path step, which should act on the method the message finally has.
  rt::downgrade_oversized_opportunistic(*message);
  // An oversized message is left out of the queue, while the stored row stays and the answer is
  // true.
  if (!rt::lxmf_message_fits_resource_limit(*message)) return true;
  rt::rediscover_path_for_opportunistic(manager, *message);
  // Has to precede the queueing, which moves the message away. It is given the requested method,
  // not the resolved one.
  rt::track_direct_send(manager, *message, reaction.method);
  lxmf::queue_outbound_message(manager.router, std::move(*message));
  return true;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> send_reaction(CommandContext context, SendReactionArgs args) {
  std::shared_ptr<rt::RuntimeState> state = std::move(context.state);
  ReactionSend reaction{
      .destination = rt::truncate_trimmed(args.dest_hash, rt::kHashArgumentChars),
      .message_id = rt::truncate_trimmed(args.message_id, rt::kHashArgumentChars),
      .emoji = rt::truncate_trimmed(args.emoji, kReactionEmojiChars),
      .action = rt::truncate_trimmed(args.action.value_or(default_reaction_action()), kReactionActionChars),
      .identity_id = std::string(),
      .method = parse_delivery_method(args.delivery_method),
  };
  // Tested after trimming, so arguments made of blanks are refused too, before any check or write.
  if (reaction.message_id.empty() || reaction.emoji.empty()) {
    co_return std::unexpected(app_error_bad_request("Missing message_id or emoji"));
  }
  auto inbox_check = require_offline_inbox(state, reaction.method);
  if (auto allowed = co_await std::move(inbox_check); !allowed) co_return std::unexpected(allowed.error());
  // A destination that cannot be a hash skips the preparation and is left for the job to ignore.
  // The empty client id means a refusal event names no message.
  if (rt::is_hex_len_between(reaction.destination, 16, 64)) {
    auto preparation = prepare_and_preflight(state, reaction.destination, std::nullopt, reaction.method, kPayloadText);
    if (auto passed = co_await std::move(preparation); !passed) co_return std::unexpected(passed.error());
  }
  auto ids = co_await rt::active_identity_hashes_async(state);
  if (ids) reaction.identity_id = ids->identity_hash;

  // Copies the reaction, since its ids are needed again after the job.
  auto work = [state, reaction] { return store_and_queue_reaction(state->lxmf, *state->clock, state->db.get(), reaction); };
  auto job = db::run_db_task(state->blocking, std::move(work));
  auto sent = co_await std::move(job);
  // A failed job and a missing manager give the page the same error, and neither wakes the tick
  // nor emits an update.
  if (!sent || !*sent) co_return std::unexpected(AppError{"lxmf_not_initialized", std::string(kLxmfNotInitializedText)});
  // Follows the job, which has released the manager lock and left any message in the queue for the
  // tick to find.
  state->tick_wakeup.notify_one();

  // Reads the rows instead of deriving them from the request, so the update also holds other
  // senders' reactions; without a database it is empty.
  auto read = [db = state->db, message_id = reaction.message_id, identity_id = reaction.identity_id] {
    return db ? db::get_reactions(*db, message_id, identity_id) : std::vector<nlohmann::json>{};
  };
  auto reading = db::run_db_task(state->blocking, std::move(read));
  auto reactions = co_await std::move(reading);
  // Starts as an array so that no rows, or a failed read, reach the page as `[]` rather than null.
  nlohmann::json list = nlohmann::json::array();
  if (reactions) {
    for (auto& r : *reactions) list.push_back(std::move(r));
  }
  state->emitter->emit("reaction_update",
                       nlohmann::json{{"message_id", reaction.message_id}, {"reactions", std::move(list)}});
  co_return nlohmann::json(nullptr);
}

std::vector<CommandWrapper> reaction_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("send_reaction", send_reaction, param<SendReactionArgs>("args")));
  return wrappers;
}

}  // namespace corvanta::commands
