/*
 * Carries HDLC-framed interfaces over I2P streams that are opened through a SAM bridge. The client
 * side hands the shared reconnect loop a connect function that creates a new session and one
 * stream for each attempt. The server side loops over sessions: while one holds, it accepts
 * streams one after another and sends an interface for each to the registry. A session lasts only
 * while its control connection is open, so the client stores that connection inside its stream and
 * the server keeps it in its retry loop. SamStream wraps the socket in both cases, so the code
 * that drives the connection sees no difference.
 */
#include "base/no_throw.hpp"
#include "rns-interface/ip/i2p.hpp"

#include "base/log.hpp"
#include "rns-interface/ip/i2p_sam.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kI2PTarget = "rns_interface::i2p";
constexpr size_t kI2PReadBufferSize = 4096;
constexpr size_t kPeerLabelLength = 16;

// Has static lifetime because the client kind below keeps a pointer to it.
const ConnectionKind kI2PClientConnection{
    .log_target = kI2PTarget,
    .read_buffer_size = kI2PReadBufferSize,
    .count_wire_bytes = true,
    .half_close = true,
    .read_eof = "I2P read: EOF",
    .read_error = "I2P read error",
    .write_error = "I2P client: write error",
    .inbox_closed = "I2P: transport channel closed",
    .reader_task = "i2p client reader",
    .writer_task = "i2p client writer",
};

// An accepted peer reads and writes like the client; it logs its own write failure and end.
const ConnectionKind kI2PPeerConnection = [] {
  // The copy relies on kI2PClientConnection being defined above: constants of one source file are
  // initialised in the order of their definitions.
  ConnectionKind kind = kI2PClientConnection;
  kind.write_error = "I2P server peer: write error";
  kind.peer_gone = "I2P server: peer disconnected";
  kind.reader_task = "i2p peer";
  kind.writer_task = "i2p peer writer";
  return kind;
}();

// The stream of one SAM stream connection: first the bytes the line reader took beyond the
// dialogue, then the socket. A client's stream also holds the control connection, whose
// session lives as long as the socket stays open.
class SamStream final : public ByteStream {
 public:
  // Moving `stream.socket` leaves the rest of `stream` untouched, so take_pending can still fetch
  // the bytes that were read along with the last reply line.
  SamStream(SamConnection stream, std::optional<SamConnection> control)
      : socket_(std::move(stream.socket)), initial_(stream.take_pending()), control_(std::move(control)) {}

  // Serves the pending bytes first and turns to the socket only when they are used up. With 10
  // pending bytes and a buffer of 4, the reads return 4, 4 and 2 bytes, and the fourth goes to the
  // socket. Without this step the start of the peer's first frame could be lost.
  asio::awaitable<IoResult> read_some(std::span<uint8_t> buffer) override {
    if (initial_offset_ < initial_.size()) {
      const size_t n = std::min(buffer.size(), initial_.size() - initial_offset_);
      std::memcpy(buffer.data(), initial_.data() + initial_offset_, n);
      initial_offset_ += n;
      // Swapping with an empty vector frees the memory, which clear() would not do. With size and
      // offset both 0, the condition above is false from here on.
      if (initial_offset_ == initial_.size()) base::ByteVec().swap(initial_), initial_offset_ = 0;
      co_return IoResult{asio::error_code{}, n};
    }
    co_return co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), base::kNoThrow);
  }
  // May write fewer bytes than given, so the caller has to send the rest. The bytes are not copied
  // and must stay valid until the awaitable has finished.
  asio::awaitable<IoResult> write_some(base::ByteSpan bytes) override {
    return socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), base::kNoThrow);
  }
  // Closes only the sending direction, so data from the peer can still be read. An error is
  // ignored because the socket may already be disconnected, and then there is nothing left to
  // close.
  void shutdown_send() override {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  base::ByteVec initial_;
  size_t initial_offset_ = 0;
  std::optional<SamConnection> control_;
};

// ---- client ----

ClientKind i2p_client_kind(uint64_t first_delay) {
  return ClientKind{
      .connection = &kI2PClientConnection,
      .first_delay = first_delay,
      .longest_delay = kI2PLongestDelaySecs,
      .reconnecting = "I2P client: reconnecting",
      .delay_as_field = true,
      .client_task = "i2p client",
      .writer_task = "i2p client writer",
      .pump_task = "i2p transmit pump",
  };
}

// The failure of an attempt that has logged it already.
std::unexpected<ConnectFailure> logged_failure() { return std::unexpected(ConnectFailure{nullptr, {}}); }

