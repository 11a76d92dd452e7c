#pragma once
// Placing a call: a Call starts a resolver task when the line is free; its result opens the
// outgoing link to the callee's telephony destination and makes it the active call.

#include <asio/awaitable.hpp>

#include "lxst-telephony/dial/dial_result.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "lxst-telephony/service/state.hpp"

namespace lxst::telephony {

asio::awaitable<void> start_dial(TelephonyService& service, command::Call call);
asio::awaitable<void> handle_dial_result(TelephonyService& service, DialResult result);

}  // namespace lxst::telephony
