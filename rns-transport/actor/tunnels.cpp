/*
 * Validates tunnel synthesis packets and brings back the paths a tunnel remembers.
 * handle_tunnel_synthesis checks length, key and signature before it touches any state, then makes
 * room, creates or moves the tunnel, records its neighbour and restores its paths. Two limits hold
 * the table down: a share per neighbour, enforced first, and a total, enforced when handle_tunnel
 * inserts. Restoring weighs each remembered path against the path table and removes the losers
 * from the tunnel. Changes to tunnels or paths set routing_state_dirty.
 */
#include "rns-transport/actor/tunnels.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/destination_budget.hpp"
#include "rns-transport/actor/log_targets.hpp"

namespace rns::transport {

namespace {

// Payload layout of a synthesis packet.
constexpr size_t kPublicKeyLen = 64;
constexpr size_t kInterfaceHashLen = 32;
// 64 + 32 + 16 bytes. The signature follows at bytes 112 to 175, so the 176-byte minimum payload
// covers both exactly.
constexpr size_t kSignedLen = 112;  // public key | interface hash | random hash
constexpr size_t kSignatureLen = 64;

// Tunnel ids appear in logs by their first 16 bytes.
std::string short_hex(const Hash32& tunnel_id) { return hex(base::ByteSpan(tunnel_id).first(16)); }

// An empty list gives 0, so a path without blobs loses to an entry that has a later emission time
// and ties with one that has none.
uint64_t newest_emission(const std::vector<RandomBlob>& blobs) {
  uint64_t newest = 0;
  for (const auto& blob : blobs) newest = std::max(newest, identity::announce_emission_time(blob));
  return newest;
}

// Removes the tunnel closest to expiry.
void evict_one_tunnel(std::unordered_map<Hash32, TunnelEntry, base::ArrayHash>& tunnel_table) {
  auto victim = std::min_element(tunnel_table.begin(), tunnel_table.end(), [](const auto& a, const auto& b) {
    return a.second.expires < b.second.expires;
  });
  // min_element returns end for an empty table, which must not be dereferenced.
  if (victim == tunnel_table.end()) return;
  BASE_LOG(debug, kOutboundTarget, "tunnel table full, evicted tunnel closest to expiry",
           {"tunnel", short_hex(victim->first)});
  tunnel_table.erase(victim);
}

// Makes room for a new tunnel of the neighbour (`key` on `interface_id`) that already holds
// its share, by removing its tunnel closest to expiry.
void make_room_for_neighbour(std::unordered_map<Hash32, TunnelEntry, base::ArrayHash>& tunnel_table,
                             const PublicKey& key, uint64_t interface_id) {
  auto oldest = tunnel_table.end();
  size_t held = 0;
  for (auto it = tunnel_table.begin(); it != tunnel_table.end(); ++it) {
    const TunnelEntry& tunnel = it->second;
    // A neighbour is the pair of key and interface: the same key on another interface has a share
    // of its own.
    if (tunnel.neighbour_interface != interface_id || tunnel.neighbour_key != key) continue;
    ++held;
    if (oldest == tunnel_table.end() || tunnel.expires < oldest->second.expires) oldest = it;
  }
  // Past this line at least one tunnel matched, so `oldest` is valid. With 4 held, one goes and
  // the new tunnel brings the count back to 4.
  if (held < kMaxTunnelsPerNeighbour) return;
  BASE_LOG(debug, kOutboundTarget, "neighbour holds its share of tunnels, evicted its tunnel closest to expiry",
           {"tunnel", short_hex(oldest->first)}, {"interface_id", interface_id});
  tunnel_table.erase(oldest);
}

// Why a tunnel path must not be restored; nothing when it may be.
const char* restore_refusal(const TunnelPath& path, const PathEntry* existing, double now) {
  if (!existing) return path.expires > now ? nullptr : "did not restore tunnel path: expired";
  // An expired entry, or one with at least as many hops, gives way unless it has heard a newer
  // announce. A tunnel path of 2 hops can thus replace a live entry of 3, or of 2 when its newest
  // emission is no older, but never a live entry of 1.
  if (now > existing->expires || existing->hops >= path.hops) {
    return newest_emission(path.random_blobs) >= newest_emission(existing->random_blobs)
               ? nullptr
               : "did not restore tunnel path: existing path is more recent";
  }
  return "did not restore tunnel path: newer path with fewer hops exists";
}

void restore_path(TransportState& state, const TunnelPath& path, uint64_t interface_id, double now) {
  PathEntry entry;
  entry.timestamp = now;
  // The path keeps its old expiry, so moving through a tunnel does not lengthen its life; only the
  // timestamp is new.
  entry.expires = path.expires;
  entry.random_blobs = path.random_blobs;
  entry.interface_id = interface_id;
  entry.next_hop = path.next_hop;
  entry.packet_hash = path.packet_hash;
  entry.hops = path.hops;
  // The entry must be in the table before the waiters fire below, so that they can find the path.
  state.path_table.insert_or_assign(path.destination_hash, std::move(entry));
  state.routing_state_dirty = true;
  fire_path_waiters(state, path.destination_hash);
  BASE_LOG(debug, kOutboundTarget, "restored tunnel path", {"dest", hex(path.destination_hash)}, {"hops", path.hops});
}

}  // namespace

void handle_tunnel_synthesis(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header,
                             uint64_t interface_id) {
  const size_t header_len = header.header_type == wire::HeaderType::Header2 ? wire::kHeader2Size : wire::kHeader1Size;
  // A packet no longer than its header gives an empty payload, which the length check then
  // rejects. That check also keeps the fixed offsets below in range.
  const base::ByteSpan payload = raw.size() > header_len ? raw.span().subspan(header_len) : base::ByteSpan();
  if (payload.size() < kTunnelSynthesisMinPayload) {
    BASE_LOG(trace, kOutboundTarget, "tunnel synthesis data too short or malformed", {"interface_id", interface_id});
    return;
  }
  const base::ByteSpan public_key = payload.first(kPublicKeyLen);
  const base::ByteSpan interface_hash = payload.subspan(kPublicKeyLen, kInterfaceHashLen);
  auto identity = identity::identity_from_public_key(public_key);
  if (!identity) {
    BASE_LOG(debug, kOutboundTarget, "tunnel synthesis invalid Ed25519 public key", {"interface_id", interface_id});
    return;
  }
  const auto signature = base::to_array<kSignatureLen>(payload.subspan(kSignedLen, kSignatureLen));
  // The signature covers the key, the interface hash and the random hash, so changing any of them
  // makes it fail.
  if (!crypto::ed25519_verify(identity->ed25519_public(), payload.first(kSignedLen), *signature)) {
    BASE_LOG(debug, kOutboundTarget, "tunnel synthesis signature verification failed", {"interface_id", interface_id});
    return;
  }
  const Hash32 tunnel_id = compute_tunnel_id(public_key, interface_hash);
  BASE_LOG(debug, kOutboundTarget, "tunnel synthesis request validated", {"tunnel_id", short_hex(tunnel_id)},
           {"interface_id", interface_id});
  const auto key = base::to_array<kPublicKeyLen>(public_key);
  // A known tunnel is only refreshed and needs no room. Evicting before the insert also spares
  // others: in a full table of 4096, a neighbour at its share gives up its own tunnel, and
  // handle_tunnel then finds 4095 and evicts nobody.
  if (!state.tunnel_table.contains(tunnel_id)) make_room_for_neighbour(state.tunnel_table, *key, interface_id);
  handle_tunnel(state.tunnel_table, tunnel_id, interface_id, now_timestamp(state));
  // handle_tunnel has just created or refreshed this entry, so at() finds it.
  TunnelEntry& tunnel = state.tunnel_table.at(tunnel_id);
  // Set on a refresh too, so a tunnel that moves counts towards the share on its new interface.
  tunnel.neighbour_key = *key;
  tunnel.neighbour_interface = interface_id;
  state.routing_state_dirty = true;
  restore_tunnel_paths(state, tunnel_id, interface_id);
}

Hash32 compute_tunnel_id(base::ByteSpan public_key, base::ByteSpan interface_hash) {
  // The order of the parts is part of the id: swapping them would give another hash and lose the
  // match with stored tunnels.
  return crypto::full_hash_parts({public_key, interface_hash});
}

void handle_tunnel(std::unordered_map<Hash32, TunnelEntry, base::ArrayHash>& tunnel_table, const Hash32& tunnel_id,
                   uint64_t interface_id, double now) {
  const double expires = now + kTunnelLifetime;
  if (auto it = tunnel_table.find(tunnel_id); it != tunnel_table.end()) {
    // A known tunnel keeps its paths, which is what makes restoring them on a new interface
    // possible.
    it->second.interface_id = interface_id;
    it->second.expires = expires;
    return;
  }
  if (tunnel_table.size() >= kMaxTunnels) evict_one_tunnel(tunnel_table);
  TunnelEntry tunnel;
  tunnel.tunnel_id = tunnel_id;
  tunnel.interface_id = interface_id;
  tunnel.expires = expires;
  tunnel_table.emplace(tunnel_id, std::move(tunnel));
}

void restore_tunnel_paths(TransportState& state, const Hash32& tunnel_id, uint64_t interface_id) {
  auto tunnel = state.tunnel_table.find(tunnel_id);
  if (tunnel == state.tunnel_table.end()) return;
  const double now = now_timestamp(state);
  // A copy: restoring fires path waiters, and the loop below edits the tunnel.
  const auto paths = tunnel->second.paths;

  // Read once and counted down by hand below, as each restored path to a new destination takes one
  // place.
  size_t room = destination_budget_room(state);
  std::vector<Hash16> deprecated;
  for (const auto& [destination, path] : paths) {
    auto existing = state.path_table.find(destination);
    const PathEntry* entry = existing == state.path_table.end() ? nullptr : &existing->second;
    if (const char* refusal = restore_refusal(path, entry, now)) {
      BASE_LOG(debug, kOutboundTarget, refusal, {"dest", hex(destination)});
      deprecated.push_back(destination);
      continue;
    }
    // Replacing an entry does not grow the table and costs no room. With room for 1 and two new
    // destinations plus one replacement, the replacement and the first new one met are restored.
    if (!entry) {
      if (room == 0) {
        BASE_LOG(debug, kOutboundTarget, "did not restore tunnel path: destination budget reached",
                 {"dest", hex(destination)});
        // Not added to `deprecated`, so the path stays in the tunnel for a later attempt.
        continue;
      }
      --room;
    }
    restore_path(state, path, interface_id, now);
  }
  if (deprecated.empty()) return;

  // Looked up again because path waiters fired during the loop, so the earlier iterator is not
  // relied on.
  tunnel = state.tunnel_table.find(tunnel_id);
  if (tunnel == state.tunnel_table.end()) return;
  for (const auto& destination : deprecated) {
    // Nothing erased means the path had already left the tunnel, so there is nothing to log.
    if (tunnel->second.paths.erase(destination) == 0) continue;
    BASE_LOG(debug, kOutboundTarget, "removed deprecated path from tunnel", {"dest", hex(destination)},
             {"tunnel", short_hex(tunnel_id)});
  }
  state.routing_state_dirty = true;
}

}  // namespace rns::transport
