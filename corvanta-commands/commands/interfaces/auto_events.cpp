#include "corvanta-commands/commands/interfaces/auto_events.hpp"

#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using namespace asio::experimental::awaitable_operators;

// A burst of reports yields to the other tasks every this many.
constexpr int kAutoEventsBurst = 32;

nlohmann::json auto_events_payload(const rns::iface::AutoInterfaceEvent::Unavailable& report) {
  return {{"interface", report.interface_name}, {"nic", report.nic}, {"reason", report.reason}, {"platform", "linux"}};
}

nlohmann::json auto_events_payload(const rns::iface::AutoInterfaceEvent::CarrierState& report) {
  return {{"interface", report.interface_name},
          {"nic", report.nic},
          {"ok", report.ok},
          {"reason", report.reason},
          {"platform", "linux"}};
}

}  // namespace

asio::awaitable<void> relay_auto_interface_events(std::shared_ptr<runtime::RuntimeState> state) {
  auto relaying = relay_auto_interface_events_until(std::move(state), base::ShutdownSignal());
  co_await std::move(relaying);
}

asio::awaitable<void> relay_auto_interface_events_until(std::shared_ptr<runtime::RuntimeState> state,
                                                        base::ShutdownSignal stop) {
  auto subscription = rns::iface::auto_interface_events().subscribe();
  auto relaying = relay_auto_interface_events_from(std::move(state), std::move(subscription), std::move(stop));
  co_await std::move(relaying);
}

asio::awaitable<void> relay_auto_interface_events_from(std::shared_ptr<runtime::RuntimeState> state,
                                                       base::BroadcastReceiver<rns::iface::AutoInterfaceEvent> events,
                                                       base::ShutdownSignal stop) {
  int burst = 0;
  while (true) {
    auto receiving = events.recv();
    auto stopping = stop.wait();
    auto next = co_await (std::move(receiving) || std::move(stopping));
    if (next.index() == 1) co_return;
    auto& report = std::get<0>(next);
    if (!report) {
      if (report.error().is_lagged()) {
        BASE_LOG(debug, "corvanta_commands::interfaces", "auto interface relay skipped reports",
                 {"missed", report.error().missed});
        continue;
      }
      co_return;  // closed
    }
    if (const auto* unavailable = std::get_if<rns::iface::AutoInterfaceEvent::Unavailable>(&report->kind)) {
      state->emitter->emit("auto_unavailable", auto_events_payload(*unavailable));
    } else {
      state->emitter->emit("auto_carrier_state",
                           auto_events_payload(std::get<rns::iface::AutoInterfaceEvent::CarrierState>(report->kind)));
    }
    if (++burst == kAutoEventsBurst) {
      burst = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace corvanta::commands
