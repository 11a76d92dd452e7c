/*
 * Runs packet interfaces over TCP in two roles: a client that connects out and reconnects by
 * itself, and a listener that turns accepted connections into interfaces of their own. Both roles
 * use run_tcp_read_loop, which cuts the byte stream into packets for the transport inbox, and
 * run_tcp_writer, which frames queued packets and sends them. A client keeps one handle over many
 * connections, so a pump feeds a fresh queue for each connection; an accepted peer has a single
 * connection, so its writer drains the handle's channel directly. A client that gives up and a
 * peer whose read side ends both send DeregisterInterface to the inbox.
 */
#include "rns-interface/tcp.hpp"

#include "base/log.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/socket_tuning.hpp"
#include "rns-interface/stream_support.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kTarget = "rns_interface::tcp";
// Bounds one read, not one frame: the decoder state in the read loop lives on from read to read.
constexpr size_t kReadBufferSize = 32768;
// In seconds, as is kMaxDelay. Failed connects in a row wait 5, 10, 20, 40, 80, 160 and then 300
// each time, since 320 is capped.
constexpr uint64_t kInitialDelay = 5;
constexpr uint64_t kMaxDelay = 300;

// Makes an operation return its error code as the first element of a tuple, so I/O failures are
// handled as values and do not unwind the coroutine as exceptions.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
using rns::transport::cmd::DeregisterInterface;

// Resolves host and port and tries the addresses in the resolver's order. The lookup runs on
// by itself when the caller stops waiting (it cannot be cancelled); the connect is cancelled.
asio::awaitable<std::expected<tcp::socket, std::string>> resolve_and_connect(asio::any_io_executor io,
                                                                           std::string host,
                                                                           uint16_t port) {
  auto answer = start_lookup(io, host, port);
  // Two layers can fail: the outer error means that no answer came over the channel, the inner one
  // that the lookup itself failed.
  auto resolved = co_await answer.recv();
  if (!resolved) co_return std::unexpected(resolved.error().message());
  if (!*resolved) co_return std::unexpected(resolved->error());
  tcp::socket socket(io);
  // The double dereference passes both layers checked above and reaches the resolved addresses.
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, **resolved, kNoThrow);
  (void)endpoint;
  if (connect_error) co_return std::unexpected(connect_error.message());
  co_return std::move(socket);
}

// State of one client interface for its whole life. run_tcp_client holds it by shared_ptr, so the
// references that connect_once and serve_connection take stay valid while they are suspended.
struct TcpClient {
  asio::any_io_executor io;
  TcpClientConfig config;
  TransportInbox inbox;
  uint64_t id = 0;
  // Borrowed, not owned: the timer source must outlive the client task.
  base::TimerSource* timers = nullptr;
  // The client's side of the handle: online flag, byte counters and transmit channel. It is used
  // again for each new connection.
  ClientLink link;
};

// Connects within the time-out; the error is the log message and its error text.
asio::awaitable<std::expected<tcp::socket, std::pair<const char*, std::string>>> connect_once(
    const TcpClient& client) {
  using namespace asio::experimental::awaitable_operators;
  // The first of the two to finish cancels the other. A failed connect is returned as a value, not
  // thrown, so it ends the wait at once and does not sit out the time-out.
  auto outcome = co_await (
      resolve_and_connect(client.io, client.config.target_host, client.config.target_port) ||
      client.timers->sleep_for(std::chrono::seconds(client.config.connect_timeout)));
  // Index 1 is the timer. The empty error text tells run_tcp_client to log the message without an
  // error field.
  if (outcome.index() == 1) co_return std::unexpected(std::pair{"TCP connect timed out", std::string()});
  auto& connected = std::get<0>(outcome);
  if (!connected) co_return std::unexpected(std::pair{"TCP connect failed", connected.error()});
  co_return std::move(*connected);
}

