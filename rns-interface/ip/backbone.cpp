#include "base/no_throw.hpp"
#include "rns-interface/ip/backbone.hpp"

#include "base/log.hpp"
#include "rns-interface/ip/ip_support.hpp"
#include "rns-interface/ip/socket_tuning.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kBackboneTarget = "rns_interface::backbone";
constexpr int kSocketBufferSize = 1048576;

using asio::ip::tcp;

const ConnectionKind kBackboneConnection{
    .log_target = kBackboneTarget,
    .read_buffer_size = 65536,
    .count_wire_bytes = true,
    .half_close = true,
    .read_eof = "backbone read: EOF",
    .read_error = "backbone read error",
    .write_error = "backbone write error",
    .peer_gone = "backbone client disconnected",
    .reader_task = "backbone peer",
    .writer_task = "backbone peer writer",
};

// Every wait between attempts is 5 seconds.
const ClientKind kBackboneClient{
    .connection = &kBackboneConnection,
    .first_delay = 5,
    .longest_delay = 5,
    .reconnecting = "backbone: reconnecting in ",
    .client_task = "backbone client",
    .writer_task = "backbone writer",
    .pump_task = "backbone transmit pump",
};

const ListenerKind kBackboneListener{
    .connection = &kBackboneConnection,
    .log_target = kBackboneTarget,
    .accept_error = "backbone accept error",
    .accepted = "backbone: accepted connection",
    .registry_closed = "backbone handle registry closed",
    .unexpected_outbound = "backbone listener tx received unexpected outbound data; dropping",
    .accept_task = "backbone accept loop",
    .drain_task = "backbone listener drain",
};

// The address to connect to: an address literal as it is, any other name through the system
// resolver within the connect time-out.
asio::awaitable<std::expected<tcp::endpoint, ConnectFailure>> resolve_target(const asio::any_io_executor& io,
                                                                             const BackboneClientConfig& config,
                                                                             base::TimerSource& timers) {
  std::vector<tcp::endpoint> resolved;
  asio::error_code not_literal;
  const auto literal = asio::ip::make_address(config.target_host, not_literal);
  if (!not_literal) {
    resolved.emplace_back(literal, config.target_port);
  } else {
    auto answer = start_lookup(io, config.target_host, config.target_port);
    const std::chrono::seconds limit(config.connect_timeout);
    auto got = co_await answer.recv_for(limit, timers);
    if (!got && got.error().is_timeout())
      co_return std::unexpected(ConnectFailure{"backbone resolve timed out", {}});
    if (!got) co_return std::unexpected(ConnectFailure{"backbone resolve failed", got.error().message()});
    if (!*got) co_return std::unexpected(ConnectFailure{"backbone resolve failed", got->error()});
    resolved = std::move(**got);
  }
  auto picked = pick_backbone_address(resolved, config.prefer_ipv6);
  if (!picked)
    co_return std::unexpected(ConnectFailure{
        "backbone resolve failed", "no addresses resolved for " + config.target_host + ":" +
                                       std::to_string(config.target_port)});
  co_return *picked;
}

// Connects to `endpoint` alone, within a fresh connect time-out.
asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_target(const asio::any_io_executor& io,
                                                                           const BackboneClientConfig& config,
                                                                           base::TimerSource& timers,
                                                                           tcp::endpoint endpoint) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(io);
  const std::chrono::seconds limit(config.connect_timeout);
  auto outcome = co_await (socket.async_connect(endpoint, base::kNoThrow) ||
                           timers.sleep_for(limit));
  if (outcome.index() == 1) co_return std::unexpected(ConnectFailure{"backbone connect timed out", {}});
  auto [error] = std::get<0>(outcome);
  if (error) co_return std::unexpected(ConnectFailure{"backbone connect failed", error.message()});
  co_return std::move(socket);
}

asio::awaitable<ConnectResult> connect_once(asio::any_io_executor io, BackboneClientConfig config,
                                            base::TimerSource* timers) {
  auto endpoint = co_await resolve_target(io, config, *timers);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto connected = co_await connect_target(io, config, *timers, *endpoint);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  tune_backbone_socket(*connected);
  co_return tcp_stream(std::move(*connected));
}

