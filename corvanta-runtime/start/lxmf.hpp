#pragma once
// The third phase of the runtime start: ties the loaded LXMF manager to the running instance.
// Registers "lxmf.delivery" and "lxmf.propagation", builds the hosted propagation node, starts
// the link managers with the tasks that drive them, applies the identity's Offline Inbox mode
// and publishes the instance in the runtime state.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/events.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr uint64_t kHostedNodeStorageLimit = 268'435'456;
inline constexpr uint64_t kHostedNodeMessageExpiry = 2'592'000;
inline constexpr uint64_t kHostedNodeTransferLimit = 1'024'000;
inline constexpr uint8_t kHostedNodePeeringCost = 18;

// The receiving ends of the inbound message channels of a run, when "lxmf.delivery" was
// registered: its packets (path requests, single-packet messages, delivery proofs) and the
// messages its links carry.
struct InboundChannels {
  base::Receiver<rns::transport::DestinationEvent> packets;
  std::optional<base::Receiver<rns::link_service::ReceivedLinkData>> link_data;
  std::optional<base::Receiver<rns::link_service::ReceivedResource>> link_resources;
};

asio::awaitable<std::optional<InboundChannels>> start_lxmf(
    std::shared_ptr<RuntimeState> state, rns::runtime::ReticulumInstance instance, base::ShutdownSignal run_shutdown);

}  // namespace corvanta::runtime
