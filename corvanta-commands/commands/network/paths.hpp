#pragma once
// Reaching out at the user's request: path requests to every contact or to one destination,
// handed to the transport without waiting, and a manual announce that checks from the
// interfaces' byte counters whether anything left the node.
//
//   auto outcome = co_await trigger_announce_with(state, runtime::send_announces);
//   // {"success": true, "retried": false, "sent_bytes": 412}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-runtime/announce/send.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// The contacts of `identity_hash` whose destination is 16 bytes of hex, each asked for a path
// without waiting; a full or closed inbox drops the request with a warning and still counts.
// 0 without a running LXMF manager or its transport. Blocking: the contacts are read before the
// manager's lock is taken, which is held only for the sends.
uint64_t request_contact_paths(runtime::RuntimeState& state, const std::string& identity_hash);

// Whether any interface is online and the bytes all of them transmitted.
struct InterfaceTotals {
  bool any_online = false;
  uint64_t tx_total = 0;
};
// The totals of the running node's interface statistics; nothing without them.
asio::awaitable<std::optional<InterfaceTotals>> query_interface_totals(std::shared_ptr<runtime::RuntimeState> state);

// The announce pass: the runtime's send_announces, without its own online check.
using Announcer =
    std::function<asio::awaitable<runtime::AnnounceOutcome>(std::shared_ptr<runtime::RuntimeState>, bool)>;

asio::awaitable<std::expected<nlohmann::json, AppError>> request_all_paths(CommandContext context);
asio::awaitable<std::expected<nlohmann::json, AppError>> request_path(CommandContext context, std::string hash);
// The manual announce with `announce` as the pass; its outcome is also "announce_triggered".
asio::awaitable<std::expected<nlohmann::json, AppError>> trigger_announce_with(
    std::shared_ptr<runtime::RuntimeState> state, Announcer announce);
asio::awaitable<std::expected<nlohmann::json, AppError>> trigger_announce(CommandContext context);

// request_all_paths, request_path, trigger_announce.
std::vector<CommandWrapper> network_path_commands();

}  // namespace corvanta::commands
