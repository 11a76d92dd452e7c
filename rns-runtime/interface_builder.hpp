#pragma once
// The interface builder: turns one configured interface into started interfaces by calling the
// start function of its kind. It never registers anything and never retries; a failure is one
// error text that names the kind ("TCP server: I/O error: ...").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/interface_factory.hpp"

namespace rns::runtime {

// What the started interfaces are given besides their own settings.
struct InterfaceBuildContext {
  asio::any_io_executor io;
  // Where configured local interfaces find their socket files.
  std::filesystem::path local_socket_dir;
  transport::TransportInbox inbox;
  // Listeners number their accepted peers from it.
  iface::InterfaceIdCounter next_interface_id;
  // Listeners hand their accepted peers' handles to it.
  iface::HandleRegistry registry;
  // Reconnect and respawn waits; must outlive the interfaces.
  std::reference_wrapper<base::TimerSource> timers = base::steady_timers();
  // Whether the user interface is in the foreground; only the AutoInterface takes it.
  iface::SharedFlag app_foreground = iface::new_flag(true);
  // Where the serial-attached kinds drain their writes; must outlive the interfaces. Without
  // one those kinds cannot start.
  base::BlockingPool* blocking_pool = nullptr;
};

using SpawnedInterfaces = std::expected<std::vector<iface::InterfaceHandle>, std::string>;

// Starts the interface `config` under `id` (drawn by the caller) and returns its handles, or
// the error text. Connecting kinds return at once and connect in the background; listening
// kinds have bound when this returns.
SpawnedInterfaces spawn_interface(const InterfaceBuildContext& context, uint64_t id, const InterfaceConfig& config);

// spawn_interface, awaiting the kinds whose start opens their device first (RNode,
// RNodeMulti). The configuration is taken by value: the coroutine may run after the caller's
// temporary is gone.
asio::awaitable<SpawnedInterfaces> spawn_interface_awaiting(const InterfaceBuildContext& context, uint64_t id,
                                                            InterfaceConfig config);

// The socket file of the configured local interface `name`: "tarnsock_<name>.sock" in `dir`;
// nothing for a name that would leave the directory.
std::optional<std::filesystem::path> local_interface_socket_path(const std::filesystem::path& dir,
                                                                 std::string_view name);

}  // namespace rns::runtime