// Runs one connection until its read side ends.
asio::awaitable<void> serve_connection(TcpClient& client, tcp::socket connected) {
  // Shared because the read loop and the writer task both use the socket, and either may be the
  // last to let go of it.
  auto stream = std::make_shared<tcp::socket>(std::move(connected));
  tune_tcp_link(*stream);
  client.link.online->store(true);
  // This queue belongs to the one connection and goes with it, while client.link.transmit stays
  // for the next connection.
  auto [queue_tx, queue_rx] = base::channel<base::Bytes>(kStreamTxCapacity);
  ConnectionTasks tasks;
  // The writer shares the connect loop's strand, which reads the same socket.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  tasks.writer = base::spawn(here,
                             run_tcp_writer(stream, std::move(queue_rx), client.link.tx_bytes,
                                            client.config.kiss_framing),
                             "tcp writer");
  // Moves packets from the lasting transmit channel into this connection's queue, from which the
  // writer takes them.
  tasks.pump = base::spawn(client.io, pump_transmit_channel(client.link.transmit, std::move(queue_tx)),
                           "tcp transmit pump");
  // The connection counts as over when this returns. A write error ends only the writer task.
  co_await run_tcp_read_loop(stream, client.id, client.inbox, client.link.rx_bytes,
                             client.config.kiss_framing);
  // Cleared before waiting for the tasks to stop, so the interface does not show as online during
  // the teardown.
  client.link.online->store(false);
  co_await tasks.stop();
}

// Connects, serves and waits in turn until the configured number of tries is used up. With no
// limit set, the loop has no exit of its own.
asio::awaitable<void> run_tcp_client(std::shared_ptr<TcpClient> client) {
  const auto& config = client->config;
  uint64_t attempts = 0;
  uint64_t delay = kInitialDelay;
  // Counts one failure and tells whether the limit is reached. With a limit of 3, the third
  // failure in a row returns true; a limit of 0 acts like 1, since the count is raised before the
  // comparison.
  auto failure_counts_out = [&] {
    if (!config.max_reconnect_tries) return false;
    ++attempts;
    return attempts >= *config.max_reconnect_tries;
  };
  for (;;) {
    auto connected = co_await connect_once(*client);
    if (!connected) {
      auto [message, error] = connected.error();
      if (error.empty())
        BASE_LOG(warn, kTarget, message, {"name", config.name});
      else
        BASE_LOG(warn, kTarget, message, {"name", config.name}, {"error", error});
      if (failure_counts_out()) break;
    } else {
      // A successful connect clears both the count and the back-off, so a link lost after a long
      // outage is retried after 5 seconds again.
      attempts = 0;
      delay = kInitialDelay;
      co_await serve_connection(*client, std::move(*connected));
      // The loss of a served connection counts as a failure too: with a limit of 1, the client
      // ends after its first lost connection.
      if (failure_counts_out()) break;
      BASE_LOG(info, kTarget, "reconnecting in " + std::to_string(delay) + "s", {"name", config.name});
    }
    // Both a failed connect and a lost connection wait here. The delay is doubled only after the
    // sleep, so the wait is the one just logged.
    co_await client->timers->sleep_for(std::chrono::seconds(delay));
    delay = std::min(2 * delay, kMaxDelay);
  }
  BASE_LOG(warn, kTarget, "max reconnect tries reached", {"name", config.name});
  // Sent only after giving up. Between tries the interface stays registered and is merely offline.
  rns::transport::TransportCommand deregister = DeregisterInterface{client->id};
  co_await client->inbox.send(std::move(deregister));
}

// What the read task of an accepted connection needs. The transmit counter is absent because the
// writer has it. setup_tcp_peer fills the fields by position, so their order matters.
struct TcpPeer {
  std::string name;
  uint64_t id = 0;
  TransportInbox inbox;
  SharedFlag online;
  SharedCounter rx_bytes;
  bool kiss_framing = false;
};

asio::awaitable<void> run_tcp_peer(std::shared_ptr<tcp::socket> stream, TcpPeer peer) {
  co_await run_tcp_read_loop(stream, peer.id, peer.inbox, peer.rx_bytes, peer.kiss_framing);
  // The flag drops before the inbox send, which may suspend, so the peer already reads as offline
  // while the transport has yet to handle the command.
  peer.online->store(false);
  BASE_LOG(info, kTarget, "accepted TCP client disconnected", {"name", peer.name});
  rns::transport::TransportCommand deregister = DeregisterInterface{peer.id};
  co_await peer.inbox.send(std::move(deregister));
}

