/*
 * Carries packets over TCP in HDLC frames, as a reconnecting client or as a listening server. The
 * client keeps one handle across connections: for each connection a pump moves packets from the
 * lasting transmit channel into a fresh queue, which the writer empties, while the read loop feeds
 * the transport inbox. The server gives each accepted connection a handle of its own, whose
 * transmit channel the writer reads directly, and passes that handle to the registry. When a
 * peer's read loop ends, or the client has used up its tries, a deregister command goes to the
 * inbox.
 */
#include "rns-interface/backbone.hpp"

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/socket_tuning.hpp"
#include "rns-interface/stream_support.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kTarget = "rns_interface::backbone";
constexpr size_t kReadBufferSize = 65536;
constexpr int kSocketBufferSize = 1048576;
constexpr uint64_t kReconnectDelaySeconds = 5;

// Makes socket operations return their error code in a tuple instead of throwing it.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
using rns::transport::cmd::DeregisterInterface;

// Clears a flag however the scope is left.
struct ClearOnExit {
  SharedFlag flag;
  ~ClearOnExit() { flag->store(false); }
};

// Shuts down the sending direction when the writer is done with the connection, so the remote
// side sees the end of the stream.
struct ShutdownSendOnExit {
  std::shared_ptr<tcp::socket> stream;
  ~ShutdownSendOnExit() {
    asio::error_code ignored;
    // Receiving stays possible after this. The error is dropped because the connection may already
    // be gone.
    stream->shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// ---- client ----

struct BackboneClient {
  asio::any_io_executor io;
  BackboneClientConfig config;
  TransportInbox inbox;
  uint64_t id = 0;
  // Not owned: the timer source must outlive the client task.
  base::TimerSource* timers = nullptr;
  ClientLink link;
};

// A failed resolve or connect: the log message, and the error text (empty for a time-out).
struct StepFailure {
  const char* message;
  std::string error;
};

// The address to connect to: an address literal as it is, any other name through the system
// resolver within the connect time-out.
asio::awaitable<std::expected<tcp::endpoint, StepFailure>> resolve_target(const BackboneClient& client) {
  const auto& config = client.config;
  std::vector<tcp::endpoint> resolved;
  asio::error_code not_literal;
  // A parse error here just means that the host is a name and needs a lookup.
  const auto literal = asio::ip::make_address(config.target_host, not_literal);
  if (!not_literal) {
    resolved.emplace_back(literal, config.target_port);
  } else {
    auto answer = start_lookup(client.io, config.target_host, config.target_port);
    const std::chrono::seconds limit(config.connect_timeout);
    auto got = co_await answer.recv_for(limit, *client.timers);
    // Failure comes in two layers: `got` tells whether an answer arrived in time, and the answer
    // itself tells whether the lookup succeeded. Both must be checked before the addresses are
    // taken out.
    if (!got && got.error().is_timeout())
      co_return std::unexpected(StepFailure{"backbone resolve timed out", {}});
    if (!got) co_return std::unexpected(StepFailure{"backbone resolve failed", got.error().message()});
    if (!*got) co_return std::unexpected(StepFailure{"backbone resolve failed", got->error()});
    resolved = std::move(**got);
  }
  auto picked = pick_backbone_address(resolved, config.prefer_ipv6);
  if (!picked)
    co_return std::unexpected(StepFailure{
        "backbone resolve failed", "no addresses resolved for " + config.target_host + ":" +
                                       std::to_string(config.target_port)});
  co_return *picked;
}

// Connects to `endpoint` alone, within a fresh connect time-out.
asio::awaitable<std::expected<tcp::socket, StepFailure>> connect_target(const BackboneClient& client,
                                                                        tcp::endpoint endpoint) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(client.io);
  const std::chrono::seconds limit(client.config.connect_timeout);
  // Whichever finishes first cancels the other, and index 1 means the timer won. Since kNoThrow
  // turns a refused connection into an ordinary result, a refusal ends the wait at once; a thrown
  // error would leave the operator waiting for the timer.
  auto outcome = co_await (socket.async_connect(endpoint, kNoThrow) || client.timers->sleep_for(limit));
  if (outcome.index() == 1) co_return std::unexpected(StepFailure{"backbone connect timed out", {}});
  auto [error] = std::get<0>(outcome);
  if (error) co_return std::unexpected(StepFailure{"backbone connect failed", error.message()});
  co_return std::move(socket);
}

// Lookup and connect have a time limit each, so with connect_timeout 5 one attempt on a host name
// can take about 10 s.
asio::awaitable<std::expected<tcp::socket, StepFailure>> connect_once(const BackboneClient& client) {
  auto endpoint = co_await resolve_target(client);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  co_return co_await connect_target(client, *endpoint);
}

// Runs one connection until its read side ends.
asio::awaitable<void> serve_connection(BackboneClient& client, tcp::socket connected) {
  tune_backbone_socket(connected);
  client.link.online->store(true);
  const ClearOnExit offline_after{client.link.online};
  auto stream = std::make_shared<tcp::socket>(std::move(connected));
  // New for this connection, so a writer left from an earlier one cannot mark this one down. It is
  // separate from the online flag, which stays set until the read loop returns.
  auto link_up = new_flag(true);
  // The queue lives as long as the connection, while the transmit channel behind the handle
  // survives reconnects.
  auto [queue_tx, queue_rx] = base::channel<base::Bytes>(kStreamTxCapacity);
  ConnectionTasks tasks;
  // The writer shares the connect loop's strand, which reads the same socket.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  tasks.writer = base::spawn(here, run_backbone_writer(stream, std::move(queue_rx), link_up, client.link.tx_bytes),
                             "backbone writer");
  // The pump touches channels and not the socket, so it does not need the strand.
  tasks.pump = base::spawn(client.io, run_backbone_transmit_pump(client.link.transmit, std::move(queue_tx)),
                           "backbone transmit pump");
  // Awaited here rather than spawned, which ties the life of the connection to its read side.
  co_await run_backbone_read_loop(stream, client.id, client.inbox, link_up, client.link.rx_bytes);
  // Cleared before stop(), which may suspend; otherwise the interface would show as online while
  // its tasks wind down.
  client.link.online->store(false);
  co_await tasks.stop();
}

