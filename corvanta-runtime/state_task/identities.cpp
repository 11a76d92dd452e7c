/*
 * Feeds the keys, ratchets and app data of a pass's announces into the LXMF manager and queues a
 * save of what changed. All work on the manager, including the copy for the save, happens under
 * the `lxmf` lock; the queueing waits until it is released.
 */
#include "corvanta-runtime/state_task/identities.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

void learn_identities_from_announces(RuntimeState& state, std::span<const rns::transport::AnnounceRpcEntry> announces,
                                     bool seeded) {
  // Declared outside the locked block so that both outlive it.
  std::optional<CryptoStateSnapshot> save;
  std::shared_ptr<CryptoStateWriter> writer;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return;
    auto& manager = *state.lxmf.value;
    CryptoStateSnapshot::LearntFiles learnt;
    bool identities_changed = false;
    bool router_changed = false;
    for (const auto& announce : announces) {
      const std::string dest = base::to_hex(announce.dest_hash);
      BASE_LOG(debug, kRuntimeLogTarget, "processing announce entry", {"dest", dest},
               {"has_pk", announce.public_key.has_value()}, {"has_ratchet", announce.ratchet.has_value()},
               {"hops", announce.hops});
      if (announce.public_key) {
        // Must be read before remember_identity, which may add the destination.
        const bool known_before = manager.known_identities.contains(dest);
        const auto remembered = remember_identity(manager, dest, *announce.public_key, announce.ratchet);
        if (remembered.ratchet_changed) {
          if (auto ratchet = manager.received_ratchets.find(dest); ratchet != manager.received_ratchets.end()) {
            // Only ratchets that changed are collected; if a destination is listed twice, its
            // latest one wins.
            learnt.changed_ratchets.insert_or_assign(dest, ratchet->second);
          }
        }
        identities_changed = identities_changed || remembered.identity_changed;
        if (!known_before) {
          BASE_LOG(debug, kRuntimeLogTarget, "new remote identity cached from announce", {"dest", dest},
                   {"has_ratchet", announce.ratchet.has_value()});
          // While unseeded, the first batch would otherwise flood the network log with one event
          // per identity.
          if (seeded && state.network_log_enabled.load(std::memory_order_relaxed)) {
            emit_network_event(state, "announce", "New identity discovered: " + dest.substr(0, 8) + "...", dest,
                               "standard");
          }
        }
      }
      // Applied even when the announce has no public key. The span only views the announce's
      // bytes.
      std::optional<base::ByteSpan> app_data;
      if (announce.app_data) app_data = base::ByteSpan(*announce.app_data);
      if (apply_announce_app_data(manager, announce.dest_hash, announce.name_hash, app_data)) router_changed = true;
    }
    // Counted here because `learnt` is moved away further down.
    const size_t changed_ratchets = learnt.changed_ratchets.size();
    // The whole table is packed once after the loop, not once per announce.
    if (identities_changed) learnt.known_identities = pack_known_identities(manager.known_identities);
    const bool files_changed = identities_changed || changed_ratchets > 0;
    if (files_changed) {
      BASE_LOG(debug, kRuntimeLogTarget, "announce-derived crypto state persisted",
               {"known_identities", manager.known_identities.size()}, {"changed_ratchets", changed_ratchets},
               {"router_state_changed", router_changed});
    }
    // Without a writer the changes stay in memory only.
    if ((files_changed || router_changed) && manager.crypto_writer) {
      // Copied under the lock, written after it in the order of every other save of this identity.
      if (files_changed) {
        save = snapshot_learnt_state(manager, std::move(learnt), router_changed);
      } else {
        save = snapshot_router_state(manager);
      }
      // The shared pointer keeps the writer alive after the lock is gone, even if the manager is
      // replaced. It is set whenever `save` is, so checking `save` is enough below.
      writer = manager.crypto_writer;
    }
  }
  if (save) writer->queue(state.blocking, std::move(*save));
}

}  // namespace corvanta::runtime
