#pragma once
// Auto-connect: dials the backbone and TCP server interfaces that other nodes announce for
// discovery, up to the configured count, and drops the bootstrap-only interfaces once the
// count is reached. Announced host names are outside input: every address they resolve to is
// vetted before anything is dialled, and the vetted address is what gets dialled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/blocking_pool.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/discovery_settings.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-runtime/config/interface_factory.hpp"
#include "rns-runtime/interface_builder.hpp"
#include "rns-runtime/interface_registration.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-transport/discovery/format.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::runtime {

using transport::discovery::DiscoveredInterface;

inline constexpr uint64_t kAutoConnectIfacSize = 16;
inline constexpr uint64_t kAutoConnectInProgress = UINT64_MAX;
inline constexpr std::chrono::seconds kAutoConnectLookupTimeout{5};

// Which resolved addresses may be dialled.
struct AutoConnectAddressPolicy {
  // Only for tests that run two nodes on one host.
  bool allow_loopback = false;
  // This node's own listeners: dialling one of them on a local address would loop back.
  std::vector<uint16_t> own_listening_ports;
};

// The ports this node listens on: its TCP and backbone servers, and the shared-instance and
// control ports when the shared instance is served over TCP.
std::vector<uint16_t> own_listening_ports(const std::vector<InterfaceConfig>& interfaces, const InstanceSettings& settings);

// Why `address` must not be dialled at `port`, or nothing. `local_addresses` are this host's
// interface addresses.
std::optional<std::string_view> address_refusal(const asio::ip::address& address, uint16_t port,
                                                const AutoConnectAddressPolicy& policy,
                                                const std::vector<asio::ip::address>& local_addresses);

// What is dialled for one discovered interface, worked out before anything starts.
struct DiscoveredConnection {
  std::string name;  // "Discovered/" + the announced name with "/" made "_"
  std::string host;  // the vetted address, as a literal
  uint16_t port = 0;
  iface::InterfaceMode mode = iface::InterfaceMode::Full;
  CommonInterfaceSettings common;
  std::optional<transport::IfacKey> ifac_key;
};

std::string discovered_interface_name(std::string_view announced_name);

// The connection to `record` at the vetted `address`: gateway mode on a transport node, the
// instance's interface defaults, and the access code the announce publishes (IFAC size 16).
DiscoveredConnection discovered_connection(const DiscoveredInterface& record, const asio::ip::address& address,
                                           const InstanceSettings& settings);

// Starts and registers the backbone client of one connection; its interface id.
using DiscoveredInterfaceConnector = std::function<asio::awaitable<uint64_t>(DiscoveredConnection)>;
// The instance's connector: a backbone client started by the interface builder under an id
// drawn from the instance's counter, registered like a configured interface. A start failure
// is logged; the id still counts as connected.
DiscoveredInterfaceConnector backbone_connector(InterfaceBuildContext build, RegistrationContext registration);

// Removes one registered interface.
using InterfaceDeregistrar = std::function<asio::awaitable<void>(uint64_t)>;
// Removal through the instance's registration tables and transport.
InterfaceDeregistrar registration_deregistrar(RegistrationContext registration);

struct AutoConnectContext {
  asio::any_io_executor io;
  ShutdownSignal shutdown;
  std::shared_ptr<InterfaceDiscoveryState> discovery;
  std::shared_ptr<const InstanceSettings> settings;
  DiscoveredInterfaceConnector connect;
  InterfaceDeregistrar deregister;
  AutoConnectAddressPolicy address_policy;
  base::BlockingPool* pool = nullptr;  // reads the discovered-interface store
  base::TimerSource* timers = &base::steady_timers();
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// Resolves `host` and vets every address it stands for; the address to dial, or nothing
// (logged) when the lookup fails or any address is refused.
asio::awaitable<std::optional<asio::ip::address>> vetted_address(const AutoConnectContext& context,
                                                                 const std::string& host, uint16_t port);

// Connects `record` when it qualifies and the count allows; every other outcome is a skip.
asio::awaitable<void> autoconnect_discovered_interface(const DiscoveredInterface& record,
                                                       const AutoConnectContext& context);

// Goes through the stored discovered interfaces once, then through those the discovery
// receiver offers, until shutdown.
asio::awaitable<void> run_discovered_interface_autoconnect(AutoConnectContext context,
                                                           base::Receiver<DiscoveredInterface> discovered);

}  // namespace rns::runtime
