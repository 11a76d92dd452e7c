#pragma once
// Messages that arrive whole over a link to the delivery destination (a link packet for a small
// one, a resource for a large one) and messages downloaded from the Offline Inbox: both are
// decoded on the blocking pool and handed to handle_inbound_lxmf, one at a time.
//
//   base::spawn(ex, run_inbound_lxmf_loop(state, shutdown, std::move(data_rx), std::move(resource_rx)));
//   co_await dispatch_inbound_lxmf(std::move(bytes), InboundPropagated{}, state);

#include <asio/awaitable.hpp>

#include <memory>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// Until the signal fires or either channel loses its senders.
asio::awaitable<void> run_inbound_lxmf_loop(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown,
                                            base::Receiver<rns::link_service::ReceivedLinkData> link_data,
                                            base::Receiver<rns::link_service::ReceivedResource> link_resources);

asio::awaitable<void> dispatch_inbound_lxmf(base::ByteVec bytes, InboundSource source,
                                            std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
