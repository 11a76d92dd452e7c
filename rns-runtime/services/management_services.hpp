#pragma once
// The instance's side of remote management and the probe responder: each loads or creates
// its identity in the instance's storage, registers its destination and runs its service.

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "base/blocking_pool.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-runtime/reticulum.hpp"

namespace rns::runtime {

// Where the management services run.
struct ManagementServiceEnvironment {
  asio::any_io_executor executor;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
  std::reference_wrapper<base::BlockingPool> blocking_pool;  // where the identity file is read
};

// Spawns the service: loads or creates its identity, registers the destination and runs its
// link manager with the handler; a failure is one warning and no service.
void start_remote_management(const ReticulumInstance& instance, const ManagementServiceEnvironment& env);

// Where the probe responder runs.
struct ProbeServiceEnvironment {
  asio::any_io_executor executor;
  std::shared_ptr<const base::Clock> clock;
  std::reference_wrapper<base::BlockingPool> blocking_pool;  // where the identity file is read
};

// Spawns the responder: loads or creates the probe identity, registers the destination and
// answers its events.
void start_probe_responder(const ReticulumInstance& instance, const ProbeServiceEnvironment& env);

// Fills the empty remote management and probe responder hooks of `services`.
void install_management_services(InstanceServices& services, const ManagementServiceEnvironment& env);

}  // namespace rns::runtime