asio::awaitable<void> run_backbone_client(std::shared_ptr<BackboneClient> client) {
  const auto& config = client->config;
  uint64_t attempts = 0;
  // Without max_reconnect_tries this is always false and the client retries for ever. With 3, the
  // third failure in a row ends the loop, with no further delay.
  auto failure_counts_out = [&] {
    if (!config.max_reconnect_tries) return false;
    ++attempts;
    return attempts >= *config.max_reconnect_tries;
  };
  for (;;) {
    auto connected = co_await connect_once(*client);
    if (!connected) {
      const auto& failure = connected.error();
      if (failure.error.empty())
        BASE_LOG(warn, kTarget, failure.message, {"name", config.name});
      else
        BASE_LOG(warn, kTarget, failure.message, {"name", config.name}, {"error", failure.error});
      if (failure_counts_out()) break;
    } else {
      // A successful connect clears earlier failures, but the loss of that connection counts as
      // the first new one. With a limit of 1 the client therefore stops after its first lost
      // connection.
      attempts = 0;
      co_await serve_connection(*client, std::move(*connected));
      if (failure_counts_out()) break;
      BASE_LOG(info, kTarget, "backbone: reconnecting in " + std::to_string(kReconnectDelaySeconds) + "s",
               {"name", config.name});
    }
    co_await client->timers->sleep_for(std::chrono::seconds(kReconnectDelaySeconds));
  }
  // Reached when the tries run out. Between reconnects the interface stays registered under the
  // same id.
  rns::transport::TransportCommand deregister = DeregisterInterface{client->id};
  co_await client->inbox.send(std::move(deregister));
}

// ---- server ----

struct Listener {
  // Holds what the accept loop needs for its whole life; the peers copy the inbox, mode and parent
  // id from it.
  std::string name;
  InterfaceIdCounter ids;
  TransportInbox inbox;
  HandleRegistry registry;
  SharedFlag online;
  uint64_t id = 0;
  InterfaceMode mode = InterfaceMode::Full;
};

