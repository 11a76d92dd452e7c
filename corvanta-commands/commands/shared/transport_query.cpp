#include "corvanta-commands/commands/shared/transport_query.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/shared/identity_hydration.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/local_query.hpp"

namespace corvanta::commands {

asio::awaitable<std::optional<rns::transport::RpcResponse>> query_transport(
    std::shared_ptr<runtime::RuntimeState> state, rns::transport::RpcRequest request) {
  std::optional<rns::transport::TransportInbox> inbox;
  {
    std::shared_lock lock(state->rns.mutex);
    if (state->rns.value) inbox = state->rns.value->inbox;
  }
  if (!inbox) co_return std::nullopt;
  auto answer = rns::transport::query_local_transport(std::move(*inbox), std::move(request), state->clock,
                                                      state->timers);
  co_return co_await std::move(answer);
}

asio::awaitable<void> resolve_send_destination(std::shared_ptr<runtime::RuntimeState> state, std::string dest,
                                               DestinationResolver resolve) {
  auto hydrated = hydrate_identity_from_contact(state, dest);
  (void)co_await std::move(hydrated);
  std::optional<rns::transport::TransportInbox> sender;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value && state->lxmf.value->router.transport_sender)
      sender = *state->lxmf.value->router.transport_sender;
  }
  if (!sender || !resolve) co_return;
  auto resolving = resolve(state, std::move(*sender), dest);
  if (!co_await std::move(resolving))
    BASE_LOG(warn, kSharedLogTarget, "could not resolve destination, sending anyway", {"dest", dest});
}

}  // namespace corvanta::commands
