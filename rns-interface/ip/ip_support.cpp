/*
 * Turns bind texts, device names and host names into TCP endpoints, and listening sockets into an
 * acceptor that yields streams. The endpoints from resolve_bind_text fit bind_first_listening,
 * while bind_device_listening picks a single address and ends in that same function;
 * tcp_stream_acceptor then takes over the listening socket. Failures come back as values, an
 * InterfaceError for binding and a plain text for lookups. resolve_bind_text blocks its caller
 * until the resolver answers, whereas start_lookup returns at once and answers through a oneshot
 * channel.
 */
#include "rns-interface/ip/ip_support.hpp"

#include "base/no_throw.hpp"
#include "rns-interface/ip/socket_stream.hpp"
#include "rns-interface/ip/socket_tuning.hpp"

#include <asio/use_awaitable.hpp>

#include <charconv>
#include <optional>
#include <string>

namespace rns::iface {

namespace {

using asio::ip::tcp;

// Owns the listening socket. The tune function is called without a null check, so it has to point
// at a real function, and being a plain pointer it can carry no state.
class TcpStreamAcceptor final : public StreamAcceptor {
 public:
  TcpStreamAcceptor(tcp::acceptor acceptor, void (*tune)(tcp::socket&))
      : acceptor_(std::move(acceptor)), tune_(tune) {}

  asio::awaitable<std::expected<AcceptedStream, asio::error_code>> accept() override {
    auto [error, socket] = co_await acceptor_.async_accept(base::kNoThrow);
    if (error) co_return std::unexpected(error);
    // Tuning happens while the socket is still held here, since the stream takes it over below.
    tune_(socket);
    asio::error_code ignored;
    // A peer can be gone again by now, and remote_endpoint then reports an error. The connection
    // is handed on all the same, with an empty host and the text of a default endpoint. Both texts
    // are built before the socket is moved away.
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string peer = endpoint_text(remote);
    std::string host = ignored ? std::string() : remote.address().to_string();
    co_return AcceptedStream{tcp_stream(std::move(socket)), std::move(peer), std::move(host)};
  }

  void close() override {
    asio::error_code ignored;
    // Closing also cancels an accept in progress, which then completes with an error and so ends a
    // waiting accept().
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  void (*tune_)(tcp::socket&);
};

struct BindParts {
  std::string host;
  uint16_t port = 0;
};

// Host and port of "host:port" or "[host]:port". An unbracketed host may hold colons only
// with a dot in it (an IPv4-mapped address), as bind texts bracket every other IPv6 host: the
// last group of a bare IPv6 address is not a port. Nothing without a decimal port.
std::optional<BindParts> split_bind_text(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // When the text ends at the bracket, as in "[::1]", substr gives an empty view rather than
    // throwing, and the comparison with ":" refuses it.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1" was split into the host ":" and the port "1"; a colon without a dot in the host
    // refuses it.
    if (host.find(':') != std::string_view::npos && host.find('.') == std::string_view::npos) return std::nullopt;
  }
  BindParts parts{std::string(host)};
  // from_chars takes no sign or leading space and reports 65536 as out of range for uint16_t.
  // Comparing the end pointer refuses trailing characters, as in "42x", where parsing stops after
  // 42.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return parts;
}

}  // namespace

std::expected<tcp::acceptor, InterfaceError> bind_first_listening(const asio::any_io_executor& io,
                                                                  const std::vector<tcp::endpoint>& endpoints) {
  // This first value is what the caller gets for an empty endpoint list; otherwise each attempt
  // overwrites it.
  asio::error_code error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    asio::error_code ignored;
    // Has to be set before bind to have an effect on it. A failure here is not fatal, as the bind
    // that follows decides whether the address can be used.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(endpoint, error);
    // Leaving the iteration destroys the acceptor and closes its socket, so the next endpoint
    // starts with a fresh one, of its own protocol.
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
  // A failed listing of addresses and a device without a suitable address end in the same error
  // below.
  auto chosen = addresses ? choose_device_bind_address(*addresses, device, prefer_ipv6) : std::nullopt;
  if (!chosen)
    return std::unexpected(
        InterfaceError::send_failed("no usable address on device '" + std::string(device) + "'"));
  // Bound as an address, not as text: a link-local address keeps its device's scope id,
  // without which the bind cannot tell the link.
  return bind_first_listening(io, {tcp::endpoint(*chosen, port)});
}

std::expected<std::vector<tcp::endpoint>, InterfaceError> resolve_bind_text(const asio::any_io_executor& io,
                                                                            const std::string& text) {
  auto parts = split_bind_text(text);
  if (!parts) return std::unexpected(InterfaceError::io(asio::error_code(asio::error::invalid_argument).message()));
  tcp::resolver resolver(io);
  asio::error_code error;
  // The passive flag makes an empty host resolve to the wildcard addresses, and numeric_service
  // keeps the port from being looked up as a service name.
  auto results = resolver.resolve(parts->host, std::to_string(parts->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

base::OneshotReceiver<LookupResult> start_lookup(const asio::any_io_executor& io, const std::string& host,
                                                 uint16_t port) {
  auto [answer_tx, answer_rx] = base::oneshot<LookupResult>();
  // Shared with the completion handler, because this function returns before the answer is there
  // and destroying the resolver would cancel the lookup.
  auto resolver = std::make_shared<tcp::resolver>(io);
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, answer = std::move(answer_tx)](const asio::error_code& error,
                                                                    tcp::resolver::results_type results) mutable {
                            // The result of send is discarded in both outcomes, since the caller
                            // may have stopped waiting.
                            if (error) {
                              (void)answer.send(std::unexpected(error.message()));
                              return;
                            }
                            std::vector<tcp::endpoint> endpoints;
                            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                            (void)answer.send(std::move(endpoints));
                          });
  // The explicit move is needed: a structured binding is not moved implicitly on return.
  return std::move(answer_rx);
}

std::shared_ptr<ByteStream> tcp_stream(tcp::socket socket) { return make_socket_stream(std::move(socket)); }

std::unique_ptr<StreamAcceptor> tcp_stream_acceptor(tcp::acceptor acceptor, void (*tune)(tcp::socket&)) {
  return std::make_unique<TcpStreamAcceptor>(std::move(acceptor), tune);
}

}  // namespace rns::iface