InterfaceHandle setup_backbone_peer(const Listener& listener, tcp::socket accepted, uint64_t peer_id,
                                    std::string peer_name) {
  tune_backbone_socket(accepted);
  // Taken before the socket is moved into the shared pointer, as a moved-from socket should not be
  // asked for it.
  const asio::any_io_executor io = accepted.get_executor();
  auto stream = std::make_shared<tcp::socket>(std::move(accepted));
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(kStreamTxCapacity);
  InterfaceHandle handle{.parent_id = listener.id,
                         .name = std::move(peer_name),
                         .online = new_flag(true),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = peer_id,
                         .bitrate = kBackboneBitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = true,
                         .mtu = kBackboneMtu,
                         .mode = listener.mode};
  // Reader and writer use the same socket, and the strand keeps their handlers from running at the
  // same time.
  const auto strand = connection_strand(io);
  // The writer reads the peer's transmit channel itself and runs detached: it ends when the
  // transport lets the channel go.
  base::spawn(strand, run_backbone_writer(stream, std::move(transmit_rx), handle.online, handle.tx_bytes),
              "backbone peer writer");
  handle.driver_task = base::spawn(
      strand, run_backbone_peer(handle.name, stream, listener.inbox, handle.online, handle.rx_bytes, peer_id),
      "backbone peer");
  return handle;
}

// The addresses a bind text ("host:port", IPv6 hosts in brackets) stands for.
std::expected<std::vector<tcp::endpoint>, InterfaceError> resolve_bind_text(const asio::any_io_executor& io,
                                                                            const std::string& text) {
  // Splits at the last colon, since an IPv6 host has colons of its own: "[h]:80" gives host h and
  // port 80. The brackets are removed because the resolver expects the bare address.
  const size_t colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io);
  asio::error_code error;
  // This call blocks the caller until the lookup is done. With the passive flag an empty host
  // stands for the wildcard address, and numeric_service refuses service names as ports.
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

std::expected<tcp::acceptor, InterfaceError> bind_backbone_server(const asio::any_io_executor& io,
                                                                  const BackboneServerConfig& config) {
  // A configured device takes precedence; listen_ip is used when none is set.
  if (!config.device) {
    auto endpoints = resolve_bind_text(io, backbone_bind_text(config.listen_ip, config.listen_port));
    if (!endpoints) return std::unexpected(endpoints.error());
    return bind_first_listening(io, *endpoints);
  }
  // A device that cannot be used fails the start: falling back to listen_ip would quietly
  // listen on every address of the host.
  auto addresses = host_interface_addresses();
  // A failed listing of the host's addresses and a device without a suitable address both end in
  // the same error below.
  auto chosen = addresses ? choose_device_bind_address(*addresses, *config.device, config.prefer_ipv6)
                          : std::nullopt;
  if (!chosen)
    return std::unexpected(
        InterfaceError::send_failed("no usable address on device '" + *config.device + "'"));
  // Bound as an address, not as text: a link-local address keeps its device's scope id.
  return bind_first_listening(io, {tcp::endpoint(*chosen, config.listen_port)});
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

// Returns without waiting for a connection. Resolving and connecting happen in the spawned task,
// so an unreachable target shows up in the log and not as a failed start.
InterfaceHandle start_backbone_client(asio::any_io_executor io, BackboneClientConfig config,
                                      TransportInbox inbox, uint64_t id, base::TimerSource& timers) {
  ClientLinkAndHandle parts = new_client_link(config.name, id, kBackboneBitrate, kBackboneMtu, config.mode);
  // The config is copied, and the link is shared with the handle, so the task updates the flags
  // and counters that the handle's owner sees. `timers` is kept as a pointer and must outlive the
  // task.
  auto client = std::make_shared<BackboneClient>(BackboneClient{
      .io = io, .config = config, .inbox = std::move(inbox), .id = id, .timers = &timers, .link = parts.link});
  parts.handle.driver_task = base::spawn(io, run_backbone_client(std::move(client)), "backbone client");
  return std::move(parts.handle);
}

// Returns the first address of the preferred family, or else the first of the list. From an IPv4
// address followed by two IPv6 ones, prefer_ipv6 picks the second entry; from IPv4 addresses
// alone, it picks the first. An empty list gives nothing.
std::optional<tcp::endpoint> pick_backbone_address(const std::vector<tcp::endpoint>& resolved,
                                                   bool prefer_ipv6) {
  for (const auto& endpoint : resolved) {
    if (endpoint.address().is_v6() == prefer_ipv6) return endpoint;
  }
  if (resolved.empty()) return std::nullopt;
  return resolved.front();
}

// Best effort: an option the system refuses leaves its default in place, and the connection is
// used anyway.
void tune_backbone_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  set_tcp_keepalive_options(socket, 5, 2, 12, 24);
  // Asks for 1 MiB in each direction; the system may grant a different size.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
}

