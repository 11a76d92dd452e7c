/*
 * Opens TCP connections and listening sockets and hands them, with their settings, to the shared
 * stream skeleton. On the client side, start_tcp_client supplies a callback to connect_once, which
 * races resolving and connecting against a timer, then tunes and wraps the socket. On the server
 * side, binding finishes before start_tcp_server returns, so its errors reach the caller directly,
 * and the acceptor is passed on together with the tuning function. connect_tcp_within uses the
 * same race but returns the bare socket, untuned.
 */
#include "base/no_throw.hpp"
#include "rns-interface/ip/tcp.hpp"

#include "base/log.hpp"
#include "rns-interface/ip/ip_support.hpp"
#include "rns-interface/ip/socket_tuning.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kTcpTarget = "rns_interface::tcp";

using asio::ip::tcp;

// The client and listener descriptions below both point at this object, so a change here affects
// outgoing and accepted connections alike.
const ConnectionKind kTcpConnection{
    .log_target = kTcpTarget,
    // Measured on a flood through a node: a read of 64 KiB carries about 128 packets, and needs
    // a third fewer syscalls per packet than 32 KiB did.
    .read_buffer_size = 65536,
    .count_wire_bytes = false,
    .half_close = false,
    .read_eof = "TCP read: EOF",
    .read_error = "TCP read error",
    .write_error = "TCP write error",
    .peer_gone = "accepted TCP client disconnected",
    .read_packet_debug = "TCP read: deframed packet",
    .write_debug = "TCP write: sending frame",
    .reader_task = "tcp peer",
    .writer_task = "tcp peer writer",
};

const ClientKind kTcpClient{
    .connection = &kTcpConnection,
    .first_delay = 5,
    .longest_delay = 300,
    .reconnecting = "reconnecting in ",
    .gave_up = "max reconnect tries reached",
    .client_task = "tcp client",
    .writer_task = "tcp writer",
    .pump_task = "tcp transmit pump",
};

const ListenerKind kTcpListener{
    .connection = &kTcpConnection,
    .log_target = kTcpTarget,
    .accept_error = "TCP accept error",
    .accepted = "accepted TCP connection",
    .accepted_debug = "tcp.server.accept",
    .registry_closed = "handle registry channel closed, stopping accept loop",
    .accept_task = "tcp accept loop",
};

Framing framing_of(bool kiss_framing) { return kiss_framing ? Framing::Kiss : Framing::Hdlc; }

// Resolves host and port and tries the addresses in the resolver's order. The lookup runs on
// by itself when the caller stops waiting (it cannot be cancelled); the connect is cancelled.
asio::awaitable<std::expected<tcp::socket, std::string>> resolve_and_connect(asio::any_io_executor io,
                                                                           std::string host,
                                                                           uint16_t port) {
  auto answer = start_lookup(io, host, port);
  auto resolved = co_await answer.recv();
  // Two layers can fail: the outer one is an error code from waiting for the answer, the inner one
  // is text from the lookup itself. Both must be checked before the double dereference below.
  if (!resolved) co_return std::unexpected(resolved.error().message());
  if (!*resolved) co_return std::unexpected(resolved->error());
  tcp::socket socket(io);
  // Each endpoint is tried in turn until one connects, so after a complete failure the error is
  // that of the last attempt, not the first.
  auto [connect_error, endpoint] =
      co_await asio::async_connect(socket, **resolved, base::kNoThrow);
  (void)endpoint;
  if (connect_error) co_return std::unexpected(connect_error.message());
  co_return std::move(socket);
}

// Connects within the time-out, name resolution included.
asio::awaitable<ConnectResult> connect_once(asio::any_io_executor io, TcpClientConfig config,
                                            base::TimerSource* timers) {
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other, and the index tells which won: 0 for the connect,
  // 1 for the timer. The operator waits for a side that ends without an exception; since
  // resolve_and_connect returns its errors as values, a refused connection ends the race at once
  // instead of lasting until the time-out.
  auto outcome = co_await (resolve_and_connect(io, config.target_host, config.target_port) ||
                           timers->sleep_for(std::chrono::seconds(config.connect_timeout)));
  if (outcome.index() == 1) co_return std::unexpected(ConnectFailure{"TCP connect timed out", {}});
  auto& connected = std::get<0>(outcome);
  if (!connected) co_return std::unexpected(ConnectFailure{"TCP connect failed", connected.error()});
  // Reading the peer's address can fail if the connection has already dropped. That costs just the
  // address in the log; the attempt still counts as connected, and the stream's own reads and
  // writes will show the loss.
  asio::error_code error;
  const tcp::endpoint peer = connected->remote_endpoint(error);
  if (error)
    BASE_LOG(info, kTcpTarget, "TCP client connected", {"name", config.name});
  else
    BASE_LOG(info, kTcpTarget, "TCP client connected", {"name", config.name}, {"peer", endpoint_text(peer)});
  // Tuning has to come first, because the next line moves the socket away.
  tune_tcp_link(*connected);
  co_return tcp_stream(std::move(*connected));
}

