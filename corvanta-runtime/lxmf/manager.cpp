/*
 * Builds the messaging state for one identity and keeps its small tables in step. The constructor
 * derives directories and destination hashes from the identity. The other functions then record
 * peers' keys and ratchets, drop the tracking of finished messages, swap channel ends and reload
 * the path caches. The peer maps and last_steps are keyed by hex text while most other tables use
 * raw hashes, so functions convert where they cross over.
 */
#include "corvanta-runtime/lxmf/manager.hpp"

#include <algorithm>

#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"

namespace corvanta::runtime {

LxmfManager new_lxmf_manager(rns::identity::Identity identity, const std::filesystem::path& app_dir,
                             lxmf::LxmfRouter router, std::shared_ptr<const base::Clock> clock) {
  // Everything read from the identity is taken before it is moved into the manager below; reading
  // it after that would see a moved-from object.
  const std::string identity_hex = base::to_hex(identity.hash());
  const std::filesystem::path identity_dir = app_dir / "identities" / identity_hex;
  const base::Hash16 delivery = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  const base::Hash16 propagation = rns::identity::destination_hash("lxmf.propagation", identity.hash());
  const bool hardware = identity.external_signer() != nullptr;
  LxmfManager manager{
      .identity = std::move(identity),
      .router = std::move(router),
  };
  manager.identity_hash_hex = identity_hex;
  manager.lxmf_hash_hex = base::to_hex(delivery);
  manager.app_dir = app_dir;
  manager.lxmf_dir = identity_dir / "lxmf";
  manager.received_ratchets_dir = identity_dir / "ratchets" / "received";
  manager.delivery_destination_hash = delivery;
  manager.propagation_destination_hash = propagation;
  // Both periods count from construction. These reads must also stay above the move of `clock`,
  // which leaves the pointer null.
  manager.last_ratchet_cleanup = clock->now_mono();
  manager.last_stamp_cost_prune = clock->now_mono();
  manager.is_hardware_identity = hardware;
  manager.clock = std::move(clock);
  manager.crypto_writer = crypto_state_writer_for(identity_dir);
  return manager;
}

bool is_identity_known(const LxmfManager& manager, std::string_view destination_hex) {
  return manager.known_identities.contains(std::string(destination_hex));
}

std::optional<base::Hash16> lookup_known_identity(const LxmfManager& manager, const base::Hash16& destination) {
  auto found = manager.known_identities.find(base::to_hex(destination));
  if (found == manager.known_identities.end()) return std::nullopt;
  // The map holds the full public key, so the identity hash is computed from it on each lookup.
  return rns::crypto::truncated_hash(found->second);
}

// Key and ratchet are compared separately, so a caller can save just when something changed. A
// first call with key K and ratchet R gives {true, true}, the same call again {false, false}, and
// K with a new ratchet {false, true}. Without a ratchet, the stored one stays as it is.
RememberResult remember_identity(LxmfManager& manager, std::string_view destination_hex,
                                 const rns::identity::PublicKey& public_key,
                                 const std::optional<rns::crypto::Key32>& ratchet) {
  RememberResult result;
  const std::string key(destination_hex);
  auto known = manager.known_identities.find(key);
  if (known == manager.known_identities.end() || known->second != public_key) {
    manager.known_identities.insert_or_assign(key, public_key);
    result.identity_changed = true;
  }
  if (!ratchet) return result;
  auto received = manager.received_ratchets.find(key);
  if (received != manager.received_ratchets.end() && received->second.ratchet == *ratchet) return result;
  manager.received_ratchets.insert_or_assign(key, rns::identity::ReceivedRatchet{*ratchet, manager.clock->now_timestamp()});
  result.ratchet_changed = true;
  return result;
}

bool identity_and_stamp_cost_known(const LxmfManager& manager, const base::Hash16& destination) {
  if (!manager.known_identities.contains(base::to_hex(destination))) return false;
  return lxmf::outbound_stamp_cost(manager.router.outbound_stamp_costs, destination, manager.clock->now_timestamp())
      .has_value();
}

// Erasing an absent key does nothing, so a hash that was never tracked, or is in just one table,
// is accepted.
void forget_outbound_message(LxmfManager& manager, const base::Hash32& message_hash) {
  manager.auto_sends.erase(message_hash);
  manager.direct_sends.erase(message_hash);
  manager.last_steps.erase(base::to_hex(message_hash));
}

void set_identity_status_text(LxmfManager& manager, std::string_view text) { manager.status_text.assign(text); }

void set_lxmf_display_name(LxmfManager& manager, std::string_view name) { manager.display_name.assign(name); }

void attach_lxmf_manager_channels(LxmfManager& manager, LxmfManagerChannels channels) {
  manager.link_command_tx = std::move(channels.link_command_tx);
  manager.inbound_link_data_tx = std::move(channels.inbound_link_data_tx);
  manager.link_identified_rx = std::move(channels.link_identified_rx);
  manager.link_closed_rx = std::move(channels.link_closed_rx);
  manager.backchannel_proved_rx = std::move(channels.backchannel_proved_rx);
  manager.backchannel_failed_rx = std::move(channels.backchannel_failed_rx);
  // Dropping the receiver closes the old channel: queued commands go, waiting senders are freed.
  manager.backchannel_command_rx.reset();
  // The reset above is what lets this build a new channel; with a receiver still held it would
  // return at once and leave the old sender in place.
  ensure_backchannel_command_channel(manager);
  // The Direct links' received data reaches the runtime through the dispatch the tick builds
  // from inbound_link_data_tx, so link_delivery holds no copy of its own to replace.
}

void ensure_backchannel_command_channel(LxmfManager& manager) {
  // Whichever of the sender and link_delivery arrives last, calling this afterwards completes the
  // pair.
  if (!manager.link_command_tx || manager.backchannel_command_rx || !manager.link_delivery) return;
  auto [tx, rx] = base::channel<rns::link_service::LinkCommand>(kBackchannelCommandChannelCapacity);
  manager.link_delivery->backchannel.sender = std::move(tx);
  manager.backchannel_command_rx = std::move(rx);
}

void rebuild_hops_cache(LxmfManager& manager, std::span<const rns::transport::PathTableRpcEntry> entries) {
  manager.path_hops.clear();
  manager.path_snapshots.clear();
  for (const auto& entry : entries) {
    if (auto dropped = manager.dropped_paths.find(entry.hash); dropped != manager.dropped_paths.end()) {
      // An equal timestamp is still the dropped path. After a drop marked 100.0, an entry at 100.0
      // is skipped, while one at 101.0 clears the mark and comes in.
      if (entry.timestamp <= dropped->second) continue;
      manager.dropped_paths.erase(dropped);
    }
    // A repeated hash takes its last row. Just this cache raises 0 to 1; the snapshot keeps the
    // entry as received.
    manager.path_hops.insert_or_assign(entry.hash, std::max<uint8_t>(entry.hops, 1));
    manager.path_snapshots.insert_or_assign(entry.hash, entry);
  }
}

}  // namespace corvanta::runtime
