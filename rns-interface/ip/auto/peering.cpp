#include "rns-interface/ip/auto/peering.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace rns::iface {

namespace {

constexpr const char* kPeeringTarget = "rns_interface::auto";

struct ScopeCandidate {
  uint32_t scope_id;
  std::string ifname;
  ScopeSource source;
};

std::vector<ScopeCandidate> scope_candidates(const Ipv6Bytes& addr, uint32_t received_scope,
                                             const std::vector<LinkLocalAddress>& local) {
  if (received_scope != 0) {
    auto named = std::find_if(local.begin(), local.end(), [&](const auto& e) { return e.scope_id == received_scope; });
    std::string ifname = named != local.end() ? named->ifname : "ifindex:" + std::to_string(received_scope);
    return {{received_scope, std::move(ifname), ScopeSource::Received}};
  }
  if (!is_link_local(addr)) return {{0, "", ScopeSource::UnscopedNonLinkLocal}};
  std::vector<ScopeCandidate> out;
  for (const auto& entry : local) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.scope_id == entry.scope_id; });
    if (!seen) out.push_back({entry.scope_id, entry.ifname, ScopeSource::LocalCandidate});
  }
  return out;
}

bool has_address(const std::vector<LinkLocalAddress>& list, const Ipv6Bytes& addr) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.addr == addr; });
}

}  // namespace

const char* scope_source_name(ScopeSource source) {
  switch (source) {
    case ScopeSource::Received: return "Received";
    case ScopeSource::LocalCandidate: return "LocalCandidate";
    case ScopeSource::UnscopedNonLinkLocal: return "UnscopedNonLinkLocal";
  }
  return "Received";
}

size_t upsert_auto_peer(AutoPeerTable& table, const Ipv6Bytes& addr, uint16_t data_port, uint32_t received_scope,
                        const std::vector<LinkLocalAddress>& local, base::MonoInstant now, const char* source) {
  const auto candidates = scope_candidates(addr, received_scope, local);
  if (candidates.empty()) {
    BASE_LOG(warn, kPeeringTarget, "auto: discovered link-local peer but no usable scope candidates are available",
             {"peer", ipv6_text(addr)}, {"received_scope", received_scope}, {"local_candidates", local.size()},
             {"source", source});
    return 0;
  }
  size_t inserted = 0;
  for (const auto& candidate : candidates) {
    auto found = table.find({addr, candidate.scope_id});
    if (found == table.end()) {
      if (table.size() >= kAutoMaxPeers) {
        BASE_LOG(debug, kPeeringTarget, "auto: peer table full, peer not recorded", {"peer", ipv6_text(addr)},
                 {"peer_records", table.size()});
        continue;
      }
      found = table.emplace(AutoPeerKey{addr, candidate.scope_id}, AutoPeer{.last_reverse_peering = now, .addr = addr})
                  .first;
      ++inserted;
    }
    AutoPeer& peer = found->second;
    peer.ifname = candidate.ifname;
    peer.last_seen = now;
    peer.scope_id = candidate.scope_id;
    peer.scope_source = candidate.source;
    peer.data_addr = auto_endpoint(addr, data_port, candidate.scope_id);
  }
  return inserted;
}

void expire_auto_peers(AutoPeerTable& table, base::MonoInstant now) {
  std::erase_if(table, [&](const auto& item) { return now - item.second.last_seen >= kAutoPeerTimeout; });
}

std::vector<AutoPeer> reverse_peering_due(const AutoPeerTable& table, base::MonoInstant now) {
  std::vector<AutoPeer> out;
  for (const auto& [key, peer] : table) {
    if (now - peer.last_reverse_peering >= kAutoReversePeeringInterval) out.push_back(peer);
  }
  return out;
}

bool AutoDedupWindow::check_and_record(const std::array<uint8_t, 32>& hash, base::MonoInstant now) {
  while (!entries_.empty() && now - entries_.front().second > kAutoDedupTtl) entries_.pop_front();
  for (const auto& entry : entries_) {
    if (entry.first == hash) return true;
  }
  if (entries_.size() >= kAutoDedupEntries) entries_.pop_front();
  entries_.emplace_back(hash, now);
  return false;
}

LinkLocalChange compare_link_local(const std::vector<LinkLocalAddress>& before,
                                   const std::vector<LinkLocalAddress>& after) {
  LinkLocalChange change;
  for (const auto& entry : after) {
    if (!has_address(before, entry.addr)) change.added.push_back(entry);
  }
  for (const auto& entry : before) {
    if (has_address(after, entry.addr)) continue;
    change.removed.push_back(entry);
    const bool nic_stays = std::any_of(after.begin(), after.end(), [&](const auto& e) {
      return e.ifname == entry.ifname && e.scope_id == entry.scope_id;
    });
    const bool listed = std::any_of(change.gone_nics.begin(), change.gone_nics.end(),
                                    [&](const auto& e) { return e.scope_id == entry.scope_id; });
    if (!nic_stays && !listed) change.gone_nics.push_back(entry);
  }
  return change;
}

std::optional<CarrierTransition> carrier_transition(std::optional<bool> previous, bool now_ok) {
  if (previous && *previous == now_ok) return std::nullopt;
  if (!previous) {
    if (now_ok) return CarrierTransition{"first multicast echo received", true, true};
    return CarrierTransition{"initial: no echo seen yet", false, false};
  }
  if (now_ok) return CarrierTransition{"multicast echo recovered", true, true};
  return CarrierTransition{"no multicast echo for >6.5s (firewall? bridge? AP reboot?)", false, true};
}

bool echo_is_recent(std::optional<base::MonoInstant> echo, base::MonoInstant now) {
  return echo && now - *echo <= kAutoEchoTimeout;
}

}  // namespace rns::iface
