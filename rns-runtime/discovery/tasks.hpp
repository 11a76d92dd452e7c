#pragma once
// The interface discovery tasks of a started instance: the receiver of other nodes' discovery
// announces, the announcer of this node's discoverable interfaces and auto-connect, each
// started only when the instance's settings and interfaces call for it.

#include <memory>

#include <asio/awaitable.hpp>

#include "rns-runtime/reticulum.hpp"
#include "rns-transport/discovery/stamp_provider.hpp"

namespace rns::runtime {

// Starts the discovery tasks of `instance` with the proof-of-work scheme `stamps`, then runs
// until the instance's shutdown signal and waits for them to end.
asio::awaitable<void> run_interface_discovery(ReticulumInstance instance, InstanceEnvironment env,
                                              std::shared_ptr<const transport::discovery::StampProvider> stamps);

}  // namespace rns::runtime
