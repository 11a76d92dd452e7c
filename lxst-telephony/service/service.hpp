#pragma once
// The telephony service task: it owns the "lxst.telephony" destination and every call link,
// and is driven by its commands, its resolvers' dial results and a 20 ms tick. It answers no
// command; everything it does comes back as events.
//
//   auto service = lxst::telephony::start_telephony_service(std::move(start));
//   service->commands.try_send(lxst::telephony::command::Call{15s, callee, 0x50});
//   auto event = co_await service->events.recv();

#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "lxst-telephony/engine_step/engine_step.hpp"
#include "lxst-telephony/service/state.hpp"

namespace lxst::telephony {

struct TelephonyStart {
  rns::transport::TransportInbox transport;
  rns::identity::Identity identity;
  std::shared_ptr<const base::Clock> clock;
  base::TimerSource* timers = nullptr;
  asio::any_io_executor executor;
  TelephonyConfig config;
};

struct TelephonyServiceHandle {
  base::Sender<TelephonyCommand> commands;
  base::Receiver<TelephonyEvent> events;
  base::Hash16 destination_hash{};  // the node's "lxst.telephony" destination
  base::TaskHandle task;
};

// Registers the telephony destination with the transport and spawns the service; fails only
// when the transport inbox refuses the registration.
std::expected<TelephonyServiceHandle, TelephonyError> start_telephony_service(TelephonyStart start);

// The registration and the service's state, not yet running: the handle has no task.
struct PreparedTelephony {
  std::unique_ptr<TelephonyService> service;
  TelephonyServiceHandle handle;
};
std::expected<PreparedTelephony, TelephonyError> prepare_telephony_service(TelephonyStart start);

// The task body. It ends after its stop sequence: on Stop, when every command sender is gone,
// or when the event receiver is.
asio::awaitable<void> run_telephony_service(std::unique_ptr<TelephonyService> service);

// What one tick found to publish or do.
// One engine step of a tick: what it did, or why it failed.
using TickStep = std::variant<CallActivity, StepFailure>;
struct ServiceTickWork {
  std::optional<TelephonyError> announce_error;
  std::vector<TickStep> steps;  // in the order they ran
  bool deadline_due = false;
  bool input = false;
};
// The tick's part that never waits: the announce when due, link events and engine steps.
// Nothing when the tick has nothing to publish and no deadline or microphone to serve.
std::optional<ServiceTickWork> begin_service_tick(TelephonyService& service);
// The rest: publishing what was found, the call deadline, microphone frames.
asio::awaitable<void> finish_service_tick(TelephonyService& service, ServiceTickWork work);
// One whole tick.
asio::awaitable<void> run_service_tick(TelephonyService& service);
// Carries out one command; its outcome is published.
asio::awaitable<void> handle_service_command(TelephonyService& service, TelephonyCommand command);
// Ends every call and link, deregisters from the transport and publishes ServiceStopped last.
asio::awaitable<void> run_stop_sequence(TelephonyService& service);

}  // namespace lxst::telephony
