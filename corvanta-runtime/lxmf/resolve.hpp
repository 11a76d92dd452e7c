#pragma once
// Before a game move or an attachment goes out: is the recipient's key known, and does the
// transport have a live path to it? Asks the network for a path (waiting at most 5 s) and pulls
// keys from the transport's recent announces. Advisory: the send goes ahead either way.
//
//   if (!co_await resolve_destination_before_send(state, inbox, dest_hex)) log_sending_anyway();

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr std::chrono::seconds kResolvePathWait{5};

// True when the key is known and a path exists or was found in time.
asio::awaitable<bool> resolve_destination_before_send(std::shared_ptr<RuntimeState> state,
                                                      rns::transport::TransportInbox inbox, std::string destination);
// The transport's path table; nothing when the actor is gone or answers otherwise.
asio::awaitable<std::optional<std::vector<rns::transport::PathTableRpcEntry>>> query_path_table(
    rns::transport::TransportInbox inbox);
// Remembers every key and app data of the transport's recent announces in the manager.
asio::awaitable<void> pull_identities_from_announces(std::shared_ptr<RuntimeState> state,
                                                     rns::transport::TransportInbox inbox, std::string destination);

}  // namespace corvanta::runtime