// State of the accept loop, passed by value so that the coroutine owns it. start_tcp_server fills
// it by position, so a new or moved field must be matched there.
struct Listener {
  asio::any_io_executor io;
  std::string name;
  InterfaceIdCounter ids;
  TransportInbox inbox;
  // Handles of accepted peers are sent here; when a send fails, the accept loop ends.
  HandleRegistry registry;
  SharedFlag online;
  uint64_t id = 0;
  bool kiss_framing = false;
  InterfaceMode mode = InterfaceMode::Full;
};

// Builds the handle of one accepted connection and starts its two tasks. The peer takes its mode
// and framing from the listener and names it as parent.
InterfaceHandle setup_tcp_peer(const Listener& listener, tcp::socket accepted, uint64_t peer_id,
                               std::string peer_name) {
  tune_tcp_link(accepted);
  auto stream = std::make_shared<tcp::socket>(std::move(accepted));
  // The sending end goes into the handle and the receiving end straight to the writer, with no
  // pump between them.
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(kStreamTxCapacity);
  InterfaceHandle handle{.parent_id = listener.id,
                         .name = std::move(peer_name),
                         .online = new_flag(true),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = peer_id,
                         .bitrate = kTcpBitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = true,
                         .mtu = kTcpMtu,
                         .mode = listener.mode};
  // Reader and writer share one strand, so their operations on the same socket never run at the
  // same time.
  const auto strand = connection_strand(listener.io);
  base::spawn(strand,
              run_tcp_writer(stream, std::move(transmit_rx), handle.tx_bytes, listener.kiss_framing),
              "tcp peer writer");
  // Gets the handle's own online flag and receive counter, so what the read task stores there
  // shows in the handle.
  TcpPeer peer{handle.name, peer_id, listener.inbox, handle.online, handle.rx_bytes,
               listener.kiss_framing};
  // Set last, because the task is built from parts of the finished handle.
  handle.driver_task = base::spawn(strand, run_tcp_peer(stream, std::move(peer)), "tcp peer");
  return handle;
}

// Accepts until aborted or until the registry closes. Peers run as tasks of their own, so a slow
// one does not hold up the next accept.
asio::awaitable<void> run_tcp_accept_loop(tcp::acceptor acceptor, Listener listener) {
  for (;;) {
    auto [error, accepted] = co_await acceptor.async_accept(kNoThrow);
    end_if_aborted(error);
    if (error) {
      BASE_LOG(warn, kTarget, "TCP accept error", {"error", error.message()});
      // The pause keeps a lasting error, such as running out of descriptors, from turning this
      // into a busy loop.
      co_await base::steady_timers().sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const uint64_t peer_id = next_interface_id(*listener.ids);
    // The id makes the name unique under this listener: "srv" with id 7 gives "srv/client_7".
    std::string peer_name = listener.name + "/client_" + std::to_string(peer_id);
    asio::error_code ignored;
    // Read before the socket is moved away below. The overload with an error code matters because
    // the peer may already be gone, and the other one would throw.
    BASE_LOG(info, kTarget, "accepted TCP connection", {"name", peer_name},
             {"peer", endpoint_text(accepted.remote_endpoint(ignored))});
    BASE_LOG(debug, kTarget, "tcp.server.accept", {"client_id", peer_id}, {"name", peer_name});
    auto handle = setup_tcp_peer(listener, std::move(accepted), peer_id, std::move(peer_name));
    // A failed send means that nobody takes new handles any more, so the listener goes offline and
    // closes its acceptor.
    if (!co_await listener.registry.send(std::move(handle))) {
      BASE_LOG(warn, kTarget, "handle registry channel closed, stopping accept loop");
      listener.online->store(false);
      acceptor.close(ignored);
      co_return;
    }
  }
}

// Finds where to listen: with a device set, an address of that device is used and listen_ip is
// ignored; otherwise listen_ip is resolved.
std::expected<tcp::acceptor, InterfaceError> bind_server(asio::any_io_executor io,
                                                         const TcpServerConfig& config) {
  if (!config.device) {
    tcp::resolver resolver(io);
    asio::error_code error;
    // This lookup blocks the calling thread. The passive flag asks for addresses suited to
    // binding.
    auto results = resolver.resolve(config.listen_ip, std::to_string(config.listen_port),
                                    tcp::resolver::passive, error);
    if (error) return std::unexpected(InterfaceError::io(error.message()));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return bind_first_listening(io, endpoints);
  }
  auto addresses = host_interface_addresses();
  // A failure to list the host's addresses is treated as an empty list, not reported as an error
  // of its own.
  auto chosen = choose_device_bind_address(addresses ? *addresses : std::vector<HostAddress>{},
                                           *config.device, config.prefer_ipv6);
  if (!chosen)
    return std::unexpected(
        InterfaceError::send_failed("no usable address on device '" + *config.device + "'"));
  // A link-local address keeps its device's scope id, without which the bind cannot tell the link.
  return bind_first_listening(io, std::vector<tcp::endpoint>{tcp::endpoint(*chosen, config.listen_port)});
}

}  // namespace

