#pragma once
// The one sequence behind every send command: normalise the arguments, check the Offline Inbox,
// prepare the recipient, run the preflight, announce, queue under the LXMF manager lock on the
// blocking pool, then record the client id, wake the tick task, report and answer. The commands
// differ only in what a SendVariant names.
//
//   auto answer = co_await run_send_sequence(ctx.state, kPlainSend, std::move(request));
//   // {"client_msg_id": ..., "msg_id": ...} or the AppError the page shows

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/commands/messaging/preflight.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

// Longest message content in bytes: what one resource can carry.
inline constexpr size_t kMaxContentBytes = 134'217'727;
// A send that waited longer than this for the manager lock is logged.
inline constexpr std::chrono::seconds kSendLockWarnAfter{1};

inline constexpr std::string_view kLxmfNotInitializedText = "LXMF not initialized";
inline constexpr std::string_view kAttachmentNotStoredText = "Attachment could not be stored";
// A send whose identity's security key was pulled out.
inline constexpr std::string_view kSecurityKeyRemovedText = "Security key removed: plug it back in to send.";
// Longest Base64 text of an attachment: it decodes to at most 134,217,726 bytes, under what one
// resource carries.
inline constexpr size_t kMaxAttachmentBase64Chars = 178'956'968;

// What sets one send command apart from the others.
struct SendVariant {
  // Names the blocking step: "<label> task panicked".
  std::string_view label;
  size_t title_chars = 256;
  // Queued with this method as given, without the automatic choice; otherwise the request's.
  std::optional<uint8_t> forced_method;
  // The "sending" step's text and the network log line's start (then 8 digits and "...").
  std::string_view queued_notice;
  std::string_view queued_log_prefix;
  // The "LXMF not initialized" event names the client id; the failure is written to the
  // network log.
  bool failure_event_has_client_id = false;
  bool failure_logged = true;
  // The queued message is written to the network log.
  bool queued_logged = true;
  // The refusals of a bad destination and of an empty text.
  std::string_view invalid_destination_text = "Invalid identity hash";
  std::string_view empty_content_text = "Empty message";
  uint8_t payload_kind = kPayloadText;
};

// A picture or file as the page sent it: a cleaned name and the data still in Base64.
struct AttachmentInput {
  bool image = false;
  std::string name;
  std::string mime;  // pictures only
  std::string data_base64;
};

// The arguments as the command received them (nothing normalised yet).
struct SendRequest {
  std::string dest_hash;
  std::string content;
  std::optional<std::string> title;
  uint8_t method = runtime::kMethodAutomatic;  // as parsed; ignored under a forced method
  std::optional<std::string> client_msg_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> reply_preview;
  // Checked and decoded after the Offline Inbox check; its marker line joins the content.
  std::optional<AttachmentInput> attachment;
};

// The content without surrounding white space; "bad_request" when that is longer than
// kMaxContentBytes. The empty text passes.
std::expected<std::string, AppError> validate_message_content(std::string_view content);

// "opportunistic" 1, "direct" 2, "propagated" 3 (trimmed, any ASCII case); anything else,
// absent included, 0 (automatic).
uint8_t parse_delivery_method(const std::optional<std::string>& text);

// What the reaction command's "action" means when absent.
std::string default_reaction_action();

// The decoded bytes; for a failed decode the error step and "bad_request" "Invalid base64 file
// data".
std::expected<base::ByteVec, AppError> check_decoded_attachment(std::optional<base::ByteVec> decoded,
                                                                 runtime::RuntimeState& state);

// The attachment's marker line, alone or after the user's text and a line break.
std::string attachment_content(std::string_view text, std::string_view file_name);

// Makes a stored contact key known to LXMF and, with a running transport, looks for a path (at
// most 5 s). Outcomes are not reported: the send goes ahead either way.
asio::awaitable<void> prepare_send_recipient(std::shared_ptr<runtime::RuntimeState> state, std::string destination);

// The recipient's preparation, preflight and announce, in that order; only the preflight's
// refusal stops the send.
asio::awaitable<std::expected<void, AppError>> prepare_and_preflight(std::shared_ptr<runtime::RuntimeState> state,
                                                                     std::string destination,
                                                                     std::optional<std::string> client_msg_id,
                                                                     uint8_t method, uint8_t payload_kind);

// Takes the manager lock, logging "send waited on lxmf manager lock" when that took longer than
// kSendLockWarnAfter on `clock`.
std::unique_lock<std::mutex> lock_lxmf_manager(runtime::Guarded<std::optional<runtime::LxmfManager>>& slot,
                                              const base::Clock& clock);

// The queue step, run on the blocking pool: takes the manager lock (warning "send waited on lxmf
// manager lock" after more than kSendLockWarnAfter on `clock`), resolves an automatic method when
// `resolve_method` (an attachment is never sent opportunistic for want of compression), then
// builds, stores and queues. The message id, or why nothing was queued.
std::expected<std::string, runtime::QueueFailure> queue_send_on(runtime::Guarded<std::optional<runtime::LxmfManager>>& slot,
                                         const base::Clock& clock, runtime::OutboundLxmfRequest request,
                                         bool resolve_method);

// What follows a queued message in every send: the client's id kept for the message's later
// events, then the tick task woken, so the message goes out now rather than at the next period.
void note_queued_send(runtime::RuntimeState& state, const std::string& msg_id,
                      const std::optional<std::string>& client_msg_id);

asio::awaitable<std::expected<nlohmann::json, AppError>> run_send_sequence(std::shared_ptr<runtime::RuntimeState> state,
                                                                           SendVariant variant, SendRequest request);

}  // namespace corvanta::commands
