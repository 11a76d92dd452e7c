#pragma once
// Backbone interfaces: node-to-node links over TCP carrying HDLC frames. The client keeps one
// outgoing connection and retries every 5 seconds; the server turns each accepted connection
// into an interface of its own. Byte counters count what crosses the wire (framing included).

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface {

inline constexpr uint64_t kBackboneBitrate = 100000000;
inline constexpr uint32_t kBackboneMtu = 16384;
inline constexpr uint64_t kBackboneListenerBitrate = 1000000000;
inline constexpr uint32_t kBackboneListenerMtu = 500;

struct BackboneClientConfig {
  std::string name;
  std::string target_host;
  uint16_t target_port = 0;
  bool prefer_ipv6 = false;
  uint64_t connect_timeout = 5;  // seconds for the resolution, and again for the connect
  std::optional<uint64_t> max_reconnect_tries;  // absent: retry for ever
  InterfaceMode mode = InterfaceMode::Full;
};

// A client config with the defaults.
BackboneClientConfig new_backbone_client_config(std::string name, std::string target_host,
                                                uint16_t target_port);

// Starts the connect loop on `io` and returns the handle at once, before any resolution.
// Waits (time-outs, the 5 s pause between attempts) come from `timers`, which must outlive
// the interface.
InterfaceHandle start_backbone_client(asio::any_io_executor io, BackboneClientConfig config,
                                      TransportInbox inbox, uint64_t id,
                                      base::TimerSource& timers = base::steady_timers());

// The one address the client connects to: the first of the preferred family (IPv6 with
// `prefer_ipv6`, else IPv4), else the first of the list; nothing for an empty list.
std::optional<asio::ip::tcp::endpoint> pick_backbone_address(
    const std::vector<asio::ip::tcp::endpoint>& resolved, bool prefer_ipv6);

// NODELAY, keep-alive 5 s / 2 s / 12 probes with a 24 s user time-out, 1 MiB kernel buffers.
void tune_backbone_socket(asio::ip::tcp::socket& socket);

struct BackboneServerConfig {
  std::string name;
  std::string listen_ip;
  uint16_t listen_port = 0;
  std::optional<std::string> device;  // bind an address of this host interface instead
  bool prefer_ipv6 = false;           // with `device`: its IPv6 address when it has one
  InterfaceMode mode = InterfaceMode::Full;
  size_t max_peers = kMaxListenerPeers;  // connections served at once
};

// A server config with the defaults.
BackboneServerConfig new_backbone_server_config(std::string name, std::string listen_ip,
                                                uint16_t listen_port);

// "host:port", with a bare IPv6 host put in brackets ("::" gives "[::]:port").
std::string backbone_bind_text(std::string_view host, uint16_t port);

// Binds and listens, then starts the accept loop and the listener's drain on `io`; returns the
// listener's placeholder handle. Each accepted peer's handle goes to `registry`, its id drawn
// from `ids`. A `device` without a usable address is an error.
std::expected<InterfaceHandle, InterfaceError> start_backbone_server(asio::any_io_executor io,
                                                                     BackboneServerConfig config,
                                                                     InterfaceIdCounter ids,
                                                                     TransportInbox inbox,
                                                                     HandleRegistry registry,
                                                                     uint64_t listener_id);

}  // namespace rns::iface
