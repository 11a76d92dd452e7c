#pragma once
// The skeleton of the stream interfaces (TCP, backbone and the local socket now; serial and
// Bluetooth links later): one connection's reader and writer, a client that reconnects with
// back-off, and a listener whose every accepted connection becomes an interface of its own.
// A kind fills in its stream (connect, accept, socket tuning), its framing, its numbers and
// its log texts in a few constant structs; the flow between them is the skeleton's.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/listener_slots.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace base {
class TimerSource;
}

namespace rns::iface {

enum class Framing : uint8_t { Hdlc, Kiss };

// One connected byte stream. Its reader and its writer run on one strand.
class ByteStream {
 public:
  using IoResult = std::tuple<asio::error_code, size_t>;
  virtual ~ByteStream() = default;
  // Reads what has arrived; eof, or no error and no bytes, at the end of the stream.
  virtual asio::awaitable<IoResult> read_some(std::span<uint8_t> buffer) = 0;
  virtual asio::awaitable<IoResult> write_some(base::ByteSpan bytes) = 0;
  // Ends the sending direction, so that the far side reads the end of the stream.
  virtual void shutdown_send() = 0;
};

// ---- the constants of one kind; the texts are its log messages ----

// How a kind reads, writes and logs one connection.
struct ConnectionKind {
  const char* log_target = nullptr;
  size_t read_buffer_size = 0;
  // The byte counters count what crosses the wire, framing included; else the packets' bytes.
  bool count_wire_bytes = false;
  // When the writer is done (its channel closed or a write failed) it takes the link down and
  // shuts the sending direction.
  bool half_close = false;
  const char* read_eof = nullptr;
  const char* read_error = nullptr;
  const char* write_error = nullptr;
  const char* peer_gone = nullptr;          // an accepted peer's connection has ended
  const char* inbox_closed = "transport channel closed";
  const char* read_packet_debug = nullptr;  // one per HDLC packet read; nullptr: none
  const char* write_debug = nullptr;        // one per frame written; nullptr: none
  // Names of the tasks of an interface of one connection (in the log when a task fails).
  const char* reader_task = nullptr;
  const char* writer_task = nullptr;
};

// How a kind's client reconnects.
struct ClientKind {
  const ConnectionKind* connection = nullptr;
  // Seconds to wait after a lost link or a first failure; each further failure doubles the
  // wait up to `longest_delay`.
  uint64_t first_delay = 0;
  uint64_t longest_delay = 0;
  const char* reconnecting = nullptr;  // followed by the wait in seconds and "s"
  // The wait goes into a `delay` field instead of the message.
  bool delay_as_field = false;
  const char* gave_up = nullptr;       // max reconnect tries reached; nullptr: not logged
  const char* client_task = nullptr;
  const char* writer_task = nullptr;
  const char* pump_task = nullptr;
};

// How a kind's listener accepts.
struct ListenerKind {
  const ConnectionKind* connection = nullptr;
  const char* log_target = nullptr;
  const char* accept_error = nullptr;
  const char* accepted = nullptr;        // with the peer's name, and its address when it has one
  const char* accepted_debug = nullptr;  // with the peer's id and name; nullptr: none
  const char* registry_closed = nullptr;
  // Logged for each packet the transport sends the placeholder, which drops it; nullptr: the
  // placeholder's channel is closed from the start.
  const char* unexpected_outbound = nullptr;
  // A peer the registry did not take ends at once, instead of when its connection closes.
  bool abort_unregistered_peer = false;
  const char* accept_task = nullptr;
  const char* drain_task = nullptr;
};

// ---- one connection ----

// An interface of one connection: an accepted peer, or a client that does not reconnect.
struct ConnectionSetup {
  std::string name;
  uint64_t id = 0;
  std::optional<uint64_t> parent_id;
  InterfaceProfile profile;
  size_t tx_capacity = kStreamTxCapacity;
  Framing framing = Framing::Hdlc;
  // An accepted peer logs the end of its connection and then removes itself from the transport.
  bool accepted = false;
  TransportInbox inbox;
  ListenerSlot slot;  // an accepted peer's place at its listener, held until its reader ends
};

// Starts the reader (the driver task) and the writer of `stream` on a strand of their own and
// returns the handle, online. The writer runs detached: it ends when the transport lets the
// transmit channel go.
InterfaceHandle start_stream_connection(asio::any_io_executor io, std::shared_ptr<ByteStream> stream,
                                        const ConnectionKind& kind, ConnectionSetup setup);

// ---- a reconnecting client ----

// A failed connect attempt: the log message, and the error's text (empty: logged without). A
// null message: the attempt has logged its failure itself.
struct ConnectFailure {
  const char* message = nullptr;
  std::string error;
};
using ConnectResult = std::expected<std::shared_ptr<ByteStream>, ConnectFailure>;

struct ClientSetup {
  std::string name;
  uint64_t id = 0;
  InterfaceProfile profile;
  Framing framing = Framing::Hdlc;
  std::optional<uint64_t> max_reconnect_tries;  // absent: retry for ever
  size_t tx_capacity = kStreamTxCapacity;       // the transmit channel's and each connection's queue
  TransportInbox inbox;
  base::TimerSource* timers = nullptr;  // the waits between attempts; outlives the client
  // One attempt: the connected stream, tuned, or why there is none.
  std::function<asio::awaitable<ConnectResult>()> connect;
};

// Starts the connect loop on `io` and returns the handle at once, offline until connected.
// Packets sent while no connection is up wait in the transmit channel for the next one.
InterfaceHandle start_reconnecting_client(asio::any_io_executor io, const ClientKind& kind,
                                          ClientSetup setup);

// ---- a listener ----

struct AcceptedStream {
  std::shared_ptr<ByteStream> stream;  // tuned
  std::optional<std::string> peer_address;
  std::string peer_host;  // the address alone, without port; empty when unknown (a local socket)
};

// A kind's listening socket as the accept loop sees it.
class StreamAcceptor {
 public:
  virtual ~StreamAcceptor() = default;
  // The next connection, or the error to log before trying again (operation_aborted: the
  // listener is being removed).
  virtual asio::awaitable<std::expected<AcceptedStream, asio::error_code>> accept() = 0;
  virtual void close() = 0;
};

struct ListenerSetup {
  std::string name;
  uint64_t id = 0;  // the placeholder's, and each peer's parent id
  InterfaceProfile profile;       // the placeholder's
  InterfaceProfile peer_profile;  // each accepted peer's
  size_t peer_tx_capacity = kStreamTxCapacity;
  Framing framing = Framing::Hdlc;
  InterfaceIdCounter ids;  // where each peer's id comes from
  TransportInbox inbox;
  HandleRegistry registry;  // where each peer's handle goes
  size_t max_peers = kMaxListenerPeers;  // counted until a peer's reader ends
  // The most one remote host holds; absent: its host_share of the slots served.
  std::optional<size_t> max_peers_per_host;
  base::TimerSource* timers = nullptr;   // the pause after an accept error; null: real time
};

// Starts the accept loop on `io` and returns the listener's placeholder handle, which carries
// no traffic. Each accepted peer is named "<listener>/client_<id>" and its `remote_host` is the
// base::host_key of its address. While `max_peers` peers are served (fewer when the open-file
// limit allows fewer), or its host holds its share, a new connection is closed at once and the
// refusal logged. The loop ends, with the placeholder offline, when the registry is closed.
InterfaceHandle start_stream_listener(asio::any_io_executor io, std::unique_ptr<StreamAcceptor> acceptor,
                                      const ListenerKind& kind, ListenerSetup setup);

// ---- pieces for interfaces whose connections come and go (also the pipe's subprocesses) ----

// An interface's transmit channel, taken in turn by the pump of each of its connections.
using SharedTransmit = std::shared_ptr<base::Receiver<base::Bytes>>;

// Moves packets from the transmit channel into the current connection's queue until either
// closes; the packet in hand when the queue closes is lost with the connection.
asio::awaitable<void> pump_transmit_channel(SharedTransmit transmit, base::Sender<base::Bytes> queue);

// A connection's helper tasks, aborted when the connection is left however it is left.
struct ConnectionTasks {
  base::TaskHandle writer;
  base::TaskHandle pump;
  ~ConnectionTasks() {
    pump.abort();
    writer.abort();
  }
  // Stops the pump, then the writer, and waits for both: the next connection's pump takes the
  // transmit channel only after this one has let go.
  asio::awaitable<void> stop();
};

// An aborted task sees its pending operation fail with operation_aborted; carrying that on as
// an exception ends the task as aborted instead of running the code for a lost connection.
void end_if_aborted(const asio::error_code& error);

}  // namespace rns::iface
