#pragma once
// Sending the service's events: each waits for room; a receiver that is gone marks the service
// as stopping, and later sends are skipped.

#include <vector>

#include <asio/awaitable.hpp>

#include "lxst-telephony/service/state.hpp"

namespace lxst::telephony {

// False once the event receiver is gone.
asio::awaitable<bool> publish(TelephonyService& service, TelephonyEvent event);
// In order; stops at the first failed send.
asio::awaitable<bool> publish_all(TelephonyService& service, std::vector<TelephonyEvent> events);
// The error's display text as a ServiceError event.
asio::awaitable<bool> publish_error(TelephonyService& service, TelephonyError error);
// The engine's state after a change.
asio::awaitable<bool> publish_snapshot(TelephonyService& service);

}  // namespace lxst::telephony
