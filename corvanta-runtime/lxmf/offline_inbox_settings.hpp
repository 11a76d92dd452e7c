#pragma once
// The user's Offline Inbox (propagation) choices applied to the LXMF manager: whether download
// and peer sync are on, which node is used, and the download client and peer sync session
// rebuilt around that node.
//
// The memory changes run under the manager lock; the identity row is written afterwards, with
// the lock released, on the blocking pool:
//
//   std::optional<PropagationSettingWrite> write;
//   { std::lock_guard lock(state.lxmf.mutex); write = set_outbound_propagation_node(*state.lxmf.value, node, id); }
//   if (write) co_await persist_propagation_setting(state.blocking, state.db, std::move(*write));

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"

namespace corvanta::runtime {

// Capacity of the channel on which a session's link packets arrive.
inline constexpr size_t kPropagationSessionEventCapacity = 256;

// A change of the identity row's Offline Inbox columns, to be stored.
struct PropagationSettingWrite {
  std::string identity_hash;
  std::optional<bool> enabled;      // propagation_enabled
  std::optional<std::string> node;  // propagation_node ("" for none)
};

// Switches download and peer sync on or off; off also clears the router's node and drops
// both sessions (the chosen node is kept).
[[nodiscard]] PropagationSettingWrite set_propagation_enabled(LxmfManager& manager, bool enabled,
                                                              std::string_view identity_hash);
// Chooses the node (lower-case hex, "" for none) and rebuilds the sessions; a text that is not
// 16 bytes of hex is refused (logged) and gives nothing to store.
[[nodiscard]] std::optional<PropagationSettingWrite> set_outbound_propagation_node(LxmfManager& manager,
                                                                                   std::string_view node_hex,
                                                                                   std::string_view identity_hash);
// Points the manager at `node` and, while enabled, rebuilds the download client and the peer
// sync session for it; no node drops both.
void restart_propagation_client(LxmfManager& manager, const std::optional<base::Hash16>& node);
void stop_propagation_sync(LxmfManager& manager);

// Stores the write (blocking); a failed node write is logged, a failed flag write ignored.
void write_propagation_setting(db::DbPool& pool, const PropagationSettingWrite& write);
// The same on the blocking pool.
asio::awaitable<void> persist_propagation_setting(base::BlockingPool& blocking, std::shared_ptr<db::DbPool> pool,
                                                  PropagationSettingWrite write);

}  // namespace corvanta::runtime