// A configured device takes precedence, and listen_ip is then not consulted.
std::expected<tcp::acceptor, InterfaceError> bind_server(asio::any_io_executor io,
                                                         const TcpServerConfig& config) {
  if (config.device) return bind_device_listening(io, *config.device, config.prefer_ipv6, config.listen_port);
  tcp::resolver resolver(io);
  asio::error_code error;
  // This form of resolve blocks the calling thread until it has an answer, which lets
  // start_tcp_server return a bad address as an ordinary error. The passive flag asks for
  // addresses suited to binding.
  auto results = resolver.resolve(config.listen_ip, std::to_string(config.listen_port),
                                  tcp::resolver::passive, error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return bind_first_listening(io, endpoints);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, std::string>> connect_tcp_within(asio::any_io_executor io,
                                                                           std::string host, uint16_t port,
                                                                           base::MonoDuration timeout,
                                                                           base::TimerSource& timers) {
  using namespace asio::experimental::awaitable_operators;
  // `timers` is held by reference across the suspension, so it must outlive the wait.
  auto outcome = co_await (resolve_and_connect(io, std::move(host), port) || timers.sleep_for(timeout));
  // The time-out is turned into the system's own text for that error, so callers handle one kind
  // of failure, a string, whichever side ended the race.
  if (outcome.index() == 1) co_return std::unexpected(std::make_error_code(std::errc::timed_out).message());
  co_return std::move(std::get<0>(outcome));
}

InterfaceHandle start_tcp_client(asio::any_io_executor io, TcpClientConfig config,
                                 TransportInbox inbox, uint64_t id, base::TimerSource& timers) {
  // The callback may run many times, long after this function has returned, so it captures its own
  // copy of config. Each call copies that again into the coroutine's parameters, which keeps an
  // attempt independent of the callback's lifetime. The timer source is captured as a bare pointer
  // and isn't kept alive by it.
  ClientSetup setup{
      .name = config.name,
      .id = id,
      .profile = {kTcpBitrate, config.fixed_mtu.value_or(kTcpMtu), config.mode},
      .framing = framing_of(config.kiss_framing),
      .max_reconnect_tries = config.max_reconnect_tries,
      .inbox = std::move(inbox),
      .timers = &timers,
      .connect = [io, config, timers = &timers] { return connect_once(io, config, timers); },
  };
  return start_reconnecting_client(io, kTcpClient, std::move(setup));
}

std::expected<InterfaceHandle, InterfaceError> start_tcp_server(asio::any_io_executor io,
                                                                TcpServerConfig config,
                                                                InterfaceIdCounter ids,
                                                                TransportInbox inbox,
                                                                HandleRegistry registry,
                                                                uint64_t listener_id) {
  // Binding comes before anything is started, so a failure returns with no accept loop running and
  // nothing handed to the registry.
  auto acceptor = bind_server(io, config);
  if (!acceptor) return std::unexpected(acceptor.error());
  asio::error_code error;
  // Asks the socket rather than the configuration: with listen_port 0 the system picks the port,
  // and the log then shows the real one.
  auto local = acceptor->local_endpoint(error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  BASE_LOG(info, kTcpTarget, "TCP server listening", {"name", config.name}, {"addr", endpoint_text(local)});

  // The listener and its peers share one profile. The MTU is fixed at 8192 here, whereas a client
  // can replace it through fixed_mtu.
  const InterfaceProfile profile{kTcpBitrate, kTcpMtu, config.mode};
  ListenerSetup setup{.name = config.name,
                      .id = listener_id,
                      .profile = profile,
                      .peer_profile = profile,
                      .peer_tx_capacity = kStreamTxCapacity,
                      .framing = framing_of(config.kiss_framing),
                      .ids = std::move(ids),
                      .inbox = std::move(inbox),
                      .registry = std::move(registry),
                      .max_peers = config.max_peers,
                      .max_peers_per_host = config.max_peers_per_host};
  // Passing tune_tcp_link along lets accepted sockets get the same options that connect_once sets
  // on outgoing ones.
  return start_stream_listener(io, tcp_stream_acceptor(std::move(*acceptor), tune_tcp_link), kTcpListener,
                               std::move(setup));
}

}  // namespace rns::iface
