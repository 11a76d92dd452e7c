#pragma once
// The local shared-instance interface: programs on one machine share one node through a Unix
// stream socket. The server's every accepted connection becomes an interface of its own; a
// client's one connection is its interface towards the server. Packets cross the socket as HDLC
// frames.
//
// A socket name that begins with a NUL byte lives in the abstract namespace (the name is the rest
// of the text); any other name is a filesystem path.

#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rns::iface {

inline constexpr uint64_t kLocalBitrate = 1000000000;
inline constexpr uint32_t kLocalMtu = 524288;
inline constexpr size_t kLocalTxCapacity = 256;
inline constexpr uint64_t kLocalListenerId = 0;  // the only interface id not drawn from the counter

struct LocalServerConfig {
  std::string socket_path;
  std::string name;  // "SharedInstanceServer" for the shared instance
  InterfaceIdCounter next_interface_id;
  TransportInbox inbox;
  HandleRegistry registry;
  size_t max_peers = kMaxListenerPeers;  // connections served at once
};

struct LocalClientConfig {
  std::string socket_path;
  std::string name;  // "SharedInstanceClient" for the shared-instance client
  TransportInbox inbox;
  uint64_t id = 0;  // drawn by the caller from the instance's counter
};

// The log form of a socket name: "\0" followed by the name for an abstract one, else the path.
std::string local_socket_name(std::string_view socket_path);

// Binds and listens, then starts the accept loop on `io`; returns the listener's placeholder
// handle (id 0). Each accepted peer's handle goes to the config's registry.
std::expected<InterfaceHandle, InterfaceError> start_local_server(asio::any_io_executor io,
                                                                  LocalServerConfig config);

// Connects once (no retry) and starts the connection's tasks on `io`. A Unix socket connect
// completes at once on Linux, so it is made synchronously.
std::expected<InterfaceHandle, InterfaceError> start_local_client(asio::any_io_executor io,
                                                                  LocalClientConfig config);

}  // namespace rns::iface
