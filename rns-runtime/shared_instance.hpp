#pragma once
// The shared-instance role of an instance: serve the shared instance on the local socket,
// attach to another program's, or run alone.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-runtime/interface_registration.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-runtime/reticulum.hpp"

namespace rns::runtime {

inline constexpr std::chrono::milliseconds kSharedInstanceProbeTimeout{250};

// The abstract socket name of the shared instance: a NUL byte, "rns/" and the instance name.
std::string shared_instance_socket_name(std::string_view instance_name);

// True when a TCP connection to 127.0.0.1:`port` completes within 250 ms.
asio::awaitable<bool> probe_shared_instance(uint16_t port, base::TimerSource& timers);

// True when a Unix stream connection to `socket_name` completes.
bool probe_local_shared_instance(std::string_view socket_name);

struct SharedInstanceContext {
  asio::any_io_executor executor;
  RegistrationContext registration;
  iface::InterfaceIdCounter next_interface_id;
  iface::HandleRegistry registry;
  ShutdownSignal shutdown;
  std::reference_wrapper<base::TimerSource> timers;
};

// Decides the role, starts and registers the shared-instance interface it needs.
asio::awaitable<InstanceMode> take_shared_instance_role(const InstanceSettings& settings, SharedInstanceContext ctx);

// Turns off what a client of another program's shared instance must not run; logs once when
// anything was on.
void suppress_client_features(InstanceSettings& settings);

}  // namespace rns::runtime
