#pragma once
// The hosted node's requests as a link manager's deferred responder: "/offer" and the "/get"
// lists and confirmations are answered at once; the message files a "/get" serves are read
// on the blocking pool, so no runtime worker waits on the disk.
//
//   PropagationRequestHandler handler(node, manager.link_identities, node_destination_hash, enabled);
//   manager.deferred_responder = propagation_responder(std::move(handler), executor, blocking_pool);

#include <asio/any_io_executor.hpp>

#include "base/blocking_pool.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxmf {

// `pool` outlives the responder and every answer it started.
rns::link_service::DeferredRequestResponder propagation_responder(PropagationRequestHandler handler,
                                                                  asio::any_io_executor executor,
                                                                  base::BlockingPool& pool);

}  // namespace lxmf
