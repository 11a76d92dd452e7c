#pragma once
// Backbone interfaces: node-to-node links over TCP carrying HDLC frames. The client keeps one
// outgoing connection and retries every 5 seconds; the server turns each accepted connection
// into an interface of its own. Byte counters count what crosses the wire (framing included).

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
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

// The reader and the writer of one connection share its socket and must run on one strand.
// `link_up` is the connection's flag: the reader clears it whenever it ends, the writer when it
// ends by itself.

// Reads the connection and hands each packet to the transport until the stream ends, a read
// fails or the inbox is closed.
asio::awaitable<void> run_backbone_read_loop(std::shared_ptr<asio::ip::tcp::socket> stream,
                                             uint64_t interface_id, TransportInbox inbox,
                                             SharedFlag link_up, SharedCounter rx_bytes);

// Frames and writes the packets of `queue` until it closes or a write fails. Ended or aborted,
// it shuts down the sending direction of the connection.
asio::awaitable<void> run_backbone_writer(std::shared_ptr<asio::ip::tcp::socket> stream,
                                          base::Receiver<base::Bytes> queue, SharedFlag link_up,
                                          SharedCounter tx_bytes);

// Moves packets from the interface's transmit channel into one connection's queue until either
// closes. Only the current connection's pump uses `transmit`.
asio::awaitable<void> run_backbone_transmit_pump(std::shared_ptr<base::Receiver<base::Bytes>> transmit,
                                                 base::Sender<base::Bytes> queue);

struct BackboneServerConfig {
  std::string name;
  std::string listen_ip;
  uint16_t listen_port = 0;
  std::optional<std::string> device;  // bind an address of this host interface instead
  bool prefer_ipv6 = false;           // with `device`: its IPv6 address when it has one
  InterfaceMode mode = InterfaceMode::Full;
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

// Drops, with a warning each, whatever the transport sends to the listener placeholder.
asio::awaitable<void> run_backbone_listener_drain(std::string name, base::Receiver<base::Bytes> transmit);

// Accepts connections and hands each new peer's handle to `registry` until the registry closes.
asio::awaitable<void> run_backbone_accept_loop(asio::ip::tcp::acceptor acceptor, std::string name,
                                               InterfaceIdCounter ids, TransportInbox inbox,
                                               HandleRegistry registry, SharedFlag online,
                                               uint64_t listener_id, InterfaceMode mode);

// One accepted peer: reads until its connection ends, then removes the peer from the transport.
asio::awaitable<void> run_backbone_peer(std::string name, std::shared_ptr<asio::ip::tcp::socket> stream,
                                        TransportInbox inbox, SharedFlag online,
                                        SharedCounter rx_bytes, uint64_t id);

}  // namespace rns::iface
