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

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

struct CancelLxmfMessageArgs {
  std::string msg_id;
  static constexpr auto kRecord =
      record<CancelLxmfMessageArgs>("CancelLxmfMessageArgs", field("msg_id", &CancelLxmfMessageArgs::msg_id));
};

asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_lxmf_message(CommandContext context,
                                                                            CancelLxmfMessageArgs args);

}  // namespace corvanta::commands
