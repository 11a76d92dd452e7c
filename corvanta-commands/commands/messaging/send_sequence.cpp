/*
 * Carries a send from raw arguments to a queued message, reporting steps to the page through the
 * shared state's emitter. run_send_sequence drives the rest: checks of text and destination first,
 * then the awaited inbox check, attachment decoding, recipient preparation and preflight, and last
 * the queue step on the blocking pool. A failed check or stage ends the sequence there with an
 * AppError. The manager slot and the client id map each have their own mutex, and neither is held
 * across a co_await.
 */
#include "corvanta-commands/commands/messaging/send_sequence.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/text/base64.hpp"
#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/shared/identity_hydration.hpp"
#include "corvanta-runtime/announce/first_send.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/resolve.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/network_log.hpp"

namespace corvanta::commands {
namespace {

namespace rt = corvanta::runtime;

// The event carries no client id; refusals that name the message build their own JSON in
// run_send_sequence.
void emit_step_error(rt::RuntimeState& state, std::string_view message) {
  state.emitter->emit("lxmf_step", nlohmann::json{{"step", "error"}, {"message", message}});
}

// An absent id becomes an explicit null, so the key is present in the JSON either way.
nlohmann::json client_id_json(const std::optional<std::string>& client_msg_id) {
  return client_msg_id ? nlohmann::json(*client_msg_id) : nlohmann::json(nullptr);
}

// Empty, oversized (judged by its length, before anything is decoded) or invalid Base64 is
// refused with an error step.
std::expected<base::ByteVec, AppError> decode_attachment_data(rt::RuntimeState& state, std::string& text) {
  if (text.empty()) {
    emit_step_error(state, "No file data provided");
    return std::unexpected(app_error_bad_request("No file data provided"));
  }
  // 178,956,968 characters are 44,739,242 groups of four, which decode to at most 134,217,726
  // bytes, one below kMaxContentBytes.
  if (text.size() > kMaxAttachmentBase64Chars) {
    emit_step_error(state, "Attachment exceeds protocol resource limit");
    return std::unexpected(app_error_bad_request("Attachment exceeds protocol resource limit"));
  }
  auto decoded = base::base64_decode(text);
  // Swapping with a temporary releases the buffer at once, which clear() need not do; otherwise up
  // to 178,956,968 characters could stay allocated beside the decoded bytes. The caller's string
  // is empty afterwards.
  std::string().swap(text);
  return check_decoded_attachment(std::move(decoded), state);
}

}  // namespace

// An absent optional stands for a failed decode. A present but empty vector passes, as the test is
// for presence and not for size.
std::expected<base::ByteVec, AppError> check_decoded_attachment(std::optional<base::ByteVec> decoded,
                                                                 rt::RuntimeState& state) {
  if (!decoded) {
    emit_step_error(state, "Invalid base64 file data");
    return std::unexpected(app_error_bad_request("Invalid base64 file data"));
  }
  return std::move(*decoded);
}

std::expected<std::string, AppError> validate_message_content(std::string_view content) {
  const std::string_view trimmed = base::trim_white_space(content);
  // Counts bytes, not characters, and counts them after the trim: 134,217,727 bytes with blanks
  // around them still pass.
  if (trimmed.size() > kMaxContentBytes) {
    return std::unexpected(app_error_bad_request("Message exceeds protocol resource limit"));
  }
  return std::string(trimmed);
}

uint8_t parse_delivery_method(const std::optional<std::string>& text) {
  if (!text) return rt::kMethodAutomatic;
  std::string word(base::trim_white_space(*text));
  // The cast to unsigned char matters: std::tolower is undefined for a negative value other than
  // EOF, which a non-ASCII byte can give where char is signed.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // Whole words are compared: " Direct " has become "direct" and matches, while "direct!" falls
  // through to automatic.
  if (word == "opportunistic") return rt::kMethodOpportunistic;
  if (word == "direct") return rt::kMethodDirect;
  if (word == "propagated") return rt::kMethodPropagated;
  return rt::kMethodAutomatic;
}

std::string default_reaction_action() { return "add"; }

// "hi" with "a.pdf" gives "hi", a line break and "[File: a.pdf]"; an empty text gives the marker
// without a leading break.
std::string attachment_content(std::string_view text, std::string_view file_name) {
  std::string marker = "[File: " + std::string(file_name) + "]";
  if (text.empty()) return marker;
  return std::string(text) + "\n" + marker;
}

asio::awaitable<void> prepare_send_recipient(std::shared_ptr<rt::RuntimeState> state, std::string destination) {
  auto hydrate = hydrate_identity_from_contact(state, destination);
  (void)co_await std::move(hydrate);
  // Stays empty when no manager is installed, and the path lookup is then skipped.
  std::optional<rns::transport::TransportInbox> inbox;
  {
    // Covers just this read and is released before the co_await below. A std::mutex must be
    // unlocked by the thread that locked it, and a coroutine may resume on another; holding it
    // would also stall other users of the manager for the length of the lookup.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) inbox = rt::running_transport_inbox(*state);
  }
  if (!inbox) co_return;
  auto resolve = rt::resolve_destination_before_send(state, std::move(*inbox), destination);
  (void)co_await std::move(resolve);
}

asio::awaitable<std::expected<void, AppError>> prepare_and_preflight(std::shared_ptr<rt::RuntimeState> state,
                                                                     std::string destination,
                                                                     std::optional<std::string> client_msg_id,
                                                                     uint8_t method, uint8_t payload_kind) {
  auto prepare = prepare_send_recipient(state, destination);
  co_await std::move(prepare);
  auto preflight = preflight_delivery_method(state, destination, std::move(client_msg_id), method, payload_kind);
  if (auto passed = co_await std::move(preflight); !passed) co_return std::unexpected(passed.error());
  // Reached after the preflight has passed, so a refused send announces nothing.
  auto announce = rt::maybe_announce_for_recipient(state, destination);
  (void)co_await std::move(announce);
  co_return std::expected<void, AppError>{};
}

std::unique_lock<std::mutex> lock_lxmf_manager(rt::Guarded<std::optional<rt::LxmfManager>>& slot,
                                              const base::Clock& clock) {
  // Read before the lock is asked for, so the difference covers the whole wait. The comparison
  // below is strict: 1000 ms is not logged, 1001 ms is.
  const base::MonoInstant asked = clock.now_mono();
  std::unique_lock lock(slot.mutex);
  const base::MonoDuration waited = clock.now_mono() - asked;
  if (waited > kSendLockWarnAfter) {
    BASE_LOG(warn, kMessagingLogTarget, "send waited on lxmf manager lock",
             {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()});
  }
  return lock;
}

std::expected<std::string, rt::QueueFailure> queue_send_on(rt::Guarded<std::optional<rt::LxmfManager>>& slot, const base::Clock& clock,
                                         rt::OutboundLxmfRequest request, bool resolve_method) {
  {
    // Held for the choice of method alone. std::mutex is not recursive, so keeping it past this
    // block would deadlock in the queue call, which locks the same slot.
    const auto lock = lock_lxmf_manager(slot, clock);
    // Checked under the lock, since another thread can empty the slot until then.
    if (!slot.value) return std::unexpected(rt::QueueFailure::NotQueued);
    if (resolve_method) {
      // Overwrites method and leaves requested_method, so the request carries both the choice and
      // what was asked for. With propagation on, an automatic request to a peer last seen 7200 s
      // ago becomes direct, and at 7201 s propagated.
      request.method = rt::resolve_auto_delivery_method(*slot.value, request.db.get(), request.destination,
                                                        request.requested_method, request.attachment.has_value());
    }
  }
  // The chain takes the lock again itself, and leaves it while a hardware key signs.
  return rt::queue_outbound_lxmf(slot, std::move(request));
}

void note_queued_send(rt::RuntimeState& state, const std::string& msg_id,
                      const std::optional<std::string>& client_msg_id) {
  // Recorded before the wake below, so a tick started by that wake finds the id in place. A
  // message without a client id gets no entry.
  if (client_msg_id) {
    std::lock_guard lock(state.client_msg_ids.mutex);
    state.client_msg_ids.value[msg_id] = *client_msg_id;
  }
  state.tick_wakeup.notify_one();
}

// The parameters are taken by value because the coroutine suspends and could outlive anything it
// referred to. The variant's string views are still only views, so their text must outlive the
// send, as string literals do.
asio::awaitable<std::expected<nlohmann::json, AppError>> run_send_sequence(std::shared_ptr<rt::RuntimeState> state,
                                                                           SendVariant variant, SendRequest request) {
  const std::string dest = rt::truncate_trimmed(request.dest_hash, rt::kHashArgumentChars);
  // An oversized text is answered by the error alone; the refusals of a bad destination and of an
  // empty text also emit an error step.
  auto content = validate_message_content(request.content);
  if (!content) co_return std::unexpected(content.error());
  request.content = std::string();
  // Joined before the check for empty content, so a file without any text passes it: "" with
  // "a.pdf" is by then "[File: a.pdf]".
  if (request.attachment) *content = attachment_content(*content, request.attachment->name);
  const std::string title = rt::truncate_trimmed(request.title.value_or(""), variant.title_chars);
  // A forced method wins over whatever the request holds.
  const uint8_t method = variant.forced_method.value_or(request.method);

  // Judged before the empty text, so a request with both faults reports the destination.
  if (!rt::is_hex_len_between(dest, 16, 64)) {
    emit_step_error(*state, variant.invalid_destination_text);
    co_return std::unexpected(app_error_bad_request(std::string(variant.invalid_destination_text)));
  }
  if (content->empty()) {
    emit_step_error(*state, variant.empty_content_text);
    co_return std::unexpected(app_error_bad_request(std::string(variant.empty_content_text)));
  }
  // Comes before the attachment is decoded, so a send refused here does not pay for that work.
  auto inbox_check = require_offline_inbox(state, method);
  if (auto allowed = co_await std::move(inbox_check); !allowed) co_return std::unexpected(allowed.error());
  if (state->started_without_network.load(std::memory_order_relaxed)) {
    // Refused before a row exists: an id for a message that can never move would stay
    // "sending" for ever. The Offline Inbox says it is offline; a direct send finds no router
    // to carry it.
    const bool propagated = method == rt::kMethodPropagated;
    const std::string_view text = propagated ? kRelayOfflineText : kLxmfNotInitializedText;
    state->emitter->emit("lxmf_step", nlohmann::json{{"step", "error"},
                                                     {"message", text},
                                                     {"client_msg_id", client_id_json(request.client_msg_id)}});
    // The error code differs along with the text: a conflict for a propagated send,
    // lxmf_not_initialized for the other methods.
    co_return std::unexpected(propagated ? app_error_conflict(text)
                                         : AppError{"lxmf_not_initialized", std::string(text)});
  }
  std::optional<rt::OutboundAttachment> attachment;
  if (request.attachment) {
    auto decoded = decode_attachment_data(*state, request.attachment->data_base64);
    if (!decoded) co_return std::unexpected(decoded.error());
    attachment = rt::OutboundAttachment{.image = request.attachment->image,
                                        .name = std::move(request.attachment->name),
                                        .mime = std::move(request.attachment->mime),
                                        .data = std::move(*decoded)};
    request.attachment.reset();
  }
  // The client id is copied and not moved, since the events and the answer below still read it.
  auto preparation = prepare_and_preflight(state, dest, request.client_msg_id, method, variant.payload_kind);
  if (auto passed = co_await std::move(preparation); !passed) co_return std::unexpected(passed.error());
  auto ids = co_await rt::active_identity_hashes_async(state);

  rt::OutboundLxmfRequest outbound;
  outbound.reply_to = std::move(request.reply_to);
  outbound.reply_preview = std::move(request.reply_preview);
  outbound.destination = dest;
  outbound.content = std::move(*content);
  outbound.title = title;
  // Without an active identity this is an empty string and the sequence carries on.
  outbound.identity_id = ids ? ids->identity_hash : std::string();
  outbound.db = state->db;
  outbound.method = method;
  outbound.requested_method = method;
  outbound.attachment = std::move(attachment);
  const bool resolve_method = !variant.forced_method.has_value();
  // Runs on the blocking pool, so it owns what it uses: the shared_ptr keeps the state alive and
  // the request is moved in. It is mutable so that the body can move the request out again, which
  // makes it good for one call.
  auto work = [state, outbound = std::move(outbound), resolve_method]() mutable {
    return queue_send_on(state->lxmf, *state->clock, std::move(outbound), resolve_method);
  };
  auto step = run_blocking_step(state->blocking, std::string(variant.label), std::move(work));
  // Two results are nested here. The outer one fails with an AppError when the blocking step
  // itself failed; the inner one holds the message id or the QueueFailure from queue_send_on.
  auto queued = co_await std::move(step);
  if (!queued) co_return std::unexpected(queued.error());

  // The named failures are tested first because the plain !*queued test further down matches them
  // too and would report them as LXMF not initialized.
  if (!*queued && queued->error() == rt::QueueFailure::AttachmentNotStored) {
    nlohmann::json event{{"step", "error"}, {"message", kAttachmentNotStoredText}};
    if (variant.failure_event_has_client_id) event["client_msg_id"] = client_id_json(request.client_msg_id);
    state->emitter->emit("lxmf_step", std::move(event));
    co_return std::unexpected(AppError{"internal_error", std::string(kAttachmentNotStoredText)});
  }
  if (!*queued && queued->error() == rt::QueueFailure::SecurityKeyRemoved) {
    nlohmann::json event{{"step", "error"}, {"message", kSecurityKeyRemovedText}};
    if (variant.failure_event_has_client_id) event["client_msg_id"] = client_id_json(request.client_msg_id);
    state->emitter->emit("lxmf_step", std::move(event));
    co_return std::unexpected(AppError{"hardware_key_removed", std::string(kSecurityKeyRemovedText)});
  }
  // Names the client id whatever the variant says, and refreshes the conversations, which the
  // other queue failures do not.
  if (!*queued && queued->error() == rt::QueueFailure::Refused) {
    // The router failed the message as it was queued (no outbound propagation node, though
    // the preflight saw a relay): answered as the preflight refuses a send without one.
    state->emitter->emit("lxmf_step", nlohmann::json{{"step", "error"},
                                                     {"message", kRelayUnavailableText},
                                                     {"client_msg_id", client_id_json(request.client_msg_id)}});
    BASE_LOG(warn, kMessagingLogTarget, "propagated send refused: no outbound propagation node", {"dest", dest});
    rt::schedule_conversations_update(state);
    co_return std::unexpected(app_error_conflict(kRelayUnavailableText));
  }
  // Takes the failures not named above, such as NotQueued from an empty slot. The variant shapes
  // the report: kMessageSend leaves the client id out and writes a network log line,
  // kPropagatedSend does the reverse.
  if (!*queued) {
    nlohmann::json event{{"step", "error"}, {"message", kLxmfNotInitializedText}};
    if (variant.failure_event_has_client_id) event["client_msg_id"] = client_id_json(request.client_msg_id);
    state->emitter->emit("lxmf_step", std::move(event));
    if (variant.failure_logged) {
      rt::emit_network_event(*state, "error", "Message send failed: LXMF not initialized", "", "essential");
    }
    co_return std::unexpected(AppError{"lxmf_not_initialized", std::string(kLxmfNotInitializedText)});
  }

  // Refers into queued, which stays in the coroutine frame until the answer is built, so queued
  // must not be moved from below.
  const std::string& msg_id = **queued;
  note_queued_send(*state, msg_id, request.client_msg_id);
  state->emitter->emit("lxmf_step", nlohmann::json{{"step", "sending"},
                                                   {"message", variant.queued_notice},
                                                   {"msg_id", msg_id},
                                                   {"client_msg_id", client_id_json(request.client_msg_id)}});
  if (variant.queued_logged) {
    // For the destination fedcba9876543210fedcba9876543210 a plain send logs "Message queued for
    // fedcba98...", with the full hash passed separately.
    rt::emit_network_event(*state, "message", std::string(variant.queued_log_prefix) + dest.substr(0, 8) + "...",
                           dest, "standard");
  }
  rt::schedule_conversations_update(state);
  co_return nlohmann::json{{"client_msg_id", client_id_json(request.client_msg_id)}, {"msg_id", msg_id}};
}

}  // namespace corvanta::commands
