#include "rns-interface/stream_support.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace rns::iface {

std::expected<asio::ip::tcp::acceptor, InterfaceError> bind_first_listening(
    const asio::any_io_executor& io, const std::vector<asio::ip::tcp::endpoint>& endpoints) {
  using asio::ip::tcp;
  asio::error_code error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    asio::error_code ignored;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(endpoint, error);
    if (error) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) continue;
    return acceptor;
  }
  return std::unexpected(InterfaceError::io(error.message()));
}

void end_if_aborted(const asio::error_code& error) {
  if (error == asio::error::operation_aborted) throw asio::system_error(error);
}

asio::awaitable<void> pump_transmit_channel(std::shared_ptr<base::Receiver<base::Bytes>> transmit,
                                            base::Sender<base::Bytes> queue) {
  while (auto packet = co_await transmit->recv()) {
    auto sent = co_await queue.send(std::move(*packet));
    if (!sent) co_return;
  }
}

}  // namespace rns::iface
