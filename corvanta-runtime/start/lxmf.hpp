#pragma once
// The third phase of the runtime start: ties the loaded LXMF manager to the running instance.
// Registers "lxmf.delivery" and "lxmf.propagation", builds the hosted propagation node, starts
// the link managers with the tasks that drive them, applies the identity's Offline Inbox mode
// and publishes the instance in the runtime state.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/shutdown.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/events.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr uint64_t kHostedNodeStorageLimit = 268'435'456;
inline constexpr uint64_t kHostedNodeMessageExpiry = 2'592'000;
inline constexpr uint64_t kHostedNodeTransferLimit = 1'024'000;
inline constexpr uint8_t kHostedNodePeeringCost = 18;

// The receiving end of the delivery packet channel when "lxmf.delivery" was registered.
asio::awaitable<std::optional<base::Receiver<rns::transport::DestinationEvent>>> start_lxmf(
    std::shared_ptr<RuntimeState> state, rns::runtime::ReticulumInstance instance, base::ShutdownSignal run_shutdown);

}  // namespace corvanta::runtime
