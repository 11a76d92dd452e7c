#pragma once
// The instance's side of the blackhole list exchange: the publisher of its own list on its
// identity, and the subscriber to the configured sources.

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-runtime/instance_identities.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"

namespace rns::runtime {

// Where the instance's services run.
struct BlackholeServiceEnvironment {
  asio::any_io_executor executor;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
};

// The manager's announce hook: announces the publisher's destination of `identity`.
link_service::AnnounceHook blackhole_announce_hook(transport::TransportInbox inbox, SharedIdentity identity);

// Registers the publisher's destination, spawns its link manager and announces it once; a
// failure is one warning and no publisher.
void start_blackhole_publisher(const ReticulumInstance& instance, const BlackholeServiceEnvironment& env);

// Spawns the subscriber for the instance's sources with its private identity.
void start_blackhole_subscriber(const ReticulumInstance& instance, const identity::Identity& private_identity,
                                const BlackholeServiceEnvironment& env);

// Fills the empty blackhole hooks of `services` with the publisher and subscriber above.
void install_blackhole_services(InstanceServices& services, const BlackholeServiceEnvironment& env);

}  // namespace rns::runtime
