/*
 * Helpers for stream clients and listeners: opening a listening socket, resolving a host name, and
 * carrying one client's traffic over a series of connections. A client's transmit receiver sits
 * behind a shared pointer, so it outlasts each connection. A pump drains it into the current
 * connection's queue, and stopping that connection's tasks frees it for the next pump.
 */
#include "rns-interface/stream_support.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace rns::iface {

std::expected<asio::ip::tcp::acceptor, InterfaceError> bind_first_listening(
    const asio::any_io_executor& io, const std::vector<asio::ip::tcp::endpoint>& endpoints) {
  using asio::ip::tcp;
  // Returned as it stands when `endpoints` is empty; otherwise each step below overwrites it.
  asio::error_code error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    asio::error_code ignored;
    // Failure here is not fatal; the bind decides whether the address is usable.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(endpoint, error);
    if (error) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) continue;
    return acceptor;
  }
  return std::unexpected(InterfaceError::io(error.message()));
}

base::OneshotReceiver<LookupResult> start_lookup(const asio::any_io_executor& io, const std::string& host,
                                                 uint16_t port) {
  using asio::ip::tcp;
  auto [answer_tx, answer_rx] = base::oneshot<LookupResult>();
  auto resolver = std::make_shared<tcp::resolver>(io);
  // The handler holds the resolver too, since destroying a resolver cancels its pending lookup and
  // this function returns before the answer comes.
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, answer = std::move(answer_tx)](const asio::error_code& error,
                                                                    tcp::resolver::results_type results) mutable {
                            if (error) {
                              (void)answer.send(std::unexpected(error.message()));
                              return;
                            }
                            std::vector<tcp::endpoint> endpoints;
                            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                            (void)answer.send(std::move(endpoints));
                          });
  return std::move(answer_rx);
}

asio::awaitable<void> ConnectionTasks::stop() {
  pump.abort();
  co_await pump.join();
  writer.abort();
  co_await writer.join();
}

ClientLinkAndHandle new_client_link(std::string name, uint64_t id, uint64_t bitrate, uint32_t mtu,
                                    InterfaceMode mode) {
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(kStreamTxCapacity);
  ClientLink link;
  link.transmit = std::make_shared<base::Receiver<base::Bytes>>(std::move(transmit_rx));
  // The flag and counters are shared with the link, so what a connection records there shows in
  // the handle.
  InterfaceHandle handle{.parent_id = std::nullopt,
                         .name = std::move(name),
                         .online = link.online,
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = id,
                         .bitrate = bitrate,
                         .rx_bytes = link.rx_bytes,
                         .tx_bytes = link.tx_bytes,
                         .can_receive = true,
                         .can_transmit = true,
                         .mtu = mtu,
                         .mode = mode};
  return {std::move(link), std::move(handle)};
}

void end_if_aborted(const asio::error_code& error) {
  // Success and every other error return normally, leaving the caller to handle them.
  if (error == asio::error::operation_aborted) throw asio::system_error(error);
}

asio::awaitable<void> pump_transmit_channel(std::shared_ptr<base::Receiver<base::Bytes>> transmit,
                                            base::Sender<base::Bytes> queue) {
  // The next packet is taken only once the queue has accepted the last, so at most one is in hand
  // when the connection ends.
  while (auto packet = co_await transmit->recv()) {
    auto sent = co_await queue.send(std::move(*packet));
    if (!sent) co_return;
  }
}

}  // namespace rns::iface