// One attempt: a new session on a control connection, then a stream to the peer on a second.
asio::awaitable<ConnectResult> open_client_stream(asio::any_io_executor io, I2PClientConfig config) {
  // `config` is taken by value: the coroutine's frame then owns a copy across its suspensions,
  // whatever happens to the caller's.
  const base::log::Target& log = base::log::target(kI2PTarget);
  // SAM refuses a session id that is still in use. A new one for each attempt avoids a clash with
  // a session the bridge has not yet cleared away.
  const std::string session = new_sam_session_id();
  auto control = co_await sam_connect(io, config.sam_host, config.sam_port);
  if (!control) {
    BASE_LOG_TO(log, warn, "I2P client: failed to connect to SAM bridge", {"name", config.name},
                {"error", control.error().message()});
    co_return logged_failure();
  }
  auto hello = co_await sam_hello(*control);
  if (!hello) {
    BASE_LOG_TO(log, warn, "I2P client: SAM HELLO failed", {"name", config.name}, {"error", hello.error().message()});
    co_return logged_failure();
  }
  // No key is passed here, whereas the server passes its configured destination key when it has
  // one.
  auto created = co_await sam_session_create(*control, session, std::nullopt);
  if (!created) {
    BASE_LOG_TO(log, warn, "I2P client: SESSION CREATE failed", {"name", config.name},
                {"error", created.error().message()});
    co_return logged_failure();
  }
  BASE_LOG_TO(log, info, "I2P client: session created", {"name", config.name}, {"session", session});
  // The control connection has to stay with the session, so the stream needs a socket of its own.
  // Returning early from here on destroys `control` too, which closes it and ends the session just
  // created.
  auto stream = co_await sam_connect(io, config.sam_host, config.sam_port);
  if (!stream) {
    BASE_LOG_TO(log, warn, "I2P client: failed to open stream connection to SAM", {"name", config.name},
                {"error", stream.error().message()});
    co_return logged_failure();
  }
  // The SAM handshake belongs to a socket, not to a session, so it is repeated on the second
  // connection.
  auto stream_hello = co_await sam_hello(*stream);
  if (!stream_hello) {
    BASE_LOG_TO(log, warn, "I2P client: SAM HELLO on stream socket failed", {"name", config.name},
                {"error", stream_hello.error().message()});
    co_return logged_failure();
  }
  // Once this succeeds, the same socket stops carrying SAM lines and carries the peer's data.
  auto connected = co_await sam_stream_connect(*stream, session, config.peer);
  if (!connected) {
    BASE_LOG_TO(log, warn, "I2P client: STREAM CONNECT failed", {"name", config.name}, {"peer", config.peer},
                {"error", connected.error().message()});
    co_return logged_failure();
  }
  BASE_LOG_TO(log, info, "I2P client: stream connected", {"name", config.name}, {"peer", config.peer});
  co_return std::make_shared<SamStream>(std::move(*stream), std::move(*control));
}

// ---- server ----

struct I2PServer {
  asio::any_io_executor io;
  I2PServerConfig config;
  uint64_t id;
  // The same flag as in the placeholder handle, so a store by the server task is seen by whoever
  // holds the handle.
  SharedFlag online;
  InterfaceIdCounter ids;
  TransportInbox inbox;
  HandleRegistry registry;
  // Not owned: the timer source has to outlive the server task.
  base::TimerSource* timers;
};

// Tells the server loop what to do next. NotCreated and Lost both lead to a wait and a new
// session, but only Lost follows a time online. RegistryClosed ends the server.
enum class SessionEnd : uint8_t { NotCreated, Lost, RegistryClosed };

// Makes an interface of one accepted stream and hands it to the registry; false when the
// registry is closed.
asio::awaitable<bool> hand_over_peer(I2PServer& server, SamConnection connection, const std::string& destination) {
  const base::log::Target& log = base::log::target(kI2PTarget);
  // The name depends only on the destination, so two streams from one peer share it and are told
  // apart by their ids.
  std::string peer_name = server.config.name + "/peer_" + i2p_peer_label(destination);
  const uint64_t peer_id = next_interface_id(*server.ids);
  BASE_LOG_TO(log, info, "I2P server: accepted incoming stream", {"name", peer_name}, {"client_id", peer_id});
  ConnectionSetup peer{.name = std::move(peer_name),
                       .id = peer_id,
                       .parent_id = server.id,
                       .profile = {kI2PBitrate, kI2PMtu, server.config.mode},
                       .tx_capacity = kI2PTxCapacity,
                       .framing = Framing::Hdlc,
                       .accepted = true,
                       .inbox = server.inbox};
  // The peer gets no control connection, because the session belongs to the server and is shared
  // by all the streams accepted on it.
  auto stream = std::make_shared<SamStream>(std::move(connection), std::nullopt);
  auto handle = start_stream_connection(server.io, std::move(stream), kI2PPeerConnection, std::move(peer));
  // The accept loop awaits this call, so no further stream is accepted until the registry has
  // taken the handle.
  auto sent = co_await server.registry.send(std::move(handle));
  if (sent) co_return true;
  // A peer the transport never learns of would only hold its stream open.
  sent.error().value.driver_task.abort();
  co_return false;
}