// Fields not set here keep the defaults of TcpClientConfig.
TcpClientConfig new_tcp_client_config(std::string name, std::string target_host, uint16_t target_port) {
  TcpClientConfig config;
  config.name = std::move(name);
  config.target_host = std::move(target_host);
  config.target_port = target_port;
  return config;
}

// Returns without waiting for a connection; connect failures show up in the log and in the online
// flag, not in the result.
InterfaceHandle start_tcp_client(asio::any_io_executor io, TcpClientConfig config,
                                 TransportInbox inbox, uint64_t id, base::TimerSource& timers) {
  ClientLinkAndHandle parts =
      new_client_link(config.name, id, kTcpBitrate, config.fixed_mtu.value_or(kTcpMtu), config.mode);
  // The link goes to the task and the handle to the caller, which is how the two stay tied
  // together. Only the address of the timers is kept.
  auto client = std::make_shared<TcpClient>(TcpClient{
      .io = io, .config = config, .inbox = std::move(inbox), .id = id, .timers = &timers, .link = parts.link});
  parts.handle.driver_task = base::spawn(io, run_tcp_client(std::move(client)), "tcp client");
  // The explicit move is needed: a member of a local variable is not moved implicitly on return.
  return std::move(parts.handle);
}

TcpServerConfig new_tcp_server_config(std::string name, std::string listen_ip, uint16_t listen_port) {
  TcpServerConfig config;
  config.name = std::move(name);
  config.listen_ip = std::move(listen_ip);
  config.listen_port = listen_port;
  return config;
}

