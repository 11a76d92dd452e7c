#pragma once
// Withdrawing an outgoing message that has not reached a final state: out of every queue that
// could still send it (a running transfer and a running stamp search stopped), its row marked
// "cancelled", the page told with "lxmf_step" "cancelled".
//
//   {"args": {"msg_id": "<64 hex digits or the page's client id>"}} -> {"ok", "cancelled", "msg_id", ...}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct LxmfManager;
}

namespace corvanta::commands {

struct CancelLxmfMessageArgs {
  std::string msg_id;
  static constexpr auto kRecord =
      record<CancelLxmfMessageArgs>("CancelLxmfMessageArgs", field("msg_id", &CancelLxmfMessageArgs::msg_id));
};

// Takes the message out of the manager's tracking, its Direct deliveries (a running resource
// is cancelled on its link), the router's outbound queue and the stamp job. True when any of
// them held it. Call with the manager's lock held.
bool withdraw_outbound_message(runtime::LxmfManager& manager, const base::Hash32& hash, base::MonoInstant now);

asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_lxmf_message(CommandContext context,
                                                                            CancelLxmfMessageArgs args);

}  // namespace corvanta::commands
