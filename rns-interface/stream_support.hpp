#pragma once
// Pieces shared by the stream interfaces (TCP, backbone): binding a listener, the transmit
// pump of a reconnecting client, and the end of a task that is being removed.

#include "base/oneshot.hpp"
#include "rns-interface/interface.hpp"

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace rns::iface {

// The display text of a socket address ("127.0.0.1:4242", "[::1]:4242").
template <typename Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Binds the first of `endpoints` that works (address reuse on) and listens there; the last
// error when none does.
std::expected<asio::ip::tcp::acceptor, InterfaceError> bind_first_listening(
    const asio::any_io_executor& io, const std::vector<asio::ip::tcp::endpoint>& endpoints);

using LookupResult = std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>;

// Starts a system name lookup whose answer (the addresses, or the error's text) arrives on the
// returned receiver. A lookup in progress cannot be cancelled, so a caller that runs out of
// time stops waiting for it instead.
base::OneshotReceiver<LookupResult> start_lookup(const asio::any_io_executor& io, const std::string& host,
                                                 uint16_t port);

// An aborted task sees its pending operation fail with operation_aborted; carrying that on as
// an exception ends the task as aborted instead of running the code for a lost connection.
void end_if_aborted(const asio::error_code& error);

// Moves packets from an interface's transmit channel into the current connection's queue until
// either closes; the packet in hand when the queue closes is lost with the connection.
asio::awaitable<void> pump_transmit_channel(std::shared_ptr<base::Receiver<base::Bytes>> transmit,
                                            base::Sender<base::Bytes> queue);

// Aborts a connection's helper tasks when the connect loop leaves the connection, however it leaves.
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

// What a reconnecting client (TCP, backbone) keeps across its connections, shared with its handle.
struct ClientLink {
  SharedFlag online = new_flag(false);
  SharedCounter rx_bytes = new_counter();
  SharedCounter tx_bytes = new_counter();
  // Read by the pump of whichever connection is current.
  std::shared_ptr<base::Receiver<base::Bytes>> transmit;
};

struct ClientLinkAndHandle {
  ClientLink link;
  InterfaceHandle handle;
};

// A client's link and its handle: no parent, offline until connected, receives and transmits,
// a transmit channel of kStreamTxCapacity. The caller sets `driver_task`.
ClientLinkAndHandle new_client_link(std::string name, uint64_t id, uint64_t bitrate, uint32_t mtu,
                                    InterfaceMode mode);

}  // namespace rns::iface