// Binds before anything is spawned, so a bad address or a port in use is returned to the caller
// and leaves no task behind.
std::expected<InterfaceHandle, InterfaceError> start_tcp_server(asio::any_io_executor io,
                                                                TcpServerConfig config,
                                                                InterfaceIdCounter ids,
                                                                TransportInbox inbox,
                                                                HandleRegistry registry,
                                                                uint64_t listener_id) {
  auto acceptor = bind_server(io, config);
  if (!acceptor) return std::unexpected(acceptor.error());
  asio::error_code error;
  // Asks the socket for its address instead of trusting the config: with listen_port 0 the system
  // picks the port.
  auto local = acceptor->local_endpoint(error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  BASE_LOG(info, kTarget, "TCP server listening", {"name", config.name}, {"addr", endpoint_text(local)});

  // A placeholder carries no traffic: its channel's receiving end is dropped at once.
  auto transmit_tx = base::channel<base::Bytes>(kListenerTxCapacity).first;
  // This handle stands for the listener alone. Traffic runs through the peers' handles, which
  // carry listener_id as their parent_id.
  InterfaceHandle handle{.parent_id = std::nullopt,
                         .name = config.name,
                         .online = new_flag(true),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = listener_id,
                         .bitrate = kTcpBitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = false,
                         .mtu = kTcpMtu,
                         .mode = config.mode};
  // Shares the handle's online flag, which the accept loop clears when it stops on a closed
  // registry.
  Listener listener{io,       config.name,    std::move(ids),      std::move(inbox), std::move(registry),
                    handle.online, listener_id, config.kiss_framing, config.mode};
  handle.driver_task =
      base::spawn(io, run_tcp_accept_loop(std::move(*acceptor), std::move(listener)), "tcp accept loop");
  return handle;
}

// Returns on end of stream, on a read error or when the inbox is closed. It leaves the online flag
// and deregistration to its callers, which handle them differently.
asio::awaitable<void> run_tcp_read_loop(std::shared_ptr<tcp::socket> stream, uint64_t interface_id,
                                        TransportInbox inbox, SharedCounter rx_bytes,
                                        bool kiss_framing) {
  base::ByteVec buffer(kReadBufferSize);
  // Both decoders live outside the loop so that a frame split over two reads is put together
  // again. Only the one chosen by kiss_framing is fed.
  HdlcDecoder hdlc;
  KissDeframer kiss;
  for (;;) {
    auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), kNoThrow);
    end_if_aborted(error);
    // An orderly close by the other side is logged as information, while other errors are
    // warnings.
    if (error == asio::error::eof || (!error && n == 0)) {
      BASE_LOG(info, kTarget, "TCP read: EOF", {"interface_id", interface_id});
      co_return;
    }
    if (error) {
      BASE_LOG(warn, kTarget, "TCP read error", {"interface_id", interface_id},
               {"error", error.message()});
      co_return;
    }
    // Points into the buffer, which the next read overwrites, so the packets must be taken out
    // before then.
    base::ByteSpan chunk(buffer.data(), n);
    std::vector<base::ByteVec> packets;
    if (kiss_framing) {
      for (auto& frame : kiss_deframe(kiss, chunk)) {
        // In KISS the low four bits are the command and the high four the port. Command 0x10 is
        // data on port 1 and passes, as 0x10 & 0x0F is 0; 0x01 sets a parameter and is dropped.
        if ((frame.command & 0x0F) == 0x00 && !frame.payload.empty())
          packets.push_back(std::move(frame.payload));
      }
    } else {
      packets = hdlc_deframe(hdlc, chunk);
      for (const auto& p : packets)
        BASE_LOG(debug, kTarget, "TCP read: deframed packet", {"interface_id", interface_id},
                 {"frame_len", p.size()}, {"first_byte", first_byte_text(p)});
    }
    for (auto& packet : packets) {
      // Counts packet bytes after deframing, so framing and escape bytes are left out. The writer
      // counts in the same way.
      rx_bytes->fetch_add(packet.size());
      // Waiting here also slows the sender down: no more is read from the socket until the packet
      // is delivered.
      if (!co_await deliver_inbound(inbox, interface_id, base::Bytes(std::move(packet)))) {
        BASE_LOG(warn, kTarget, "transport channel closed", {"interface_id", interface_id});
        co_return;
      }
    }
  }
}

// Sends one packet at a time until the queue ends or a write fails. The frame buffer is a local of
// the coroutine, so it stays alive while the write is pending.
asio::awaitable<void> run_tcp_writer(std::shared_ptr<tcp::socket> stream,
                                     base::Receiver<base::Bytes> queue, SharedCounter tx_bytes,
                                     bool kiss_framing) {
  while (auto packet = co_await queue.recv()) {
    base::ByteVec framed = kiss_framing ? kiss_frame(*packet) : hdlc_frame(*packet);
    BASE_LOG(debug, kTarget, "TCP write: sending frame", {"raw_len", packet->size()},
             {"framed_len", framed.size()}, {"first_byte", first_byte_text(*packet)});
    // Added before the write, so a packet whose write then fails is counted as well.
    tx_bytes->fetch_add(packet->size());
    auto [error, written] = co_await asio::async_write(*stream, asio::buffer(framed), kNoThrow);
    // A write that reports success but moved nothing is turned into an error, so that the loop
    // ends.
    if (!error && written == 0) error = asio::error::broken_pipe;
    if (error) {
      BASE_LOG(warn, kTarget, "TCP write error", {"error", error.message()});
      co_return;
    }
  }
}

}  // namespace rns::iface
