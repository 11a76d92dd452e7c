#pragma once
// The body of the "lxmf.propagation" announce handler: a propagation node's announce teaches the
// router the node's identity and stamp cost, merges into the node's status record and lets the
// automatic Offline Inbox choice run again.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "corvanta-runtime/propagation/node_state.hpp"
#include "lxmf-core/handlers.hpp"
#include "rns-transport/events.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// The announced keys merged into `record` (an absent or non-object record starts empty); the
// keys the announce does not own (failures, back-off, probe marks) are kept.
void merge_propagation_announce(nlohmann::json& record, const base::Hash16& hash,
                                const lxmf::PropagationAnnounce& announce, uint8_t hops, double now,
                                const std::optional<std::string>& announced_name, const StaticNodeList& list);

// One announce of a propagation node.
asio::awaitable<void> handle_propagation_announce(std::shared_ptr<RuntimeState> state,
                                                  rns::transport::ReceivedAnnounce announce);

}  // namespace corvanta::runtime
