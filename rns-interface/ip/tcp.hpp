#pragma once
// TCP interfaces: a client that keeps one outgoing connection (reconnecting with back-off) and
// a server whose every accepted connection becomes an interface of its own. Packets travel as
// HDLC frames, or as KISS data frames with `kiss_framing`; nothing else is on the wire.

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/ip/tcp_config.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace rns::iface {

inline constexpr uint64_t kTcpBitrate = 10000000;
inline constexpr uint32_t kTcpMtu = 8192;

// Starts the connect loop on `io` and returns the handle at once, before any connect attempt.
// Waits between attempts come from `timers`, which must outlive the interface.
InterfaceHandle start_tcp_client(asio::any_io_executor io, TcpClientConfig config,
                                 TransportInbox inbox, uint64_t id,
                                 base::TimerSource& timers = base::steady_timers());

// Resolves `host` and connects to the first address that accepts, all within `timeout` of
// `timers` time ("Connection timed out" when it runs out); the error's text on failure.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_tcp_within(
    asio::any_io_executor io, std::string host, uint16_t port, base::MonoDuration timeout,
    base::TimerSource& timers);

// Binds and listens, then starts the accept loop on `io`; returns the listener's placeholder
// handle. Each accepted peer's handle goes to `registry`, its id drawn from `ids`.
std::expected<InterfaceHandle, InterfaceError> start_tcp_server(asio::any_io_executor io,
                                                                TcpServerConfig config,
                                                                InterfaceIdCounter ids,
                                                                TransportInbox inbox,
                                                                HandleRegistry registry,
                                                                uint64_t listener_id);

}  // namespace rns::iface
