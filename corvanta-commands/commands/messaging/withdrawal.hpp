#pragma once
// Taking outgoing messages back before they reach a final state: out of the manager's tracking,
// its Direct and propagation deliveries (a running resource is cancelled on its link), the
// router's queue and stamp searches. A cancel withdraws one message; a deletion of rows
// withdraws the sends those rows stood for and removes their outbox files, so that nothing of
// them goes later, nor after a restart.
//
//   auto open = open_outbound_sends(pool, peer, identity);   // before the rows go
//   ... delete the rows ...
//   withdraw_deleted_sends(state, still_missing(pool, open));  // under the manager's lock

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "lxmf-core/propagation/peer.hpp"

namespace corvanta::db {
class DbPool;
}
namespace corvanta::runtime {
struct LxmfManager;
struct RuntimeState;
}  // namespace corvanta::runtime

namespace corvanta::commands {

struct Withdrawal {
  // Taken out of a queue that could still send them.
  lxmf::HashSet32 held;
  // Of those asked for, the ones a copy of which may be out already: sent once and waiting to
  // be sent again, a transfer under way or waiting for its proof, or no longer queued at all.
  // A message on the wire cannot be called back.
  lxmf::HashSet32 sent;
};

// Withdraws the messages named by `hashes`. Call with the manager's lock held.
Withdrawal withdraw_outbound_messages(runtime::LxmfManager& manager, const lxmf::HashSet32& hashes,
                                      base::MonoInstant now);
// The same for one message; true when any queue held it.
bool withdraw_outbound_message(runtime::LxmfManager& manager, const base::Hash32& hash, base::MonoInstant now);

// An outbound row that had not ended.
struct OpenSend {
  std::string id;  // 64 hex digits
  std::string identity_id;
};

// The outbound rows not in a final state, sent to `peer` when one is given, of `identity_id`
// (of every identity for the empty text). A blocking job; none when the database fails.
std::vector<OpenSend> open_outbound_sends(db::DbPool& pool, const std::optional<std::string>& peer,
                                          const std::string& identity_id);
// Those of `sends` whose row is gone; a row that cannot be looked up counts as kept.
std::vector<OpenSend> still_missing(db::DbPool& pool, std::vector<OpenSend> sends);

// Withdraws the sends of deleted rows from the loaded manager and removes their outbox files;
// logs how many of them had gone out already. Call with the manager's lock held; the tracking
// tables the page's steps read are cleared by forget_deleted_sends, once it is released.
void withdraw_deleted_sends(runtime::RuntimeState& state, const std::vector<OpenSend>& sends);
void forget_deleted_sends(runtime::RuntimeState& state, const std::vector<OpenSend>& sends);

}  // namespace corvanta::commands
