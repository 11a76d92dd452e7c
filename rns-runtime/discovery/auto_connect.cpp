/*
 * Turns announced interface records into running backbone clients, within a configured count. The
 * task first works through records loaded from storage, then through those arriving on a channel,
 * and hands them one at a time to the same routine. That routine filters the record, vets its
 * address, reserves a slot, connects and stores the interface id. The shared state is the map of
 * discovery id to interface id, whose size is the count held against the limit, and the list of
 * bootstrap ids. Lookups and connects suspend, so what was read from that state before one of them
 * is checked again afterwards.
 */
#include "rns-runtime/discovery/auto_connect.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/ip/backbone.hpp"
#include "rns-interface/ip/ip_support.hpp"
#include "rns-interface/ip/socket_tuning.hpp"
#include "rns-runtime/config/access_codes.hpp"
#include "rns-runtime/instance_identities.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-transport/discovery/receiver.hpp"

namespace rns::runtime {
namespace {

constexpr std::string_view kAutoConnectLogTarget = "rns_runtime::reticulum";

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 address it is.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Compares without the IPv6 scope id, which host enumeration adds to link-local addresses.
bool same_address(const asio::ip::address& a, const asio::ip::address& b) {
  // Comparing the bytes makes fe80::1%2 equal to fe80::1, where operator== would also compare the
  // scope ids and call them different.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

// Entries are unmapped in the same way as the candidate in address_refusal, so both sides of the
// comparison use one form. A failed enumeration gives an empty list.
std::vector<asio::ip::address> local_host_addresses() {
  std::vector<asio::ip::address> out;
  auto host = iface::host_interface_addresses();
  if (!host) return out;
  for (const auto& entry : *host) out.push_back(unmapped(entry.address));
  return out;
}

// The arguments are taken by value because the coroutine suspends: its frame then owns them,
// whatever happens to the connector that made the call.
asio::awaitable<uint64_t> connect_backbone(DiscoveredConnection connection, InterfaceBuildContext build,
                                           RegistrationContext registration) {
  const uint64_t id = iface::next_interface_id(*build.next_interface_id);
  BackboneSettings settings;
  settings.name = connection.name;
  settings.mode = connection.mode;
  settings.target_host = connection.host;
  settings.port = connection.port;
  const InterfaceConfig config = settings;
  auto spawned = spawn_interface(build, id, config);
  if (!spawned) {
    BASE_LOG(warn, kAutoConnectLogTarget, "failed to start discovered interface", {"name", connection.name},
             {"error", spawned.error()});
    co_return id;
  }
  // One spawn can return several handles. They are all registered with the same common settings
  // and access key.
  for (iface::InterfaceHandle& handle : *spawned) {
    co_await register_configured_interface(std::move(handle), connection.common, connection.ifac_key, registration);
  }
  co_return id;
}

std::string endpoint_of(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

}  // namespace

std::vector<uint16_t> own_listening_ports(const std::vector<InterfaceConfig>& interfaces,
                                          const InstanceSettings& settings) {
  std::vector<uint16_t> ports;
  for (const InterfaceConfig& config : interfaces) {
    if (const auto* tcp = std::get_if<TcpServerConfig>(&config)) ports.push_back(tcp->listen_port);
    // A backbone entry with a target host is a client and opens no listener, so its port is left
    // out.
    if (const auto* backbone = std::get_if<BackboneSettings>(&config); backbone && !backbone->target_host) {
      ports.push_back(backbone->port);
    }
  }
  if (settings.share_instance && settings.shared_instance_type == SharedInstanceType::Tcp) {
    ports.push_back(settings.shared_instance_port);
    ports.push_back(settings.instance_control_port);
  }
  return ports;
}

std::optional<std::string_view> address_refusal(const asio::ip::address& raw, uint16_t port,
                                                const AutoConnectAddressPolicy& policy,
                                                const std::vector<asio::ip::address>& local_addresses) {
  const asio::ip::address address = unmapped(raw);
  if (address.is_unspecified()) return "unspecified address";
  if (address.is_multicast()) return "multicast address";
  if (address.is_loopback() && !policy.allow_loopback) return "loopback address";
  const bool own_port = std::find(policy.own_listening_ports.begin(), policy.own_listening_ports.end(), port) !=
                        policy.own_listening_ports.end();
  const bool local = address.is_loopback() ||
                     std::any_of(local_addresses.begin(), local_addresses.end(),
                                 [&](const asio::ip::address& mine) { return same_address(mine, address); });
  if (own_port && local) return "own listener";
  return std::nullopt;
}

std::string discovered_interface_name(std::string_view announced_name) {
  std::string name = "Discovered/";
  // Replacing the slashes leaves the one in the prefix as the only slash in the name.
  for (char c : announced_name) name.push_back(c == '/' ? '_' : c);
  return name;
}

DiscoveredConnection discovered_connection(const DiscoveredInterface& record, const asio::ip::address& address,
                                           const InstanceSettings& settings) {
  DiscoveredConnection connection;
  connection.name = discovered_interface_name(record.name);
  connection.host = address.to_string();
  // The fallback is not reached from autoconnect_discovered_interface, which returns early for a
  // record without a port.
  connection.port = record.port.value_or(0);
  connection.mode = settings.enable_transport ? iface::InterfaceMode::Gateway : iface::InterfaceMode::Full;
  // An empty section yields the settings of an interface that configures nothing, and the lines
  // below build on those.
  connection.common = read_common_settings(ConfigSection{});
  connection.common.ifac_size = kAutoConnectIfacSize;
  apply_instance_interface_defaults(connection.common, settings);
  connection.common.network_name = record.ifac_netname;
  connection.common.passphrase = record.ifac_netkey;
  // The key is derived from the common settings, so the announced network name and passphrase must
  // already be in place. An announce that publishes neither ends up without a key.
  connection.ifac_key = derive_ifac_key(connection.common);
  return connection;
}

DiscoveredInterfaceConnector backbone_connector(InterfaceBuildContext build, RegistrationContext registration) {
  // The captured contexts are copied into every call, so one connector can serve any number of
  // connections.
  return [build = std::move(build), registration = std::move(registration)](DiscoveredConnection connection) {
    return connect_backbone(std::move(connection), build, registration);
  };
}

InterfaceDeregistrar registration_deregistrar(RegistrationContext registration) {
  return [registration = std::move(registration)](uint64_t id) { return deregister_interface(registration, id); };
}

asio::awaitable<std::optional<asio::ip::address>> vetted_address(const AutoConnectContext& context,
                                                                 const std::string& host, uint16_t port) {
  std::vector<asio::ip::tcp::endpoint> resolved;
  std::error_code literal_error;
  asio::ip::address literal = asio::ip::make_address(host, literal_error);
  // A literal address needs no lookup, but still goes through the same vetting below.
  if (!literal_error) {
    resolved.emplace_back(literal, port);
  } else {
    auto lookup = iface::start_lookup(context.io, host, port);
    auto answer = co_await lookup.recv_for(kAutoConnectLookupTimeout, *context.timers);
    // The wait, the lookup result and the list are tested in this order, because the move below
    // dereferences the first two.
    if (!answer || !*answer || (*answer)->empty()) {
      BASE_LOG(info, kAutoConnectLogTarget, "discovered interface host did not resolve", {"host", host});
      co_return std::nullopt;
    }
    resolved = std::move(**answer);
  }

  // With no own ports the own-listener check cannot match, so the host's interfaces are not
  // enumerated.
  const std::vector<asio::ip::address> local =
      context.address_policy.own_listening_ports.empty() ? std::vector<asio::ip::address>{} : local_host_addresses();
  for (const auto& endpoint : resolved) {
    if (auto reason = address_refusal(endpoint.address(), port, context.address_policy, local)) {
      BASE_LOG(info, kAutoConnectLogTarget, "refusing discovered interface address", {"host", host},
               {"address", endpoint.address().to_string()}, {"reason", *reason});
      co_return std::nullopt;
    }
  }
  auto chosen = iface::pick_backbone_address(resolved, /*prefer_ipv6=*/false);
  if (!chosen) co_return std::nullopt;
  co_return chosen->address();
}

asio::awaitable<void> autoconnect_discovered_interface(const DiscoveredInterface& record,
                                                       const AutoConnectContext& context) {
  const uint64_t limit = context.settings->autoconnect_discovered_interfaces;
  if (limit == 0) co_return;
  // Both types are dialled the same way, as a backbone client.
  if (record.type != "BackboneInterface" && record.type != "TCPServerInterface") co_return;
  if (!record.reachable_on) co_return;
  const std::string host = *record.reachable_on;
  if (is_yggdrasil_address(host)) {
    BASE_LOG(debug, kAutoConnectLogTarget, "skipping Yggdrasil IPv6 discovery autoconnect", {"host", host});
    co_return;
  }
  if (!record.port) co_return;
  const uint16_t port = *record.port;

  // The id depends on the transport id and the name alone, so an announce repeated with another
  // host or port still counts as the same interface.
  const base::Hash32 id = transport::discovery::discovered_interface_id(record.transport_id, base::as_span(record.name));
  InterfaceDiscoveryState& state = *context.discovery;
  // Known or full: skip before resolving, so a repeated announce costs no lookup.
  auto has_room = [&](const std::map<base::Hash32, uint64_t>& map) { return !map.contains(id) && map.size() < limit; };
  if (!state.autoconnected.with(has_room)) co_return;

  auto address = co_await vetted_address(context, host, port);
  if (!address) co_return;

  // Other calls may have filled the map during the lookup. With a limit of 2 and one entry, two
  // overlapping calls can both pass the first check; the test and the insertion share one
  // callback, so just one gets the slot.
  const bool reserved = state.autoconnected.with([&](std::map<base::Hash32, uint64_t>& map) {
    if (!has_room(map)) return false;
    // The placeholder takes up the slot while the connect is pending, which also keeps a repeated
    // announce from starting a second connect.
    map.emplace(id, kAutoConnectInProgress);
    return true;
  });
  if (!reserved) co_return;

  DiscoveredConnection connection = discovered_connection(record, *address, *context.settings);
  // Copied for the log line, because the connection is moved away next.
  const std::string name = connection.name;
  const uint64_t interface_id = co_await context.connect(std::move(connection));
  BASE_LOG(info, kAutoConnectLogTarget, "auto-connected discovered interface", {"name", name}, {"id", interface_id},
           {"endpoint", endpoint_of(host, port)});
  state.autoconnected.with([&](std::map<base::Hash32, uint64_t>& map) { map[id] = interface_id; });

  const size_t connected = state.autoconnected.with([](const std::map<base::Hash32, uint64_t>& map) { return map.size(); });
  if (connected < limit) co_return;
  // Swapping the list out hands the ids to a single caller, so a later call that finds the count
  // reached has nothing to remove. It also keeps the awaits below outside the callback.
  std::vector<uint64_t> bootstrap = state.bootstrap_interfaces.with([](std::vector<uint64_t>& ids) {
    std::vector<uint64_t> taken;
    taken.swap(ids);
    return taken;
  });
  for (uint64_t bootstrap_id : bootstrap) co_await context.deregister(bootstrap_id);
}

asio::awaitable<void> run_discovered_interface_autoconnect(AutoConnectContext context,
                                                           base::Receiver<DiscoveredInterface> discovered) {
  // The path is copied out: a lock is never held across the connects of the first pass.
  std::shared_ptr<const std::filesystem::path> storage = context.discovery->storage_dir.get();
  if (storage) {
    const auto& sources = context.settings->interface_discovery_sources;
    std::optional<std::vector<base::Hash16>> allowed;
    // An empty source list is passed on as no list at all, not as a list that allows nothing.
    if (!sources.empty()) allowed = sources;
    auto clock = context.clock;
    // The lambda runs on the blocking pool, so it owns copies of everything it reads.
    auto load = [storage, allowed, clock] {
      return transport::discovery::load_discovered_interfaces(*storage, allowed, *clock);
    };
    auto loaded = co_await base::run_blocking(*context.pool, std::move(load));
    if (loaded && *loaded) {
      for (const DiscoveredInterface& record : **loaded) co_await autoconnect_discovered_interface(record, context);
    }
  }

  bool open = true;
  while (!context.shutdown.is_triggered()) {
    // Once the channel has closed, receiving again would complete at once and spin the loop, so
    // from here the task waits for shutdown alone.
    if (!open) {
      co_await context.shutdown.wait();
      co_return;
    }
    auto event = co_await base::select(base::recv_from(discovered), base::on_shutdown(context.shutdown));
    // The index follows the argument order of select: 0 is the channel, 1 is the shutdown.
    if (event.index() == 1) co_return;
    auto& record = std::get<0>(event);
    if (!record) {
      open = false;
      continue;
    }
    co_await autoconnect_discovered_interface(*record, context);
  }
}

}  // namespace rns::runtime
