/*
 * Passes telephony events through one gate that remembers a failed send: the first failure sets
 * events_closed on the service, and later calls return false without trying the channel. The
 * batch, error and snapshot forms go through that gate too, so the flag is checked again for each
 * event.
 */
#include "lxst-telephony/service/publish.hpp"

#include <utility>

namespace lxst::telephony {

asio::awaitable<bool> publish(TelephonyService& service, TelephonyEvent event) {
  if (service.events_closed) co_return false;
  const bool delivered = co_await emit_service_event(service.events, std::move(event));
  if (!delivered) service.events_closed = true;
  co_return delivered;
}

asio::awaitable<bool> publish_all(TelephonyService& service, std::vector<TelephonyEvent> events) {
  for (TelephonyEvent& event : events) {
    const bool delivered = co_await publish(service, std::move(event));
    if (!delivered) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> publish_error(TelephonyService& service, TelephonyError error) {
  TelephonyEvent event(ServiceError{error.message()});
  const bool delivered = co_await publish(service, std::move(event));
  co_return delivered;
}

asio::awaitable<bool> publish_snapshot(TelephonyService& service) {
  // Built before the wait for room, so the snapshot can be older than the engine's state on
  // delivery.
  TelephonyEvent event(event::CallStateChanged{call_snapshot(service.engine)});
  const bool delivered = co_await publish(service, std::move(event));
  co_return delivered;
}

}  // namespace lxst::telephony
