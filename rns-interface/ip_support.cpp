/*
 * Opens TCP listeners, resolves host names and adapts TCP sockets to the stream types used by the
 * interfaces. A listener comes from a list of endpoints or from a device's address, and both ways
 * end in the same bind loop. The resulting acceptor can then be wrapped so that callers see
 * accepted streams with a peer text instead of asio sockets. Lookups run asynchronously and answer
 * through a oneshot channel.
 */
#include "rns-interface/ip_support.hpp"

#include "base/no_throw.hpp"
#include "rns-interface/socket_stream.hpp"
#include "rns-interface/socket_tuning.hpp"

#include <asio/use_awaitable.hpp>

namespace rns::iface {

namespace {

using asio::ip::tcp;

class TcpStreamAcceptor final : public StreamAcceptor {
 public:
  // `tune` must not be null: accept calls it on every connection it takes.
  TcpStreamAcceptor(tcp::acceptor acceptor, void (*tune)(tcp::socket&))
      : acceptor_(std::move(acceptor)), tune_(tune) {}

  asio::awaitable<std::expected<AcceptedStream, asio::error_code>> accept() override {
    auto [error, socket] = co_await acceptor_.async_accept(base::kNoThrow);
    if (error) co_return std::unexpected(error);
    // Options are set while the socket is still a TCP socket; after tcp_stream it is hidden behind
    // ByteStream.
    tune_(socket);
    asio::error_code ignored;
    // The peer may already have gone, so a failed remote_endpoint does not refuse the connection.
    // The text must be taken before the socket is moved away.
    std::string peer = endpoint_text(socket.remote_endpoint(ignored));
    co_return AcceptedStream{tcp_stream(std::move(socket)), std::move(peer)};
  }

  void close() override {
    asio::error_code ignored;
    // An accept still pending completes with an error, which accept hands to its caller.
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  void (*tune_)(tcp::socket&);
};

}  // namespace

std::expected<tcp::acceptor, InterfaceError> bind_first_listening(const asio::any_io_executor& io,
                                                                  const std::vector<tcp::endpoint>& endpoints) {
  // The error an empty list reports. Otherwise the last endpoint's failure is the one returned.
  asio::error_code error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    // A new acceptor for each endpoint: on `continue` its destructor closes the half-prepared
    // socket.
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    asio::error_code ignored;
    // Has to come between open and bind to take effect. Failure is ignored because the bind can
    // still succeed without it.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(endpoint, error);
    if (error) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) continue;
    return acceptor;
  }
  return std::unexpected(InterfaceError::io(error.message()));
}

std::expected<tcp::acceptor, InterfaceError> bind_device_listening(const asio::any_io_executor& io,
                                                                  std::string_view device, bool prefer_ipv6,
                                                                  uint16_t port) {
  // A device that cannot be used fails the start: falling back to the listen address would
  // quietly listen on every address of the host.
  auto addresses = host_interface_addresses();
  // A failed address listing and a device without a fitting address both end as nullopt and give
  // the same error.
  auto chosen = addresses ? choose_device_bind_address(*addresses, device, prefer_ipv6) : std::nullopt;
  if (!chosen)
    return std::unexpected(
        InterfaceError::send_failed("no usable address on device '" + std::string(device) + "'"));
  // Bound as an address, not as text: a link-local address keeps its device's scope id,
  // without which the bind cannot tell the link.
  return bind_first_listening(io, {tcp::endpoint(*chosen, port)});
}

base::OneshotReceiver<LookupResult> start_lookup(const asio::any_io_executor& io, const std::string& host,
                                                 uint16_t port) {
  auto [answer_tx, answer_rx] = base::oneshot<LookupResult>();
  // The handler holds a reference to the resolver, since destroying it on return would cancel the
  // lookup.
  auto resolver = std::make_shared<tcp::resolver>(io);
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

std::shared_ptr<ByteStream> tcp_stream(tcp::socket socket) { return make_socket_stream(std::move(socket)); }

std::unique_ptr<StreamAcceptor> tcp_stream_acceptor(tcp::acceptor acceptor, void (*tune)(tcp::socket&)) {
  return std::make_unique<TcpStreamAcceptor>(std::move(acceptor), tune);
}

}  // namespace rns::iface
