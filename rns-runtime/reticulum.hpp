#pragma once
// One Reticulum node inside the process: start_reticulum_instance reads the configuration
// directory, starts the transport actor, takes the shared-instance role, builds and registers
// the configured interfaces and starts the instance's tasks.
//
//   auto instance = co_await start_reticulum_instance(env, config_dir, std::nullopt, shutdown, foreground);
//   ...
//   co_await stop_reticulum_instance(*instance);  // the transport saves; the interfaces close
//
// Everything the instance shares lives in the returned record and its tasks; nothing of it is
// kept process-wide, so a stopped instance frees its identity and tables, and a second instance
// in the same process starts clean.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/discovery_settings.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-runtime/config/interface_factory.hpp"
#include "rns-runtime/instance_identities.hpp"
#include "rns-runtime/interface_registration.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::runtime {

inline constexpr std::string_view kReticulumTarget = "rns_runtime::reticulum";

enum class InstanceMode : uint8_t { Shared = 0, Client = 1, Standalone = 2 };

// "Shared", "Client" or "Standalone".
std::string_view instance_mode_name(InstanceMode mode);

struct ReticulumError {
  struct Config {
    ConfigError error;
  };
  struct Io {
    base::IoError error;
  };
  struct AlreadyInitialized {};
  struct Transport {
    std::string text;
  };
  struct Interface {
    std::string text;
  };
  std::variant<Config, Io, AlreadyInitialized, Transport, Interface> kind;

  // The variant's name, then its value's text in parentheses: "Interface(TCP server: ...)".
  std::string text() const;
};

using SharedFlag = iface::SharedFlag;

struct ReticulumInstance {
  InstanceSettings settings;  // after the client-mode suppression
  std::filesystem::path config_dir;
  // Every configured interface in file order, also those a client does not build.
  std::vector<InterfaceConfig> interface_specs;
  std::filesystem::path local_socket_dir;
  transport::TransportInbox inbox;
  iface::InterfaceIdCounter next_interface_id;
  iface::HandleRegistry registry;
  // The driver tasks and controls of every registered interface of this instance.
  SharedInterfaceTables interface_tables;
  SharedFlag app_foreground;
  ShutdownSignal shutdown;
  SharedIdentity identity;  // the per-run identity, else the transport identity
  std::shared_ptr<InterfaceDiscoveryState> discovery;
  SharedIdentity network_identity;  // null unless the settings name one
  InstanceMode mode = InstanceMode::Standalone;
  // The transport actor's task: it ends after the Shutdown that the shutdown signal relays.
  base::TaskHandle transport_task;
  // Registers the peers that listeners accept; the instance stop ends it.
  base::TaskHandle registry_task;
};

// The services other modules provide; each hook is called once at its step of the start and
// starts its own tasks. An empty hook leaves the service out.
struct InstanceServices {
  std::function<void(const ReticulumInstance&)> blackhole_publisher;
  std::function<void(const ReticulumInstance&, const identity::Identity& private_identity)> blackhole_subscriber;
  std::function<void(const ReticulumInstance&)> rpc_server;
  std::function<void(const ReticulumInstance&)> remote_management;
  std::function<void(const ReticulumInstance&)> probe_responder;
};

// Where the instance runs; everything referenced must outlive it.
struct InstanceEnvironment {
  asio::any_io_executor executor;
  std::reference_wrapper<base::BlockingPool> blocking_pool;
  std::reference_wrapper<base::TimerSource> timers = base::steady_timers();
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  InstanceServices services;
  // Where the instance's interface ids start. Some registries of interface drivers are
  // process-wide and keyed by id: two instances in one process (tests) keep apart by it.
  uint64_t first_interface_id = 1;
};

asio::awaitable<std::expected<ReticulumInstance, ReticulumError>> start_reticulum_instance(
    InstanceEnvironment env, std::optional<std::filesystem::path> config_dir,
    std::optional<std::filesystem::path> local_socket_dir, ShutdownSignal shutdown, SharedFlag app_foreground);

// Triggers the shutdown signal, waits until the transport actor has saved and ended, then ends
// the handle registry task and every interface of the instance (interface drivers do not
// watch the signal).
asio::awaitable<void> stop_reticulum_instance(const ReticulumInstance& instance);

// Where a transport query takes its time from.
struct TransportQueryTime {
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  base::TimerSource* timers = &base::steady_timers();
};

// The transport's answer to `request`. A shared-instance client with a key asks the shared
// instance over its local RPC when the request has a dictionary form; everything else, and
// every failure on that route, is answered by the own transport actor. Nothing when no answer
// came at all. Await it on a strand or a one-thread io_context.
asio::awaitable<std::optional<transport::RpcResponse>> query_transport_state(const ReticulumInstance& instance,
                                                                            transport::RpcRequest request,
                                                                            TransportQueryTime time = {});

}  // namespace rns::runtime
