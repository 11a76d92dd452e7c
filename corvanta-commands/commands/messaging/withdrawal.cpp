#include "corvanta-commands/commands/messaging/withdrawal.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/messaging/log_target.hpp"
#include "corvanta-commands/commands/system/clearing.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/router_step.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace corvanta::commands {
namespace {

bool delivery_in_progress(lxmf::DeliveryState state) {
  return state != lxmf::DeliveryState::Idle && state != lxmf::DeliveryState::Complete &&
         state != lxmf::DeliveryState::Rejected && state != lxmf::DeliveryState::Failed;
}

// Past the link's set-up: some of the message may have reached the peer.
bool delivery_on_the_wire(lxmf::DeliveryState state) {
  return state == lxmf::DeliveryState::Transferring || state == lxmf::DeliveryState::AwaitingProof;
}

// Stops the delivery carrying the message: the peer is told when a resource was under way; an
// open link goes on with the next message queued for it, a link not yet up is closed.
void stop_current_delivery(lxmf::LinkDeliveryManager& links, const base::Hash16& link_id,
                           lxmf::LinkDeliverySession& session, base::MonoInstant now) {
  if (session.resource) {
    const rns::protocol::ResourceAction cancel =
        rns::protocol::ResourceAction::SendCancel{session.resource->resource_hash, rns::protocol::CancelKind::Icl};
    (void)lxmf::send_delivery_link_packet(link_id, session, links.transport_sender, cancel, now);
  }
  if (session.link.state == rns::link::LinkState::Active) {
    lxmf::reset_session_transfer(session);
    session.message_hash.reset();
    session.prepacked.reset();
    session.state = lxmf::DeliveryState::Idle;
    session.state_since = now;
    (void)lxmf::start_queued_link_delivery(session, now);
    return;
  }
  lxmf::teardown_delivery_link(links.transport_sender, link_id, session.link);
  links.sessions.erase(link_id);
  std::erase_if(links.link_cache, [&](const auto& entry) { return entry.second == link_id; });
}

void withdraw_from_links(lxmf::LinkDeliveryManager& links, const lxmf::HashSet32& hashes, base::MonoInstant now,
                         Withdrawal& out) {
  const auto take = [&](const std::optional<base::Hash32>& hash) {
    if (!hash || !hashes.contains(*hash)) return false;
    out.held.insert(*hash);
    return true;
  };
  // Queued ones first: a stopped delivery takes up the next message queued on its link.
  for (auto& [link_id, session] : links.sessions) {
    std::erase_if(session.queue,
                  [&](const lxmf::QueuedLinkDelivery& q) { return take(q.message_hash) || take(q.message.hash); });
  }
  std::vector<base::Hash16> carrying;
  for (const auto& [link_id, session] : links.sessions) {
    if (session.message_hash && hashes.contains(*session.message_hash) && delivery_in_progress(session.state)) {
      carrying.push_back(link_id);
    }
  }
  for (const auto& link_id : carrying) {
    auto found = links.sessions.find(link_id);
    if (found == links.sessions.end()) continue;
    take(found->second.message_hash);
    if (delivery_on_the_wire(found->second.state)) out.sent.insert(*found->second.message_hash);
    stop_current_delivery(links, link_id, found->second, now);
  }
  // Handed to the link manager already: its packet may be out.
  std::erase_if(links.backchannel.pending, [&](const lxmf::PendingBackchannelSend& p) {
    if (!take(p.message.hash)) return false;
    out.sent.insert(*p.message.hash);
    return true;
  });
}

}  // namespace

Withdrawal withdraw_outbound_messages(runtime::LxmfManager& manager, const lxmf::HashSet32& hashes,
                                      base::MonoInstant now) {
  Withdrawal out;
  for (const auto& hash : hashes) {
    runtime::forget_outbound_message(manager, hash);
    manager.silent_message_hashes.erase(hash);
    manager.propagated_in_flight.erase(hash);
  }
  if (manager.link_delivery) withdraw_from_links(*manager.link_delivery, hashes, now, out);
  for (const auto& message : lxmf::withdraw_outbound_messages(manager.router, hashes)) {
    out.held.insert(*message.hash);
    // An Opportunistic message waits here between its tries.
    if (message.state == lxmf::kMessageStateSent) out.sent.insert(*message.hash);
  }
  for (const auto& hash : hashes) {
    if (!out.held.contains(hash)) out.sent.insert(hash);
  }
  return out;
}

