#pragma once
// Names the active identity's nameless contacts from the names their announces carry.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

struct RuntimeState;

using AnnounceRows = std::vector<rns::transport::AnnounceRpcEntry>;

// Emits "contacts_update" once when any contact got a name. A database job that does not
// complete ends the caller with "db task panicked".
asio::awaitable<void> refresh_contact_names(std::shared_ptr<RuntimeState> state,
                                            std::shared_ptr<const AnnounceRows> announces);

}  // namespace corvanta::runtime