// Creates a session on `control` and accepts streams one after another until one fails.
asio::awaitable<SessionEnd> hold_session(I2PServer& server, const std::string& session,
                                         std::optional<SamConnection>& control) {
  const base::log::Target& log = base::log::target(kI2PTarget);
  const std::string& name = server.config.name;
  auto connected = co_await sam_connect(server.io, server.config.sam_host, server.config.sam_port);
  if (!connected) {
    BASE_LOG_TO(log, warn, "I2P server: failed to connect to SAM bridge", {"name", name},
                {"error", connected.error().message()});
    co_return SessionEnd::NotCreated;
  }
  // Stored in the caller's variable before the handshake, so the connection outlives this
  // coroutine and stays open until the caller's wait is over.
  control.emplace(std::move(*connected));
  auto hello = co_await sam_hello(*control);
  if (!hello) {
    BASE_LOG_TO(log, warn, "I2P server: SAM HELLO failed", {"name", name}, {"error", hello.error().message()});
    co_return SessionEnd::NotCreated;
  }
  auto created = co_await sam_session_create(*control, session, server.config.destination_key);
  if (!created) {
    BASE_LOG_TO(log, warn, "I2P server: SESSION CREATE failed", {"name", name}, {"error", created.error().message()});
    co_return SessionEnd::NotCreated;
  }
  // The private destination is a key: only its length goes to the log.
  BASE_LOG_TO(log, info, "I2P server: session created, accepting streams", {"name", name}, {"session", session},
              {"dest_len", created->size()});
  // Online means that the session exists, not that a peer is connected. The flag stays set when
  // this function returns, and run_i2p_server clears it.
  server.online->store(true);
  for (;;) {
    // Each accept needs its own connection, because the socket that waits for a peer then becomes
    // that peer's stream.
    auto accepting = co_await sam_connect(server.io, server.config.sam_host, server.config.sam_port);
    if (!accepting) {
      BASE_LOG_TO(log, warn, "I2P server: failed to open accept connection", {"name", name},
                  {"error", accepting.error().message()});
      co_return SessionEnd::Lost;
    }
    auto accept_hello = co_await sam_hello(*accepting);
    if (!accept_hello) {
      BASE_LOG_TO(log, warn, "I2P server: SAM HELLO on accept socket failed", {"name", name},
                  {"error", accept_hello.error().message()});
      // A failure on one accept connection gives up the whole session, and the caller builds a new
      // one after its delay. Peers handed over earlier have their own tasks and are not touched
      // here.
      co_return SessionEnd::Lost;
    }
    auto peer = co_await sam_stream_accept(*accepting, session);
    if (!peer) {
      BASE_LOG_TO(log, warn, "I2P server: STREAM ACCEPT failed", {"name", name}, {"error", peer.error().message()});
      co_return SessionEnd::Lost;
    }
    const bool handed = co_await hand_over_peer(server, std::move(*accepting), *peer);
    if (!handed) co_return SessionEnd::RegistryClosed;
  }
}

// Owns `server` in its frame for as long as the task runs. hold_session and hand_over_peer may
// take it by reference because they are awaited from here and end first.
asio::awaitable<void> run_i2p_server(I2PServer server) {
  const base::log::Target& log = base::log::target(kI2PTarget);
  const auto delay = server.config.retry_delay_secs;
  for (;;) {
    const std::string session = new_sam_session_id();
    // Closed, with the session it holds, only after the wait.
    std::optional<SamConnection> control;
    const SessionEnd end = co_await hold_session(server, session, control);
    // Returns without a wait or a retry, since no later peer could be handed over either.
    if (end == SessionEnd::RegistryClosed) {
      server.online->store(false);
      BASE_LOG_TO(log, warn, "I2P server: handle registry channel closed");
      co_return;
    }
    // NotCreated needs no reset: the flag is set only after a session was created, and from then
    // on hold_session returns Lost or RegistryClosed.
    if (end == SessionEnd::Lost) {
      server.online->store(false);
      BASE_LOG_TO(log, info, "I2P server: session lost, recreating", {"name", server.config.name}, {"delay", delay});
    }
    // Applies to NotCreated as well. Without it, a bridge that is down would be asked again at
    // once, over and over.
    co_await server.timers->sleep_for(std::chrono::seconds(delay));
  }
}

}  // namespace

