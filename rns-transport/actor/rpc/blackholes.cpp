/*
 * Answers requests that edit or query the blackhole table, exchange it as a manifest, or look up
 * identities through the cached announces in known_destinations. An identity counts as verified
 * when a cached announce carries its public key. Handlers that edit the table end in
 * rpc_blackholes_changed, which marks the routing state dirty, and removals or manifests that
 * change nothing skip it. Liveness, identity hashes and row building come from the handlers
 * helpers, manifest encoding and merging from the manifest functions.
 */
#include "rns-transport/actor/rpc/blackholes.hpp"

#include <algorithm>
#include <utility>

#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/rpc/handlers.hpp"
#include "rns-transport/actor/rpc/manifest.hpp"

namespace rns::transport {

namespace {

// Call it after the table edit, because live_blackhole_entries is given the state as it stands at
// that moment.
void rpc_blackholes_changed(TransportState& state) {
  state.routing_state_dirty = true;
  live_blackhole_entries(state);
}

// Removes every entry `pred` picks; how many.
template <typename Pred>
size_t rpc_remove_blackholes_if(TransportState& state, Pred pred) {
  // The predicate gets the key and entry pair, so it can judge by identity as well as by entry.
  const size_t removed = std::erase_if(state.blackhole_table, pred);
  if (removed > 0) rpc_blackholes_changed(state);
  return removed;
}

response::IntResult rpc_count(size_t n) { return {static_cast<int64_t>(n)}; }

}  // namespace

RpcResponse answer_rpc(TransportState& state, request::GetBlackholedIdentities&, double) {
  return response::BlackholeList{list_blackholes(state, verified_identities(state))};
}

RpcResponse answer_rpc(TransportState& state, request::BlackholeIdentity& r, double now) {
  // Replaces any entry already held, a manifest's included, and restarts its age at `now`. The
  // empty source marks the entry as our own, which lets BuildBlackholeManifest offer it and stops
  // a manifest from replacing it.
  state.blackhole_table.insert_or_assign(
      r.hash, BlackholeEntry{now, r.ttl, r.reason, std::move(r.reason_label), std::nullopt});
  // The destinations come back as a separate vector, so erasing from path_table in the loop does
  // not disturb the search that found them.
  for (const Hash16& dest : destinations_of_identity(state, r.hash)) {
    state.path_states.erase(dest);
    state.path_table.erase(dest);
  }
  rpc_blackholes_changed(state);
  return response::Ok{};
}

RpcResponse answer_rpc(TransportState& state, request::UnblackholeIdentity& r, double) {
  const bool removed = remove_blackhole(state, r.hash);
  if (removed) rpc_blackholes_changed(state);
  return response::BoolResult{removed};
}

RpcResponse answer_rpc(TransportState& state, request::IsBlackholed& r, double now) {
  auto it = state.blackhole_table.find(r.hash);
  // Presence is not enough, since an entry whose ttl has run out may still be in the table.
  return response::BoolResult{it != state.blackhole_table.end() && is_live_blackhole(it->second, now)};
}

RpcResponse answer_rpc(TransportState& state, request::ClearSystemBlackholes&, double) {
  return rpc_count(
      rpc_remove_blackholes_if(state, [](const auto& kv) { return kv.second.reason != BlackholeReason::Manual; }));
}

RpcResponse answer_rpc(TransportState& state, request::BuildBlackholeManifest& r, double) {
  const IdentitySet verified = verified_identities(state);
  ManifestOffer offer;
  for (const auto& [identity, entry] : state.blackhole_table) {
    // Entries with a source came from another publisher's manifest and are not passed on under
    // `publisher`.
    if (!entry.source && verified.contains(identity)) offer.emplace_back(identity, entry);
  }
  auto manifest = build_blackhole_manifest(offer, r.publisher);
  if (!manifest) return response::Error{manifest.error().message()};
  return response::Data{std::move(*manifest)};
}

RpcResponse answer_rpc(TransportState& state, request::ApplyBlackholeManifest& r, double now) {
  // Parsing and the publisher check both finish before the table is touched, so a refused manifest
  // changes nothing.
  auto entries = parse_blackhole_manifest(r.payload);
  if (!entries) return response::Error{entries.error().message()};
  if (auto own = check_manifest_publisher(*entries, r.publisher); !own) return response::Error{own.error().message()};
  const size_t written = apply_blackhole_manifest(state.blackhole_table, *entries, now, state.transport_identity_hash);
  if (written > 0) rpc_blackholes_changed(state);
  return rpc_count(written);
}

RpcResponse answer_rpc(TransportState& state, request::PurgeUnverifiedBlackholes&, double) {
  const IdentitySet verified = verified_identities(state);
  return rpc_count(rpc_remove_blackholes_if(state, [&](const auto& kv) {
    // Entries with another reason stay even when their identity is unverified.
    return kv.second.reason == BlackholeReason::Manual && !verified.contains(kv.first);
  }));
}

RpcResponse answer_rpc(TransportState& state, request::RetainIdentity& r, double) {
  bool matched = false;
  for (auto& [dest, entry] : state.known_destinations) {
    // A destination without a key yields an empty optional, which never equals the hash. The loop
    // goes on after a match because one identity can have several destinations.
    if (announce_identity_hash(entry) != r.identity_hash) continue;
    entry.retained = true;
    matched = true;
  }
  if (matched) state.routing_state_dirty = true;
  return response::BoolResult{matched};
}

RpcResponse answer_rpc(TransportState& state, request::ResolveIdentityHash& r, double) {
  // The input may be a destination or an identity hash. It is tried as a destination first; one
  // cached without a key falls through to the identity scan.
  if (auto known = state.known_destinations.find(r.input); known != state.known_destinations.end()) {
    if (auto identity = announce_identity_hash(known->second)) return response::HashResult{identity};
  }
  const bool is_identity = std::ranges::any_of(
      state.known_destinations, [&](const auto& kv) { return announce_identity_hash(kv.second) == r.input; });
  return response::HashResult{is_identity ? std::optional(r.input) : std::nullopt};
}

RpcResponse answer_rpc(TransportState& state, request::FilterBlackholedDests& r, double now) {
  std::vector<Hash16> blackholed;
  for (const Hash16& dest : r.dests) {
    auto known = state.known_destinations.find(dest);
    if (known == state.known_destinations.end()) continue;
    const auto identity = announce_identity_hash(known->second);
    // Without a key the destination cannot be tied to an identity, so it is left out of the
    // answer, like an unknown one.
    if (!identity) continue;
    auto entry = state.blackhole_table.find(*identity);
    if (entry != state.blackhole_table.end() && is_live_blackhole(entry->second, now)) blackholed.push_back(dest);
  }
  return response::BlackholedDests{std::move(blackholed)};
}

}  // namespace rns::transport