bool withdraw_outbound_message(runtime::LxmfManager& manager, const base::Hash32& hash, base::MonoInstant now) {
  const bool tracked = manager.silent_message_hashes.contains(hash) || manager.propagated_in_flight.contains(hash);
  return !withdraw_outbound_messages(manager, {hash}, now).held.empty() || tracked;
}

std::vector<OpenSend> open_outbound_sends(db::DbPool& pool, const std::optional<std::string>& peer,
                                          const std::string& identity_id) {
  std::vector<OpenSend> sends;
  auto conn = pool.get();
  if (!conn) return sends;
  std::string sql = "SELECT id, identity_id FROM messages WHERE direction = 'outbound' AND state NOT IN " +
                    std::string(db::kTerminalStatesSql);
  if (peer) sql += " AND destination = ?1";
  if (!identity_id.empty()) sql += peer ? " AND identity_id = ?2" : " AND identity_id = ?1";
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return sends;
  if (peer) stmt->bind(1, *peer);
  if (!identity_id.empty()) stmt->bind(peer ? 2 : 1, identity_id);
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->column_text(0);
    auto identity = stmt->column_text(1);
    if (id && identity) sends.push_back({std::move(*id), std::move(*identity)});
  }
  return sends;
}

std::vector<OpenSend> still_missing(db::DbPool& pool, std::vector<OpenSend> sends) {
  if (sends.empty()) return sends;
  auto conn = pool.get();
  if (!conn) return {};
  auto stmt = (*conn)->prepare("SELECT 1 FROM messages WHERE id = ?1 AND identity_id = ?2");
  if (!stmt) return {};
  std::erase_if(sends, [&](const OpenSend& send) {
    stmt->reset();
    stmt->bind(1, send.id).bind(2, send.identity_id);
    auto row = stmt->step();
    return !row || *row;
  });
  return sends;
}

void withdraw_deleted_sends(runtime::RuntimeState& state, const std::vector<OpenSend>& sends) {
  if (sends.empty()) return;
  if (state.lxmf.value) {
    runtime::LxmfManager& manager = *state.lxmf.value;
    lxmf::HashSet32 hashes;
    for (const auto& send : sends) {
      const auto bytes = base::from_hex(send.id);
      if (send.identity_id != manager.identity_hash_hex || !bytes || bytes->size() != 32) continue;
      base::Hash32 hash{};
      std::copy(bytes->begin(), bytes->end(), hash.begin());
      hashes.insert(hash);
    }
    const Withdrawal withdrawn = withdraw_outbound_messages(manager, hashes, state.clock->now_mono());
    if (!hashes.empty()) {
      const auto recalled = std::ranges::count_if(withdrawn.held, [&](const auto& h) { return !withdrawn.sent.contains(h); });
      BASE_LOG(info, kMessagingLogTarget, "queued messages of deleted rows withdrawn", {"withdrawn", recalled},
               {"already_sent", withdrawn.sent.size()});
    }
  }
  // Their signed text goes with their rows, from where the manager keeps it or else from the
  // identity's folder.
  const runtime::LxmfManager* manager = state.lxmf.value ? &*state.lxmf.value : nullptr;
  for (const auto& send : sends) {
    if (manager && send.identity_id == manager->identity_hash_hex) {
      runtime::drop_from_outbox(runtime::outbox_dir(manager->lxmf_dir), send.id);
    } else if (is_identity_hash_text(send.identity_id)) {
      runtime::drop_from_outbox(runtime::outbox_dir_of(state.app_dir, send.identity_id), send.id);
    }
  }
}

void forget_deleted_sends(runtime::RuntimeState& state, const std::vector<OpenSend>& sends) {
  if (sends.empty()) return;
  for (const auto& send : sends) runtime::forget_reported_step(state, send.id);
  {
    // A step the tick took just before the deletion is dropped, not shown after it.
    std::lock_guard lock(state.cancelled_sends.mutex);
    for (const auto& send : sends) state.cancelled_sends.value.add(send.id);
  }
  {
    std::lock_guard lock(state.sent_awaiting_proof.mutex);
    for (const auto& send : sends) state.sent_awaiting_proof.value.erase(send.id);
  }
  std::lock_guard lock(state.client_msg_ids.mutex);
  for (const auto& send : sends) state.client_msg_ids.value.erase(send.id);
}

}  // namespace corvanta::commands