asio::awaitable<void> run_backbone_read_loop(std::shared_ptr<tcp::socket> stream, uint64_t interface_id,
                                             TransportInbox inbox, SharedFlag link_up,
                                             SharedCounter rx_bytes) {
  // Covers each way out of the loop, so the flag's other holders see that reading has stopped.
  const ClearOnExit link_down_after{link_up};
  base::ByteVec buffer(kReadBufferSize);
  // Kept outside the loop because TCP does not preserve frame boundaries: a frame may begin in one
  // read and end in a later one.
  HdlcDecoder decoder;
  for (;;) {
    auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), kNoThrow);
    end_if_aborted(error);
    if (error == asio::error::eof || (!error && n == 0)) {
      BASE_LOG(info, kTarget, "backbone read: EOF", {"interface_id", interface_id});
      co_return;
    }
    if (error) {
      BASE_LOG(warn, kTarget, "backbone read error", {"interface_id", interface_id},
               {"error", error.message()});
      co_return;
    }
    // Counts raw bytes from the socket, framing included.
    rx_bytes->fetch_add(n);
    // Just the first n bytes are new; the rest of the buffer may hold data from an earlier read.
    std::vector<base::ByteVec> frames = hdlc_deframe(decoder, base::ByteSpan(buffer.data(), n));
    for (auto& frame : frames) {
      if (frame.empty()) continue;
      base::Bytes packet(std::move(frame));
      // Delivery is awaited before the next read, so a slow inbox holds back the socket. False
      // means that nobody takes packets any more, and the connection ends.
      if (!co_await deliver_inbound(inbox, interface_id, std::move(packet))) {
        BASE_LOG(warn, kTarget, "transport channel closed", {"interface_id", interface_id});
        co_return;
      }
    }
  }
}

asio::awaitable<void> run_backbone_writer(std::shared_ptr<tcp::socket> stream,
                                          base::Receiver<base::Bytes> queue, SharedFlag link_up,
                                          SharedCounter tx_bytes) {
  // Runs when the coroutine ends in whatever way, after link_up has been cleared on the normal
  // path.
  const ShutdownSendOnExit shutdown_after{stream};
  // Ends when the channel closes, which is how the pump or the transport tells the writer to
  // finish.
  while (auto packet = co_await queue.recv()) {
    // The buffer handed to async_write does not own its bytes, so this local must live until the
    // write completes.
    const base::ByteVec framed = hdlc_frame(*packet);
    // Counted with framing and before the write, so a frame that fails halfway is included in
    // full.
    tx_bytes->fetch_add(framed.size());
    auto [error, written] = co_await asio::async_write(*stream, asio::buffer(framed), kNoThrow);
    end_if_aborted(error);
    // A write that reports success but moved no bytes is treated as a broken connection.
    if (!error && written == 0) error = asio::error::broken_pipe;
    if (error) {
      BASE_LOG(warn, kTarget, "backbone write error", {"error", error.message()});
      // Leaves the loop instead of the function, so that link_up is still cleared below.
      break;
    }
  }
  link_up->store(false);
}

