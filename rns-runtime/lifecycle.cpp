/*
 * Raises the stop signal and turns a polled connection flag into commands for the transport. The
 * loop keeps the last reported state in its own frame and lends it to the helper, which sends only
 * when the flag differs from it. A look happens once at the start and then on each tick, until
 * shutdown or a failed send ends the loop.
 */
#include "rns-runtime/lifecycle.hpp"

#include <utility>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"

namespace rns::runtime {

namespace {

// False once the inbox is closed.
asio::awaitable<bool> report_connection_change(bool& reported, const iface::SharedFlag& connected,
                                               uint64_t interface_id, const transport::TransportInbox& inbox) {
  // Read once, so that the comparison, the stored state and the command agree even if the flag
  // flips meanwhile.
  const bool now = connected->load();
  if (now == reported) co_return true;
  reported = now;
  transport::TransportCommand command = transport::cmd::SharedConnectionLost{};
  if (now) command = transport::cmd::SharedConnectionRestored{interface_id};
  auto sent = co_await inbox.send(std::move(command));
  co_return sent.has_value();
}

}  // namespace

ShutdownSignal new_shutdown_signal() { return ShutdownSignal(); }

void trigger_shutdown(const ShutdownSignal& signal) {
  if (signal.trigger()) BASE_LOG(debug, "rns_runtime::lifecycle", "shutdown triggered, notifying waiters");
}

asio::awaitable<void> run_shared_connection_watch(ShutdownSignal signal, uint64_t interface_id,
                                                  iface::SharedFlag connected, transport::TransportInbox inbox,
                                                  base::TimerSource& timers) {
  base::Interval ticks(timers, kSharedConnectionPollPeriod);
  bool reported = false;  // a connection that never comes up is never reported
  // The interval's first tick is a period away; the first look is not.
  if (signal.is_triggered()) co_return;
  if (!co_await report_connection_change(reported, connected, interface_id, inbox)) co_return;
  for (;;) {
    // Index 0 is the shutdown, which therefore ends the wait without a further tick or look.
    auto next = base::select(base::on_shutdown(signal), base::tick_of(ticks));
    auto event = co_await std::move(next);
    if (event.index() == 0) co_return;
    if (!co_await report_connection_change(reported, connected, interface_id, inbox)) co_return;
  }
}

}  // namespace rns::runtime
