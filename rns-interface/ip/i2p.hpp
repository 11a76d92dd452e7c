#pragma once
// I2P interfaces over a router's SAM bridge: a client that keeps one stream to one peer
// destination (a new session and stream after every failure, with back-off), and a server
// that holds a session and turns every incoming stream into an interface of its own. Packets
// travel HDLC-framed on the streams.

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rns::iface {

inline constexpr uint64_t kI2PBitrate = 256000;
inline constexpr uint32_t kI2PMtu = 1064;
inline constexpr size_t kI2PTxCapacity = 256;
inline constexpr uint64_t kI2PLongestDelaySecs = 300;

struct I2PClientConfig {
  std::string name;
  std::string sam_host = "127.0.0.1";
  std::string peer;  // the peer's destination as configured
  uint64_t reconnect_delay_secs = 15;
  uint16_t sam_port = 7656;
  InterfaceMode mode = InterfaceMode::Full;
};

struct I2PServerConfig {
  std::string name;
  std::string sam_host = "127.0.0.1";
  std::optional<std::string> destination_key;  // absent: a transient destination per session
  uint64_t retry_delay_secs = 15;
  uint16_t sam_port = 7656;
  InterfaceMode mode = InterfaceMode::Full;
};

I2PClientConfig new_i2p_client_config(std::string name, std::string peer);
I2PServerConfig new_i2p_server_config(std::string name);

// The label of an accepted peer in its interface name: the destination when at most 16 bytes
// long, else its first 16 characters and "...".
std::string i2p_peer_label(std::string_view destination);

// Starts the client on `io` and returns its handle at once, offline until a stream is up.
// Refuses a peer or bridge host that cannot go into a SAM command or address unchanged.
std::expected<InterfaceHandle, std::string> start_i2p_client(asio::any_io_executor io, I2PClientConfig config,
                                                              TransportInbox inbox, uint64_t id,
                                                              base::TimerSource& timers = base::steady_timers());

// Starts the server task on `io` and returns its placeholder handle (online while a session is
// held; it carries no traffic). Each accepted peer's handle goes to `registry`, its id drawn
// from `ids`.
std::expected<InterfaceHandle, std::string> start_i2p_server(asio::any_io_executor io, I2PServerConfig config,
                                                              uint64_t id, InterfaceIdCounter ids,
                                                              TransportInbox inbox, HandleRegistry registry,
                                                              base::TimerSource& timers = base::steady_timers());

}  // namespace rns::iface
