#pragma once
// Pieces the IP interfaces share: the text of a socket address, binding a listener, a name
// lookup that can be abandoned, and TCP sockets as streams of the stream skeleton.

#include "base/sync/oneshot.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface {

class ByteStream;
class StreamAcceptor;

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

// Binds the address of the host interface `device` that choose_device_bind_address picks and
// listens there; an error when the device has no usable address.
std::expected<asio::ip::tcp::acceptor, InterfaceError> bind_device_listening(const asio::any_io_executor& io,
                                                                            std::string_view device,
                                                                            bool prefer_ipv6, uint16_t port);

// The addresses a bind text ("host:port", IPv6 hosts in brackets) stands for; an empty host
// stands for every local address. A text without a decimal port is an Io error.
std::expected<std::vector<asio::ip::tcp::endpoint>, InterfaceError> resolve_bind_text(
    const asio::any_io_executor& io, const std::string& text);

using LookupResult = std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>;

// Starts a system name lookup whose answer (the addresses, or the error's text) arrives on the
// returned receiver. A lookup in progress cannot be cancelled, so a caller that runs out of
// time stops waiting for it instead.
base::OneshotReceiver<LookupResult> start_lookup(const asio::any_io_executor& io, const std::string& host,
                                                 uint16_t port);

// A connected TCP socket as a stream of the skeleton.
std::shared_ptr<ByteStream> tcp_stream(asio::ip::tcp::socket socket);

// A listening TCP socket for the skeleton's accept loop: each accepted connection is tuned by
// `tune` and comes with its remote address.
std::unique_ptr<StreamAcceptor> tcp_stream_acceptor(asio::ip::tcp::acceptor acceptor,
                                                    void (*tune)(asio::ip::tcp::socket&));

}  // namespace rns::iface