I2PClientConfig new_i2p_client_config(std::string name, std::string peer) {
  return I2PClientConfig{.name = std::move(name), .peer = std::move(peer)};
}

I2PServerConfig new_i2p_server_config(std::string name) { return I2PServerConfig{.name = std::move(name)}; }

std::string i2p_peer_label(std::string_view destination) {
  // Compares bytes, which is enough here: 16 bytes cannot hold more than 16 characters.
  if (destination.size() <= kPeerLabelLength) return std::string(destination);
  // Cut after 16 characters, not inside one.
  size_t characters = 0;
  size_t at = 0;
  for (; at < destination.size(); ++at) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so a byte of another form begins a
    // character.
    const bool starts_character = (static_cast<unsigned char>(destination[at]) & 0xC0) != 0x80;
    // The count rises after the comparison, so the loop stops at the start of the 17th character.
    // For 20 ASCII letters that is index 16, and the label is the first 16 letters followed by
    // "...".
    if (starts_character && characters++ == kPeerLabelLength) break;
  }
  return std::string(destination.substr(0, at)) + "...";
}

std::expected<InterfaceHandle, std::string> start_i2p_client(asio::any_io_executor io, I2PClientConfig config,
                                                              TransportInbox inbox, uint64_t id,
                                                              base::TimerSource& timers) {
  // Checked before a task exists: the peer and the host stay the same for the client's whole life,
  // so retrying could never mend a bad value, and the caller gets the reason at once.
  if (auto problem = sam_token_problem(config.peer)) return std::unexpected("the peer destination " + *problem);
  if (auto problem = sam_token_problem(config.sam_host)) return std::unexpected("the SAM bridge host " + *problem);
  // Kept alive by the connect function, which lives as long as the client task.
  auto kind = std::make_shared<const ClientKind>(i2p_client_kind(config.reconnect_delay_secs));
  // Refers to the shared object, not to the local pointer, so it stays valid when this function
  // returns: the copy captured by the connect function keeps the object alive.
  const ClientKind& kind_ref = *kind;
  // The order of the fields matters. Initialisers run from top to bottom, so `name` and `mode` are
  // read before `connect` moves `config` into its capture.
  ClientSetup setup{
      .name = config.name,
      .id = id,
      .profile = {kI2PBitrate, kI2PMtu, config.mode},
      .framing = Framing::Hdlc,
      .tx_capacity = kI2PTxCapacity,
      .inbox = std::move(inbox),
      .timers = &timers,
      .connect = [io, config = std::move(config), kind] { return open_client_stream(io, config); },
  };
  return start_reconnecting_client(io, kind_ref, std::move(setup));
}

std::expected<InterfaceHandle, std::string> start_i2p_server(asio::any_io_executor io, I2PServerConfig config,
                                                              uint64_t id, InterfaceIdCounter ids,
                                                              TransportInbox inbox, HandleRegistry registry,
                                                              base::TimerSource& timers) {
  if (auto problem = sam_token_problem(config.sam_host)) return std::unexpected("the SAM bridge host " + *problem);
  if (config.destination_key) {
    if (auto problem = sam_token_problem(*config.destination_key))
      return std::unexpected("the destination key " + *problem);
  }
  // Reads the name and mode here, before `config` is moved into the server state below.
  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {kI2PBitrate, kI2PMtu, config.mode}, kListenerTxCapacity, false);
  InterfaceHandle& handle = parts.handle;
  handle.can_transmit = false;
  // The placeholder carries nothing: its receiving end goes here, so sends to it fail.
  { auto dropped = std::move(parts.transmit); }
  I2PServer server{.io = io,
                   .config = std::move(config),
                   .id = id,
                   .online = handle.online,
                   .ids = std::move(ids),
                   .inbox = std::move(inbox),
                   .registry = std::move(registry),
                   .timers = &timers};
  // Set through the reference into `parts`, so it has to come before the handle is moved out in
  // the return.
  handle.driver_task = base::spawn(io, run_i2p_server(std::move(server)), "i2p server");
  // The handle is a member of `parts`, and a return statement does not move a member by itself.
  return std::move(parts.handle);
}

}  // namespace rns::iface
