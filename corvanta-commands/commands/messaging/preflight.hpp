#pragma once
// The checks every send runs before it builds a message: whether a propagated send may use the
// Offline Inbox at all, and whether the method the send will end up with can be used now.
//
//   if (auto ok = co_await require_offline_inbox(state, method); !ok) co_return std::unexpected(ok.error());
//   if (auto ok = co_await preflight_delivery_method(state, dest, client_id, method, kPayloadText); !ok) ...

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/commands/messaging/log_target.hpp"
#include "corvanta-runtime/propagation/probes.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// What a send carries; only a text message consults the peer's compression support.
inline constexpr uint8_t kPayloadText = 0;
inline constexpr uint8_t kPayloadAttachment = 1;
inline constexpr uint8_t kPayloadGame = 2;

inline constexpr std::string_view kOfflineInboxOffText = "Offline Inbox is off.";
inline constexpr std::string_view kNoOfflineInboxNodeText =
    "No Offline Inbox node configured. Set one in Settings > Network first.";
inline constexpr std::string_view kRelayWaitingText =
    "No reachable Offline Inbox is available yet. Corvanta is looking for one.";
inline constexpr std::string_view kRelayOfflineText =
    "Network is offline. Offline Inbox will be checked again when an interface is online.";
inline constexpr std::string_view kRelayUnavailableText = "No Offline Inbox node is configured. Check Settings > Network.";
inline constexpr std::string_view kRecipientKeyUnknownText =
    "Recipient identity key is not known yet. Scan or import their contact card, or wait for their LXMF announce "
    "before using Offline Inbox.";

AppError app_error_conflict(std::string_view message);

// "Ready", "Waiting", "Offline" or "Unavailable".
std::string_view relay_readiness_name(runtime::RelayReadiness readiness);

// Accepts every method but Propagated; Propagated needs the Offline Inbox on and, in Manual
// mode, a node set. Emits nothing.
asio::awaitable<std::expected<void, AppError>> require_offline_inbox(std::shared_ptr<runtime::RuntimeState> state,
                                                                     uint8_t method);

// Works out the method the send will use; when that is Propagated, refuses ("conflict", with an
// "lxmf_step" error naming `client_msg_id`) unless the relay is ready and the recipient's key is
// known. Without a manager every send counts as Direct here.
asio::awaitable<std::expected<void, AppError>> preflight_delivery_method(std::shared_ptr<runtime::RuntimeState> state,
                                                                         std::string destination,
                                                                         std::optional<std::string> client_msg_id,
                                                                         uint8_t requested_method,
                                                                         uint8_t payload_kind);

}  // namespace corvanta::commands
