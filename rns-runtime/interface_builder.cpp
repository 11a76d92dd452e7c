/*
 * Maps a configured interface to the start function of its kind and brings the differing results
 * into one form: a list of handles or a prefixed error text. spawn_interface picks the kind by
 * visiting the configuration variant, and spawn_interface_awaiting takes out the two kinds whose
 * start is a coroutine before it falls back to the same visit. The helpers per kind copy the
 * settings into the driver's configuration, add the shared parts of the build context, and wrap
 * the outcome with one or one_or_error. Checks that need no driver, such as a missing blocking
 * pool or an unusable socket name, come before the start call, so these refusals start nothing.
 */
#include "rns-runtime/interface_builder.hpp"

#include <algorithm>
#include <utility>

#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/ip/auto/auto.hpp"
#include "rns-interface/ip/backbone.hpp"
#include "rns-interface/ip/i2p.hpp"
#include "rns-interface/ip/local.hpp"
#include "rns-interface/ip/tcp.hpp"
#include "rns-interface/ip/udp.hpp"
#include "rns-interface/pipe.hpp"
#include "rns-interface/serial/ax25kiss.hpp"
#include "rns-interface/serial/kiss_iface.hpp"
#include "rns-interface/serial/rnode/multi.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "rns-interface/serial/serial.hpp"
#include "rns-runtime/config/rnode_multi_settings.hpp"
#include "rns-runtime/config/rnode_settings.hpp"

