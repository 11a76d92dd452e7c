/*
 * Applies the user's Offline Inbox choices to the manager and stores them in the identity's row. A
 * setter changes memory first and returns a write that names just the column it changed; the
 * caller hands that write on for storage. Choosing a node runs through restart_propagation_client,
 * which swaps the peer entry and, while the feature is on, builds the sync session and the
 * download client. Each session has its own event channel: the session holds the sender and the
 * manager the receiver, so the two are replaced and dropped together.
 */
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "lxmf-core/propagation/peer.hpp"

namespace corvanta::runtime {
namespace {

void drop_propagation_client(LxmfManager& manager) {
  manager.propagation_client.reset();
  manager.propagation_client_events.reset();
}

void start_propagation_sync(LxmfManager& manager, const base::Hash16& node) {
  manager.propagation_sync.reset();
  manager.propagation_sync_events.reset();
  auto [events_tx, events_rx] = base::channel<rns::transport::DestinationEvent>(kPropagationSessionEventCapacity);
  lxmf::PropagationSync sync;
  sync.peer_hash = node;
  sync.sync_step = lxmf::SyncStep::Idle;
  sync.interval = lxmf::kPropagationSyncInterval;
  sync.timeout = lxmf::kPropagationSyncTimeout;
  // The first sync comes one interval from now.
  sync.last_attempt = manager.clock->now_mono();
  // The caller has checked that the transport sender exists; the session gets its own copy.
  sync.transport = manager.router.transport_sender;
  sync.inbound_sender = std::move(events_tx);
  // A raw pointer: the session does not keep the clock alive, so it relies on the manager's shared
  // pointer staying in place for as long as the session exists.
  sync.clock = manager.clock.get();
  manager.propagation_sync = std::move(sync);
  manager.propagation_sync_events = std::move(events_rx);
  BASE_LOG(info, kLxmfLogTarget, "propagation sync enabled", {"node", base::to_hex(node)});
}

void add_propagation_peer(LxmfManager& manager, const base::Hash16& node) {
  // A node that is already a peer keeps its entry and its creation time, so rebuilding the
  // sessions for the same node does not reset them.
  if (!manager.router.propagation_peers.contains(node)) {
    const double now = manager.clock->now_timestamp();
    manager.router.propagation_peers.emplace(node, lxmf::PropagationPeer{.created_at = now, .last_heard = now, .peer_hash = node});
  }
  auto& statics = manager.router.static_peers;
  // The static peers are a plain list, so the search is what stops repeated restarts from adding
  // the node twice.
  if (std::find(statics.begin(), statics.end(), node) == statics.end()) statics.push_back(node);
}

void start_propagation_client(LxmfManager& manager, const base::Hash16& node) {
  auto [events_tx, events_rx] = base::channel<rns::transport::DestinationEvent>(kPropagationSessionEventCapacity);
  manager.propagation_client =
      lxmf::new_propagation_client(node, manager.router.transport_sender, std::move(events_tx), manager.clock);
  manager.propagation_client->download_timeout = lxmf::kPropagationDownloadTimeout;
  manager.propagation_client_events = std::move(events_rx);
  BASE_LOG(info, kLxmfLogTarget, "propagation client created for message download", {"node", base::to_hex(node)});
}

// Failures are ignored: the flag in memory is what counts while the runtime runs.
void store_propagation_enabled(db::DbPool& pool, bool enabled, std::string_view identity_hash) {
  auto conn = pool.get();
  if (!conn) return;
  auto statement = (*conn)->prepare("UPDATE identities SET propagation_enabled = ?1 WHERE hash = ?2");
  if (!statement) return;
  // A hash with no row updates nothing, and that is not reported either.
  statement->bind(1, enabled ? 1 : 0).bind(2, identity_hash);
  (void)statement->run();
}

}  // namespace

// Turning on just raises the flag; the sessions are built by restart_propagation_client. The empty
// node in the returned write leaves the stored node alone.
PropagationSettingWrite set_propagation_enabled(LxmfManager& manager, bool enabled, std::string_view identity_hash) {
  manager.propagation_enabled = enabled;
  if (!enabled) {
    manager.router.outbound_propagation_node.reset();
    stop_propagation_sync(manager);
    drop_propagation_client(manager);
  }
  return PropagationSettingWrite{std::string(identity_hash), enabled, std::nullopt};
}

std::optional<PropagationSettingWrite> set_outbound_propagation_node(LxmfManager& manager, std::string_view node_hex,
                                                                     std::string_view identity_hash) {
  std::optional<base::Hash16> node;
  // Empty text skips the parsing and leaves `node` unset, which the restart below takes as no
  // node.
  if (!node_hex.empty()) {
    auto bytes = base::from_hex(node_hex);
    // Refused before anything in the manager changes. 32 digits decode to the required 16 bytes;
    // 30 digits give 15 and are turned away.
    if (!bytes || bytes->size() != 16) {
      BASE_LOG(warn, kLxmfLogTarget, "invalid propagation node hash ignored", {"node", node_hex});
      return std::nullopt;
    }
    node.emplace();
    std::copy(bytes->begin(), bytes->end(), node->begin());
  }
  restart_propagation_client(manager, node);
  return PropagationSettingWrite{std::string(identity_hash), std::nullopt, std::string(node_hex)};
}

void restart_propagation_client(LxmfManager& manager, const std::optional<base::Hash16>& node) {
  if (!node) {
    // The peer is removed first, because the next line forgets which node it was.
    if (manager.propagation_node) lxmf::remove_propagation_peer(manager.router, *manager.propagation_node);
    manager.propagation_node.reset();
    manager.router.outbound_propagation_node.reset();
    stop_propagation_sync(manager);
    drop_propagation_client(manager);
    return;
  }
  // The choice is recorded even while the feature is off, and the old value is kept to find the
  // peer that must go.
  const std::optional<base::Hash16> previous = std::exchange(manager.propagation_node, node);
  // Going from node A to node B removes A's peer entry; choosing A again keeps it.
  if (previous && *previous != *node) lxmf::remove_propagation_peer(manager.router, *previous);
  if (!manager.propagation_enabled) return;
  manager.router.outbound_propagation_node = node;
  // Without a transport sender the node is still registered as a peer and as the router's outbound
  // node, but neither session is built.
  const bool has_sender = manager.router.transport_sender.has_value();
  if (has_sender) start_propagation_sync(manager, *node);
  add_propagation_peer(manager, *node);
  if (has_sender) start_propagation_client(manager, *node);
}

void stop_propagation_sync(LxmfManager& manager) {
  manager.propagation_sync.reset();
  manager.propagation_sync_events.reset();
  BASE_LOG(info, kLxmfLogTarget, "propagation sync disabled");
}

void write_propagation_setting(db::DbPool& pool, const PropagationSettingWrite& write) {
  if (write.enabled) {
    store_propagation_enabled(pool, *write.enabled, write.identity_hash);
  }
  // An unset node means the column is not touched, while "" is a value and is stored, which clears
  // the choice.
  if (write.node) {
    if (auto stored = db::store_identity_propagation_node(pool, write.identity_hash, *write.node); !stored) {
      BASE_LOG(warn, kLxmfLogTarget, "failed to persist propagation node setting", {"error", stored.error()});
    }
  }
}

// The pool and the write are taken by value because the coroutine can outlive the caller's
// variables while it is suspended.
asio::awaitable<void> persist_propagation_setting(base::BlockingPool& blocking, std::shared_ptr<db::DbPool> pool,
                                                  PropagationSettingWrite write) {
  // The task owns both, so they last until the blocking thread has finished with them.
  auto work = [pool = std::move(pool), write = std::move(write)] { write_propagation_setting(*pool, write); };
  auto done = co_await db::run_db_task(blocking, std::move(work));
  (void)done;
}

}  // namespace corvanta::runtime