asio::awaitable<void> run_backbone_transmit_pump(std::shared_ptr<base::Receiver<base::Bytes>> transmit,
                                                 base::Sender<base::Bytes> queue) {
  // Not a coroutine itself: it hands on the awaitable of the shared pump.
  return pump_transmit_channel(std::move(transmit), std::move(queue));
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

// Brackets a bare IPv6 host so that its colons stay apart from the port: IPv6 host h with port 80
// gives "[h]:80". IPv4 addresses, names and hosts already in brackets stay as they are, and so
// does an IPv6 address with a dotted IPv4 tail, which resolve_bind_text can still split at the
// last colon.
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
  // Binding happens before anything is spawned, so a port in use is returned to the caller and
  // leaves no task behind.
  auto acceptor = bind_backbone_server(io, config);
  if (!acceptor) return std::unexpected(acceptor.error());
  asio::error_code error;
  // Read back from the socket because the configuration may not name the real port: with port 0
  // the system picks one, and the log shows it.
  auto local = acceptor->local_endpoint(error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  BASE_LOG(info, kTarget, "backbone server listening", {"name", config.name},
           {"addr", endpoint_text(local)});

  // The listener carries no packets itself, but a handle needs a transmit channel. The drain task
  // empties it, so a stray sender does not fill it up.
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(kListenerTxCapacity);
  InterfaceHandle handle{.parent_id = std::nullopt,
                         .name = config.name,
                         .online = new_flag(true),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = listener_id,
                         .bitrate = kBackboneListenerBitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = false,
                         .mtu = kBackboneListenerMtu,
                         .mode = config.mode};
  base::spawn(io, run_backbone_listener_drain(config.name, std::move(transmit_rx)), "backbone listener drain");
  // The loop gets the same online flag as the handle and clears it if the registry closes.
  handle.driver_task = base::spawn(
      io,
      run_backbone_accept_loop(std::move(*acceptor), config.name, std::move(ids), std::move(inbox),
                               std::move(registry), handle.online, listener_id, config.mode),
      "backbone accept loop");
  return handle;
}

asio::awaitable<void> run_backbone_listener_drain(std::string name, base::Receiver<base::Bytes> transmit) {
  // Ends when the sending side of the channel is gone, normally together with the listener's
  // handle.
  while (auto packet = co_await transmit.recv()) {
    BASE_LOG(warn, kTarget, "backbone listener tx received unexpected outbound data; dropping",
             {"name", name});
  }
}

asio::awaitable<void> run_backbone_accept_loop(tcp::acceptor acceptor, std::string name,
                                               InterfaceIdCounter ids, TransportInbox inbox,
                                               HandleRegistry registry, SharedFlag online,
                                               uint64_t listener_id, InterfaceMode mode) {
  const Listener listener{std::move(name), std::move(ids), std::move(inbox), std::move(registry),
                          std::move(online), listener_id, mode};
  for (;;) {
    // The new socket uses the acceptor's executor; setup_backbone_peer later reads it from the
    // socket to build the strand.
    auto [error, accepted] = co_await acceptor.async_accept(kNoThrow);
    end_if_aborted(error);
    if (error) {
      BASE_LOG(warn, kTarget, "backbone accept error", {"error", error.message()});
      // Errors such as running out of file descriptors tend to repeat at once, and the pause keeps
      // the loop from spinning and flooding the log.
      co_await base::steady_timers().sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const uint64_t peer_id = next_interface_id(*listener.ids);
    // A listener named "srv" that draws id 7 names the peer "srv/client_7".
    std::string peer_name = listener.name + "/client_" + std::to_string(peer_id);
    // The remote side may already have disconnected, in which case its address can't be read; the
    // log line then shows an empty endpoint and setup goes on.
    asio::error_code ignored;
    BASE_LOG(info, kTarget, "backbone: accepted connection", {"name", peer_name},
             {"peer", endpoint_text(accepted.remote_endpoint(ignored))});
    // Comes after the log line because it moves the socket away.
    auto handle = setup_backbone_peer(listener, std::move(accepted), peer_id, std::move(peer_name));
    auto registered = co_await listener.registry.send(std::move(handle));
    if (!registered) {
      // The handle handed back goes with `registered`: the peer's writer ends as its transmit
      // channel closes, and its reader runs until that connection ends.
      BASE_LOG(warn, kTarget, "backbone handle registry closed");
      // Without a registry new peers cannot be handed over, so the listener goes offline and stops
      // accepting.
      listener.online->store(false);
      acceptor.close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> run_backbone_peer(std::string name, std::shared_ptr<tcp::socket> stream,
                                        TransportInbox inbox, SharedFlag online,
                                        SharedCounter rx_bytes, uint64_t id) {
  // The inbox is passed as a copy because the deregister command below still needs it.
  co_await run_backbone_read_loop(std::move(stream), id, inbox, online, rx_bytes);
  BASE_LOG(info, kTarget, "backbone client disconnected", {"name", name});
  // Sent after the read loop has ended, so the peer's last packets enter the inbox ahead of it.
  // Once the transport drops the handle, the transmit channel closes and the detached writer ends
  // too.
  rns::transport::TransportCommand deregister = DeregisterInterface{id};
  co_await inbox.send(std::move(deregister));
}

}  // namespace rns::iface
