#pragma once
// The record an interface hands to the transport when it registers: how to send on it,
// its settings, and the transport's own per-interface state (ingress control, announce
// queue). The transport keeps it in its interface registry; only the transport actor
// touches it, except for the shared counters and flags, which the interface's own task
// reads or writes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "rns-transport/announce_queue.hpp"
#include "rns-transport/ifac.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/rate_limit.hpp"

namespace rns::transport {

enum class InterfaceRole : uint8_t { Normal = 0, SharedServer = 1, LocalClient = 2, SharedInstancePeer = 3 };

// "normal", "shared_server", "local_client", "shared_instance_peer".
std::string_view role_name(InterfaceRole role);

enum class InterfaceMode : uint8_t {
  Full = 0,
  PointToPoint = 1,
  Gateway = 2,
  AccessPoint = 3,
  Roaming = 4,
  Boundary = 5,
  Internal = 6,
};

inline constexpr size_t kDefaultIfacSize = 8;

struct InterfaceHandle {
  // Every other field takes its default; `tx_queue` has none.
  InterfaceHandle(uint64_t id, std::string name, base::Sender<base::Bytes> tx_queue)
      : id(id), name(std::move(name)), tx_queue(std::move(tx_queue)) {}

  uint64_t id = 0;
  std::string name;
  InterfaceRole role = InterfaceRole::Normal;
  InterfaceMode mode = InterfaceMode::Full;
  bool outbound = true;  // the interface may transmit
  // A connection a listener accepted: its name is handed out anew by every start of the node,
  // so paths saved under it belong to whoever connected under that name before.
  bool accepted_peer = false;
  // For an accepted connection: its listener and the remote host (empty when unknown). The
  // destination budget counts one host's connections to one listener as one source.
  std::optional<uint64_t> listener_id;
  std::string remote_host;
  // Written by the interface's task; consulted only for LocalClient interfaces. May be null.
  std::shared_ptr<std::atomic<bool>> online;
  // Frames for the interface's writer task; the transport only ever try_sends.
  base::Sender<base::Bytes> tx_queue;
  // Frames refused by a full queue; shared with the interface's status reporting.
  std::shared_ptr<std::atomic<uint64_t>> tx_drops = std::make_shared<std::atomic<uint64_t>>(0);
  // Bytes the interface's writer sent, counted by the interface; the statistics report it.
  // May be null: the statistics then report what the transport counted itself.
  std::shared_ptr<std::atomic<uint64_t>> tx_bytes;
  uint64_t bitrate = 0;        // bit/s; 0 counts as 1 where divided by
  double announce_cap = 0.02;  // fraction of the bitrate queued announces may use
  std::optional<IfacKey> ifac_key;  // absent: no access code on this interface
  size_t ifac_size = kDefaultIfacSize;
  std::optional<double> announce_rate_target;  // seconds
  std::optional<uint32_t> announce_rate_grace;
  std::optional<double> announce_rate_penalty;  // seconds
  bool rebroadcast_to_source = false;
  bool recursive_prs = false;
  bool announces_from_internal = true;

  // The transport's per-interface state. The registering side builds `ingress` with
  // new_ingress_control; `ingress.outgoing_announce_times` holds the send times of the last
  // 48 announces sent on the interface.
  IngressControl ingress;
  AnnounceQueue announce_queue;
  double announce_allowed_at = 0.0;            // Unix seconds

  // The announce rate settings in the form the rate limiter takes.
  InterfaceRateSettings rate_settings() const;
};

}  // namespace rns::transport
