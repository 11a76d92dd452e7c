#pragma once
// The AutoInterface's bookkeeping, apart from its sockets and tasks: the peer table, the
// duplicate filter of the data path, the link-local set comparison and the carrier state.

#include "base/clock.hpp"
#include "rns-interface/ip/auto/addressing.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rns::iface {

inline constexpr base::MonoDuration kAutoPeerTimeout = std::chrono::seconds(22);
inline constexpr base::MonoDuration kAutoReversePeeringInterval = std::chrono::milliseconds(5200);
inline constexpr base::MonoDuration kAutoEchoTimeout = std::chrono::milliseconds(6500);
inline constexpr base::MonoDuration kAutoDedupTtl = std::chrono::milliseconds(750);
inline constexpr size_t kAutoDedupEntries = 48;
// Anyone on the link who knows the group id can make entries; the table stops growing here.
inline constexpr size_t kAutoMaxPeers = 512;

enum class ScopeSource : uint8_t { Received, LocalCandidate, UnscopedNonLinkLocal };
const char* scope_source_name(ScopeSource source);

struct AutoPeer {
  std::string ifname;
  base::MonoInstant last_seen{};
  base::MonoInstant last_reverse_peering{};
  Ipv6Bytes addr{};
  uint32_t scope_id = 0;
  asio::ip::udp::endpoint data_addr;
  ScopeSource scope_source = ScopeSource::Received;
};

using AutoPeerKey = std::pair<Ipv6Bytes, uint32_t>;
using AutoPeerTable = std::map<AutoPeerKey, AutoPeer>;

// Inserts or refreshes the entries for a peer heard at `addr` with scope `received_scope`;
// returns how many entries it inserted. `source` ("multicast"/"unicast") labels the log.
size_t upsert_auto_peer(AutoPeerTable& table, const Ipv6Bytes& addr, uint16_t data_port, uint32_t received_scope,
                        const std::vector<LinkLocalAddress>& local, base::MonoInstant now, const char* source);

// Removes the peers not heard for kAutoPeerTimeout or longer.
void expire_auto_peers(AutoPeerTable& table, base::MonoInstant now);

// Copies of the peers whose reverse-peering tokens are due.
std::vector<AutoPeer> reverse_peering_due(const AutoPeerTable& table, base::MonoInstant now);

// The recently accepted datagrams of the data path.
class AutoDedupWindow {
 public:
  // True when `hash` was accepted within the window (a duplicate); otherwise records it.
  bool check_and_record(const std::array<uint8_t, 32>& hash, base::MonoInstant now);

 private:
  std::deque<std::pair<std::array<uint8_t, 32>, base::MonoInstant>> entries_;
};

struct LinkLocalChange {
  std::vector<LinkLocalAddress> added;    // addresses not in the old list
  std::vector<LinkLocalAddress> removed;  // addresses not in the new list
  // Removed entries whose NIC keeps no address in the new list: these NICs leave the group.
  std::vector<LinkLocalAddress> gone_nics;
};

LinkLocalChange compare_link_local(const std::vector<LinkLocalAddress>& before,
                                   const std::vector<LinkLocalAddress>& after);

// One change of a NIC's carrier state; nothing when it stays as it was.
struct CarrierTransition {
  std::string reason;
  bool ok = false;
  bool logged = false;
};

std::optional<CarrierTransition> carrier_transition(std::optional<bool> previous, bool now_ok);

// Whether an own beacon heard at `echo` still counts at `now`.
bool echo_is_recent(std::optional<base::MonoInstant> echo, base::MonoInstant now);

}  // namespace rns::iface