std::expected<tcp::acceptor, InterfaceError> bind_backbone_server(const asio::any_io_executor& io,
                                                                  const BackboneServerConfig& config) {
  if (config.device) return bind_device_listening(io, *config.device, config.prefer_ipv6, config.listen_port);
  auto endpoints = resolve_bind_text(io, backbone_bind_text(config.listen_ip, config.listen_port));
  if (!endpoints) return std::unexpected(endpoints.error());
  return bind_first_listening(io, *endpoints);
}

}  // namespace

// ---- client ----

BackboneClientConfig new_backbone_client_config(std::string name, std::string target_host,
                                                uint16_t target_port) {
  BackboneClientConfig config;
  config.name = std::move(name);
  config.target_host = std::move(target_host);
  config.target_port = target_port;
  return config;
}

InterfaceHandle start_backbone_client(asio::any_io_executor io, BackboneClientConfig config,
                                      TransportInbox inbox, uint64_t id, base::TimerSource& timers) {
  ClientSetup setup{
      .name = config.name,
      .id = id,
      .profile = {kBackboneBitrate, kBackboneMtu, config.mode},
      .framing = Framing::Hdlc,
      .max_reconnect_tries = config.max_reconnect_tries,
      .inbox = std::move(inbox),
      .timers = &timers,
      .connect = [io, config, timers = &timers] { return connect_once(io, config, timers); },
  };
  return start_reconnecting_client(io, kBackboneClient, std::move(setup));
}

std::optional<tcp::endpoint> pick_backbone_address(const std::vector<tcp::endpoint>& resolved,
                                                   bool prefer_ipv6) {
  for (const auto& endpoint : resolved) {
    if (endpoint.address().is_v6() == prefer_ipv6) return endpoint;
  }
  if (resolved.empty()) return std::nullopt;
  return resolved.front();
}

void tune_backbone_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  set_tcp_keepalive_options(socket, 5, 2, 12, 24);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
}

// ---- server ----

BackboneServerConfig new_backbone_server_config(std::string name, std::string listen_ip,
                                                uint16_t listen_port) {
  BackboneServerConfig config;
  config.name = std::move(name);
  config.listen_ip = std::move(listen_ip);
  config.listen_port = listen_port;
  return config;
}

std::string backbone_bind_text(std::string_view host, uint16_t port) {
  const bool bare_ipv6 = !host.empty() && host.front() != '[' &&
                         host.find(':') != std::string_view::npos &&
                         host.find('.') == std::string_view::npos;
  std::string text = bare_ipv6 ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(port);
}

std::expected<InterfaceHandle, InterfaceError> start_backbone_server(asio::any_io_executor io,
                                                                     BackboneServerConfig config,
                                                                     InterfaceIdCounter ids,
                                                                     TransportInbox inbox,
                                                                     HandleRegistry registry,
                                                                     uint64_t listener_id) {
  auto acceptor = bind_backbone_server(io, config);
  if (!acceptor) return std::unexpected(acceptor.error());
  asio::error_code error;
  auto local = acceptor->local_endpoint(error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  BASE_LOG(info, kBackboneTarget, "backbone server listening", {"name", config.name}, {"addr", endpoint_text(local)});

  ListenerSetup setup{.name = config.name,
                      .id = listener_id,
                      .profile = {kBackboneListenerBitrate, kBackboneListenerMtu, config.mode},
                      .peer_profile = {kBackboneBitrate, kBackboneMtu, config.mode},
                      .peer_tx_capacity = kStreamTxCapacity,
                      .framing = Framing::Hdlc,
                      .ids = std::move(ids),
                      .inbox = std::move(inbox),
                      .registry = std::move(registry),
                      .max_peers = config.max_peers};
  return start_stream_listener(io, tcp_stream_acceptor(std::move(*acceptor), tune_backbone_socket),
                               kBackboneListener, std::move(setup));
}

}  // namespace rns::iface
