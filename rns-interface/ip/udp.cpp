/*
 * Carries packets over one UDP socket shared by two coroutines: the writer sends what it takes
 * from the transmit channel to a single forward address, and the reader passes received datagrams
 * to the transport inbox. Starting goes in a fixed order: fill missing addresses from the device,
 * bind, allow broadcast, then spawn both tasks. An unusable listen address fails the start, while
 * an unusable forward address only leaves the interface unable to send. A datagram is one packet,
 * with no framing.
 */
#include "rns-interface/ip/udp.hpp"

#include "base/log.hpp"
#include "base/no_throw.hpp"
#include "rns-interface/ip/ip_support.hpp"
#include "rns-interface/ip/socket_tuning.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <memory>

namespace rns::iface {

namespace {

constexpr const char* kUdpTarget = "rns_interface::udp";
using asio::ip::udp;

// Tries the resolved addresses in order and returns the first socket that opens and binds; a
// failed one closes as it leaves the loop body. If none works, the error is that of the last
// attempt.
std::expected<udp::socket, InterfaceError> bind_socket(asio::any_io_executor io, const std::string& host,
                                                       uint16_t port) {
  udp::resolver resolver(io);
  asio::error_code error;
  auto results = resolver.resolve(host, std::to_string(port), udp::resolver::passive, error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  if (results.empty()) return std::unexpected(InterfaceError::io("could not resolve to any address"));
  for (const auto& entry : results) {
    udp::socket socket(io);
    socket.open(entry.endpoint().protocol(), error);
    if (error) continue;
    socket.bind(entry.endpoint(), error);
    if (error) continue;
    return socket;
  }
  return std::unexpected(InterfaceError::io(error.message()));
}

// A numeric "address:port" text; IPv6 addresses must be in brackets.
std::expected<udp::endpoint, std::string> parse_numeric_endpoint(const std::string& ip, uint16_t port) {
  std::string host = ip;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  asio::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected(error.message());
  // An unbracketed ::1 is a valid address but is refused here, so forward_endpoint hands it to the
  // resolver; [::1] passes.
  if (address.is_v6() && !bracketed) return std::unexpected(std::string("invalid socket address syntax"));
  return udp::endpoint(address, port);
}

// The lookup runs once, at start, and blocks the caller; a later DNS change is not noticed.
// Nothing is returned unless both address and port are set.
std::optional<udp::endpoint> forward_endpoint(asio::any_io_executor io, const UdpConfig& config) {
  if (!config.forward_ip || !config.forward_port) return std::nullopt;
  auto numeric = parse_numeric_endpoint(*config.forward_ip, *config.forward_port);
  if (numeric) return *numeric;
  BASE_LOG(warn, kUdpTarget, "invalid forward address, trying DNS", {"error", numeric.error()});
  udp::resolver resolver(io);
  asio::error_code error;
  auto results = resolver.resolve(*config.forward_ip, std::to_string(*config.forward_port), error);
  if (error || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

// Parameters are taken by value because the coroutine outlives the call that starts it; the shared
// pointer keeps the socket alive until both tasks are done.
asio::awaitable<void> run_udp_writer(std::optional<udp::endpoint> forward,
                                     base::Receiver<base::Bytes> transmit,
                                     std::shared_ptr<udp::socket> socket, SharedCounter tx_bytes) {
  while (auto packet = co_await transmit.recv()) {
    if (!forward) {
      BASE_LOG(debug, kUdpTarget, "UDP write: no forward address configured, dropping packet");
      continue;
    }
    auto [error, sent] = co_await socket->async_send_to(asio::buffer(packet->data(), packet->size()),
                                                        *forward, base::kNoThrow);
    (void)sent;
    if (error) {
      BASE_LOG(warn, kUdpTarget, "UDP send_to failed", {"error", error.message()});
      // A failed send loses only this packet, and it is not counted.
      continue;
    }
    tx_bytes->fetch_add(packet->size());
  }
}

asio::awaitable<void> run_udp_reader(std::shared_ptr<udp::socket> socket, SharedCounter rx_bytes,
                                     TransportInbox inbox, uint64_t id, SharedFlag online) {
  base::ByteVec buffer(kUdpReadBufferSize);
  udp::endpoint from;
  for (;;) {
    // MSG_TRUNC makes the kernel report a datagram's full length even when it did not fit.
    auto [error, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, MSG_TRUNC, base::kNoThrow);
    if (error == asio::error::operation_aborted) co_return;  // removed: online stays as it is
    if (error) {
      BASE_LOG(warn, kUdpTarget, "UDP recv_from error", {"error", error.message()});
      break;
    }
    if (n == 0) continue;
    // A datagram that fills the buffer exactly is delivered; one byte more and n exceeds the size.
    if (n > buffer.size()) {
      // Delivering the cut-off head would hand the transport a corrupt packet.
      BASE_LOG(debug, kUdpTarget, "UDP read: oversized datagram dropped", {"from", endpoint_text(from)},
               {"len", n});
      continue;
    }
    rx_bytes->fetch_add(n);
    base::Bytes packet(base::ByteSpan(buffer.data(), n));
    BASE_LOG(debug, kUdpTarget, "UDP read: received packet", {"interface_id", id},
             {"from", endpoint_text(from)}, {"len", n});
    // The next datagram is not read until the inbox has taken this one.
    if (!co_await deliver_inbound(inbox, id, std::move(packet))) {
      BASE_LOG(warn, kUdpTarget, "transport channel closed", {"id", id});
      break;
    }
  }
  online->store(false);
}

}  // namespace

std::expected<InterfaceHandle, InterfaceError> start_udp_interface(asio::any_io_executor io,
                                                                   UdpConfig config, uint64_t id,
                                                                   TransportInbox inbox) {
  // The device is looked up only if an address is missing, so an unknown name goes unnoticed when
  // both are given. Its broadcast address fills the gaps, and an address that was set is kept.
  if (config.device && (!config.listen_ip || !config.forward_ip)) {
    auto broadcast = lookup_device_addresses(*config.device);
    if (!broadcast)
      return std::unexpected(InterfaceError::send_failed(
          "UDP device '" + *config.device + "' not found or has no IPv4 broadcast address"));
    if (!config.listen_ip) config.listen_ip = broadcast->to_string();
    if (!config.forward_ip) config.forward_ip = broadcast->to_string();
  }
  auto bound = bind_socket(io, config.listen_ip.value_or("0.0.0.0"), config.listen_port.value_or(0));
  if (!bound) return std::unexpected(bound.error());
  auto socket = std::make_shared<udp::socket>(std::move(*bound));
  asio::error_code error;
  // Without this option the kernel refuses to send to a broadcast address.
  socket->set_option(asio::socket_base::broadcast(true), error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  // Read back because port 0 lets the system choose the port.
  auto local = socket->local_endpoint(error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  BASE_LOG(info, kUdpTarget, "UDP interface bound", {"name", config.name}, {"addr", endpoint_text(local)});

  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {kUdpBitrate, kUdpMtu, config.mode}, kDatagramTxCapacity);
  InterfaceHandle& handle = parts.handle;
  // One socket for both tasks: they share a strand.
  const auto strand = connection_strand(io);
  base::spawn(strand, run_udp_writer(forward_endpoint(io, config), std::move(parts.transmit), socket, handle.tx_bytes),
              "udp writer");
  // The handle's task is the reader; aborting it leaves the writer running until its channel
  // yields nothing more.
  handle.driver_task =
      base::spawn(strand, run_udp_reader(socket, handle.rx_bytes, std::move(inbox), id, handle.online), "udp reader");
  return std::move(parts.handle);
}

}  // namespace rns::iface