namespace rns::runtime {

namespace {


// Moves the handle into the vector by push_back, since building the vector from an initializer
// list would copy it.
SpawnedInterfaces one(iface::InterfaceHandle handle) {
  std::vector<iface::InterfaceHandle> handles;
  handles.push_back(std::move(handle));
  return handles;
}

// For starts that can fail at once. The prefix carries its own colon and space, so "UDP: " is
// simply put before the formatted error.
SpawnedInterfaces one_or_error(std::expected<iface::InterfaceHandle, iface::InterfaceError> started,
                               std::string_view prefix) {
  if (!started) return std::unexpected(std::string(prefix) + iface::format_interface_error(started.error()));
  return one(std::move(*started));
}

// The settings arrive by const reference and are copied field by field, so the driver gets a
// configuration of its own that does not depend on the caller's object.
SpawnedInterfaces spawn_udp(const InterfaceBuildContext& context, uint64_t id, const UdpSettings& s) {
  iface::UdpConfig config{.name = s.name,
                          .listen_ip = s.listen_ip,
                          .listen_port = s.listen_port,
                          .forward_ip = s.forward_ip,
                          .forward_port = s.forward_port,
                          .device = s.device,
                          .mode = s.mode};
  return one_or_error(iface::start_udp_interface(context.io, std::move(config), id, context.inbox), "UDP: ");
}

SpawnedInterfaces spawn_auto(const InterfaceBuildContext& context, uint64_t id, const AutoSettings& s) {
  iface::AutoInterfaceConfig config{.configured_bitrate = s.configured_bitrate,
                                    .name = s.name,
                                    .group_id = s.group_id,
                                    .ignored_devices = s.ignored_devices,
                                    .discovery_port = s.discovery_port,
                                    .data_port = s.data_port,
                                    .multicast_address_type = s.multicast_address_type,
                                    .discovery_scope = s.discovery_scope,
                                    .mode = s.mode};
  // The settings cannot tell an absent device list from an empty one; empty means every NIC.
  if (!s.devices.empty()) config.devices = s.devices;
  return one_or_error(iface::start_auto_interface(context.io, std::move(config), context.inbox,
                                                  context.app_foreground, id, context.timers.get()),
                      "Auto: ");
}

SpawnedInterfaces spawn_backbone(const InterfaceBuildContext& context, uint64_t id, const BackboneSettings& s) {
  // A target host alone makes this a client; without one the entry is a server, even when no
  // listen address is given. The prefix is chosen here so that the refusal below already names the
  // right role.
  const bool client = s.target_host.has_value();
  const std::string_view prefix = client ? "Backbone client: " : "Backbone server: ";
  // Without an I2P tunnel the link would go out directly and give away this node's address.
  if (s.i2p_tunneled)
    return std::unexpected(std::string(prefix) +
                           "i2p_tunneled is not supported by this build yet; refusing to connect outside I2P");
  if (client) {
    auto config = iface::new_backbone_client_config(s.name, *s.target_host, s.port);
    config.prefer_ipv6 = s.prefer_ipv6.value_or(false);
    config.connect_timeout = s.connect_timeout;
    config.max_reconnect_tries = s.max_reconnect_tries;
    config.mode = s.mode;
    // The client start hands back a handle rather than a result that may hold an error, so there
    // is nothing to prefix here.
    return one(iface::start_backbone_client(context.io, std::move(config), context.inbox, id, context.timers.get()));
  }
  auto config = iface::new_backbone_server_config(s.name, s.listen_on.value_or("0.0.0.0"), s.port);
  config.device = s.device;
  config.prefer_ipv6 = s.prefer_ipv6.value_or(false);
  config.mode = s.mode;
  // An unset limit leaves the value that new_backbone_server_config put there.
  if (s.max_peers) config.max_peers = *s.max_peers;
  // The listener runs under `id`, while the counter and the registry go along for the peers it
  // accepts.
  return one_or_error(iface::start_backbone_server(context.io, std::move(config), context.next_interface_id,
                                                   context.inbox, context.registry, id),
                      prefix);
}

SpawnedInterfaces spawn_local(const InterfaceBuildContext& context, uint64_t id, const LocalSettings& s) {
  // The name is checked before anything starts, because it becomes part of a file name.
  auto path = local_interface_socket_path(context.local_socket_dir, s.name);
  if (!path) return std::unexpected("Local: the interface name '" + s.name + "' cannot name a socket file");
  iface::LocalClientConfig config{.socket_path = path->string(), .name = s.name, .inbox = context.inbox, .id = id};
  auto started = iface::start_local_client(context.io, std::move(config));
  // The client configuration is filled without a mode, so the mode is set on the handle once the
  // start has succeeded.
  if (started) started->mode = s.mode;
  return one_or_error(std::move(started), "Local: ");
}

SpawnedInterfaces spawn_pipe(const InterfaceBuildContext& context, uint64_t id, const PipeSettings& s) {
  iface::PipeConfig config{.name = s.name,
                           .command = s.command,
                           .respawn_delay = static_cast<double>(s.respawn_delay),
                           .mode = s.mode};
  return one(iface::start_pipe_interface(context.io, std::move(config), id, context.inbox, context.timers.get()));
}

SpawnedInterfaces spawn_i2p(const InterfaceBuildContext& context, uint64_t id, const I2PSettings& s) {
  // An entry that neither accepts nor names a peer has nothing to do. This check is also what
  // makes peers.front() below valid.
  if (!s.connectable && s.peers.empty())
    return std::unexpected("I2PInterface '" + s.name + "': requires 'connectable' or 'peers'");
  // The lambda lets both branches initialize one variable; its return type is deduced, so the two
  // start functions must return the same type.
  auto started = [&] {
    if (s.connectable) {  // the peers are not contacted
      auto config = iface::new_i2p_server_config(s.name);
      config.sam_host = s.i2p_sam_host;
      config.sam_port = s.i2p_sam_port;
      config.mode = s.mode;
      return iface::start_i2p_server(context.io, std::move(config), id, context.next_interface_id, context.inbox,
                                     context.registry, context.timers.get());
    }
    // Reached only when the entry is not connectable, so the list has at least one peer. The first
    // is used and further ones are ignored.
    auto config = iface::new_i2p_client_config(s.name, s.peers.front());
    config.sam_host = s.i2p_sam_host;
    config.sam_port = s.i2p_sam_port;
    config.mode = s.mode;
    return iface::start_i2p_client(context.io, std::move(config), context.inbox, id, context.timers.get());
  }();
  // The error is already text here, unlike the InterfaceError of the other kinds, so one_or_error
  // does not fit.
  if (!started) return std::unexpected("I2P: " + started.error());
  return one(std::move(*started));
}

// Where a serial-attached kind runs: the runtime, the blocking pool and the timers of the build.
std::expected<iface::SerialRuntime, std::string> serial_runtime_of(const InterfaceBuildContext& context,
                                                                   std::string_view prefix) {
  // The pool is optional in the build context. Refusing here means that the serial kinds report
  // its absence before they touch the port.
  if (!context.blocking_pool) return std::unexpected(std::string(prefix) + "no blocking pool for the serial port");
  return iface::SerialRuntime{context.io, context.blocking_pool, &context.timers.get()};
}

SpawnedInterfaces spawn_serial(const InterfaceBuildContext& context, uint64_t id, const SerialSettings& s) {
  auto runtime = serial_runtime_of(context, "Serial: ");
  if (!runtime) return std::unexpected(runtime.error());
  auto config = iface::new_serial_interface_config(s.name, s.port);
  config.speed = s.speed;
  // Data bits, parity and stop bits are combined into one line description here; the KISS kinds
  // pass the three values on separately.
  config.line = iface::serial_line_settings(s.databits, s.parity, s.stopbits);
  config.mode = s.mode;
  return one_or_error(iface::start_serial_interface(*runtime, std::move(config), id, context.inbox), "Serial: ");
}

SpawnedInterfaces spawn_kiss(const InterfaceBuildContext& context, uint64_t id, const KissSettings& s) {
  auto runtime = serial_runtime_of(context, "KISS: ");
  if (!runtime) return std::unexpected(runtime.error());
  // The preamble, slot time and transmit tail pass through kiss_time_units, which fits them to the
  // single byte a KISS command carries: a preamble of 5000 is sent as 0xFF. The persistence is
  // passed on unchanged.
  iface::KissConfig config{.name = s.name,
                           .port = s.port,
                           .speed = s.speed,
                           .databits = s.databits,
                           .parity = s.parity,
                           .stopbits = s.stopbits,
                           .txdelay = iface::kiss_time_units(s.preamble),
                           .persistence = s.persistence,
                           .slottime = iface::kiss_time_units(s.slottime),
                           .txtail = iface::kiss_time_units(s.txtail),
                           .flow_control = s.flow_control,
                           .id_interval = s.id_interval,
                           .id_callsign = s.id_callsign,
                           .mode = s.mode};
  return one_or_error(iface::start_kiss_interface(*runtime, std::move(config), id, context.inbox), "KISS: ");
}

SpawnedInterfaces spawn_ax25kiss(const InterfaceBuildContext& context, uint64_t id, const AX25KissSettings& s) {
  auto runtime = serial_runtime_of(context, "AX25KISS: ");
  if (!runtime) return std::unexpected(runtime.error());
  // The callsign and the SSID are not checked here. A bad one comes back as the error of the start
  // call below and gets its prefix there.
  auto config = iface::new_ax25kiss_interface_config(s.name, s.port, s.callsign, s.ssid);
  config.speed = s.speed;
  config.databits = s.databits;
  config.parity = s.parity;
  config.stopbits = s.stopbits;
  // The settings hold 32 bits and the driver takes 16, so larger values stop at the maximum: 70000
  // becomes 65535, where a bare cast would give 4464.
  config.preamble = static_cast<uint16_t>(std::min<uint32_t>(s.preamble, UINT16_MAX));
  config.txtail = static_cast<uint16_t>(std::min<uint32_t>(s.txtail, UINT16_MAX));
  config.slottime = static_cast<uint16_t>(std::min<uint32_t>(s.slottime, UINT16_MAX));
  // A persistence beyond a byte saturates rather than wrapping to a small one.
  config.persistence = static_cast<uint8_t>(std::min<uint32_t>(s.persistence, 255));
  config.flow_control = s.flow_control;
  config.mode = s.mode;
  return one_or_error(iface::start_ax25_kiss_interface(*runtime, std::move(config), id, context.inbox),
                      "AX25KISS: ");
}

// Takes its settings by reference, which holds only because the awaiting caller keeps them in its
// own coroutine frame until this one has finished.
asio::awaitable<SpawnedInterfaces> spawn_rnode(const InterfaceBuildContext& context, uint64_t id,
                                              const RNodeSettings& s) {
  auto starting = iface::start_rnode_interface(context.io, rnode_config_of(s), context.inbox, id, context.timers.get());
  auto started = co_await std::move(starting);
  co_return one_or_error(std::move(started), "RNode: ");
}

// Shared by the awaited start and the plain dispatch, so both report an empty radio list in the
// same words.
std::string rnode_multi_without_radios(const RNodeMultiSettings& s) {
  return "RNodeMultiInterface '" + s.name + "': no sub-interfaces configured";
}

// The first radio takes `id`, every further one a fresh id, in configuration order.
asio::awaitable<SpawnedInterfaces> spawn_rnode_multi(const InterfaceBuildContext& context, uint64_t id,
                                                    const RNodeMultiSettings& s) {
  if (s.subinterfaces.empty()) co_return std::unexpected(rnode_multi_without_radios(s));
  // With `id` 9, three radios and a counter that next gives 50, the list is 9, 50, 51. The loop
  // starts at 1 because the first radio already has its id.
  std::vector<uint64_t> ids{id};
  for (size_t i = 1; i < s.subinterfaces.size(); ++i)
    ids.push_back(iface::next_interface_id(*context.next_interface_id));
  auto starting = iface::start_rnode_multi_interface(context.io, rnode_multi_config_of(s), std::move(ids),
                                                     context.inbox, context.timers.get());
  auto started = co_await std::move(starting);
  // The start returns the whole list of handles, one per radio, so the helpers for a single handle
  // do not apply and the prefix is added by hand.
  if (!started) co_return std::unexpected("RNodeMulti: " + iface::format_interface_error(started.error()));
  co_return std::move(*started);
}

}  // namespace

std::optional<std::filesystem::path> local_interface_socket_path(const std::filesystem::path& dir,
                                                                 std::string_view name) {
  // A slash could lead out of the directory, and a NUL byte would cut the path short once it is
  // passed as a C string. A name of two dots needs no check, since the fixed prefix and ending
  // make it an ordinary file name.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return dir / ("tarnsock_" + std::string(name) + ".sock");
}

// The configuration lives in this coroutine's frame, but `context` is only a reference: the caller
// must keep it alive until the result has arrived.
asio::awaitable<SpawnedInterfaces> spawn_interface_awaiting(const InterfaceBuildContext& context, uint64_t id,
                                                            InterfaceConfig config) {
  // The pointer leads into the by-value parameter, so it stays valid across the await.
  if (const auto* rnode = std::get_if<RNodeSettings>(&config)) co_return co_await spawn_rnode(context, id, *rnode);
  if (const auto* multi = std::get_if<RNodeMultiSettings>(&config)) {
    co_return co_await spawn_rnode_multi(context, id, *multi);
  }
  // The remaining kinds need no await and start through the same visit as in the plain call.
  co_return spawn_interface(context, id, config);
}

SpawnedInterfaces spawn_interface(const InterfaceBuildContext& context, uint64_t id, const InterfaceConfig& config) {
  // One overload per kind of the variant. std::visit needs a match for every alternative, so a
  // kind added to InterfaceConfig without an overload here does not compile. The struct holds a
  // reference to the context and must not outlive the visit.
  struct Dispatch {
    const InterfaceBuildContext& context;
    uint64_t id;

    SpawnedInterfaces operator()(const TcpClientConfig& c) const {
      return one(iface::start_tcp_client(context.io, c, context.inbox, id, context.timers.get()));
    }
    // A listener reports a failed bind at once, hence the error path that the client overload
    // above lacks.
    SpawnedInterfaces operator()(const TcpServerConfig& c) const {
      return one_or_error(
          iface::start_tcp_server(context.io, c, context.next_interface_id, context.inbox, context.registry, id),
          "TCP server: ");
    }
    SpawnedInterfaces operator()(const UdpSettings& s) const { return spawn_udp(context, id, s); }
    SpawnedInterfaces operator()(const AutoSettings& s) const { return spawn_auto(context, id, s); }
    SpawnedInterfaces operator()(const I2PSettings& s) const { return spawn_i2p(context, id, s); }
    SpawnedInterfaces operator()(const BackboneSettings& s) const { return spawn_backbone(context, id, s); }
    SpawnedInterfaces operator()(const PipeSettings& s) const { return spawn_pipe(context, id, s); }
    SpawnedInterfaces operator()(const LocalSettings& s) const { return spawn_local(context, id, s); }
    SpawnedInterfaces operator()(const SerialSettings& s) const { return spawn_serial(context, id, s); }
    SpawnedInterfaces operator()(const KissSettings& s) const { return spawn_kiss(context, id, s); }
    SpawnedInterfaces operator()(const AX25KissSettings& s) const { return spawn_ax25kiss(context, id, s); }
    // Their starts wait for the device: spawn_interface_awaiting starts them.
    SpawnedInterfaces operator()(const RNodeSettings&) const {
      return std::unexpected(std::string("RNode: the start must be awaited"));
    }
    // Unlike the other RNode kinds this one is started without an await; the handle comes back at
    // once.
    SpawnedInterfaces operator()(const BleRNodeSettings& s) const {
      return one(iface::ble::start_ble_rnode_interface(context.io, ble_rnode_config_of(s), context.inbox, id));
    }
    SpawnedInterfaces operator()(const RNodeMultiSettings& s) const {
      // The empty list is tested first, so this configuration mistake is named instead of being
      // hidden behind the advice to await.
      if (s.subinterfaces.empty()) return std::unexpected(rnode_multi_without_radios(s));
      return std::unexpected(std::string("RNodeMulti: the start must be awaited"));
    }
  };
  // The visitor is a temporary, and the visit has returned before it is destroyed.
  return std::visit(Dispatch{context, id}, config);
}

}  // namespace rns::runtime
