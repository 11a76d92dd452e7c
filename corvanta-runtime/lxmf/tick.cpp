/*
 * Runs one tick of the LXMF manager: it expires old entries, takes in link events, settles direct
 * sends whose window is over, walks the router's queue, polls the delivery links and then serves
 * propagation sync and download. The phases share one LxmfManager and add to one list of step
 * records, which is cleared of repeats before it is returned. A direct message may be held by the
 * router, a link session or a backchannel, and much of the code finds out which one before it
 * aborts or requeues it. Link events come first, so later phases see the current links. Downloaded
 * entries are merely collected here, and decrypt_downloaded opens them without the manager.
 */
#include "corvanta-runtime/lxmf/tick.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/delivery_states.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/lxmf/propagated.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/sync.hpp"
#include "lxmf-core/router_step.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/received_ratchet.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime {
namespace {

using lxmf::DeliveryState;
// The same text goes into the failed event, the failed outcome and the router's retry check, so an
// aborted send gives one reason wherever it is reported.
constexpr std::string_view kDirectFallbackReason = "direct fallback timeout";
// Bounds how long an inbound link's source is remembered when the link neither identifies itself
// nor closes. Both of those events remove the entry sooner.
constexpr auto kInboundLinkSourceLimit = std::chrono::seconds(3);
// How long a transfer may go unanswered while its peer has a live link to us: a healthy one
// hears from the far end within a round trip or two.
constexpr auto kSilenceBeforeLiveLinkTakesOver = std::chrono::seconds(2);

void apply_all(LxmfManager& manager, lxmf::LinkDeliveryOutcomes outcomes, StepRecords& steps) {
  for (auto& outcome : outcomes) apply_link_delivery_outcome(manager, std::move(outcome), steps);
}

// Uses two clocks on purpose. The pause between passes is measured on the monotonic one, which a
// changed system time does not disturb, while a ratchet's age is compared in wall-clock time like
// its `received` stamp.
void expire_ratchets(LxmfManager& manager, double now) {
  const base::MonoInstant mono = manager.clock->now_mono();
  if (mono - manager.last_ratchet_cleanup <= kRatchetCleanupInterval) return;
  const size_t mem_dropped = std::erase_if(manager.received_ratchets, [&](const auto& entry) {
    return now - entry.second.received > kRatchetMaxAgeSeconds;
  });
  size_t disk_dropped = 0;
  // An empty path means there is no directory to sweep, and the pass is then confined to memory.
  if (!manager.received_ratchets_dir.empty()) {
    disk_dropped = rns::identity::clean_received_ratchets(manager.received_ratchets_dir, *manager.clock);
  }
  if (mem_dropped > 0 || disk_dropped > 0) {
    BASE_LOG(debug, kLxmfLogTarget, "ratchet cleanup pass: removed expired entries", {"mem_dropped", mem_dropped},
             {"disk_dropped", disk_dropped});
  }
  // Noted even when nothing was removed, or the directory would be scanned again in every tick.
  manager.last_ratchet_cleanup = mono;
}

void expire_inbound_link_sources(LxmfManager& manager) {
  const base::MonoInstant now = manager.clock->now_mono();
  std::erase_if(manager.inbound_link_sources,
                [&](const auto& entry) { return now - entry.second.noted_at > kInboundLinkSourceLimit; });
}

// Takes what is waiting now and returns it as a list. Events that arrive while the list is handled
// stay in the channel for a later tick, so a busy sender cannot hold the tick here. A receiver not
// set up yet gives an empty list.
template <typename T>
std::vector<T> drain(std::optional<base::Receiver<T>>& receiver) {
  std::vector<T> out;
  if (!receiver) return out;
  while (auto item = receiver->try_recv()) out.push_back(std::move(*item));
  return out;
}

// For receivers that are plain members, as in the proof channels, where the caller has already
// checked the structure around them.
template <typename T>
std::vector<T> drain(base::Receiver<T>& receiver) {
  std::vector<T> out;
  while (auto item = receiver.try_recv()) out.push_back(std::move(*item));
  return out;
}

// Identified links are handled before closed ones. A link that did both since the last tick is
// thus registered and then removed, and in the reverse order it would stay registered after its
// end.
void handle_link_events(LxmfManager& manager, StepRecords& steps) {
  for (const auto& peer : drain(manager.link_identified_rx)) {
    // The event has already left its channel, so without a link delivery engine this peer is
    // skipped and not tried again.
    if (!ensure_link_delivery(manager)) continue;
    // A link proves an identity, while messages are addressed to that identity's delivery
    // destination. The hash is derived here so the tables below can be searched by destination.
    const base::Hash16 destination = rns::identity::destination_hash("lxmf.delivery", peer.identity_hash);
    manager.inbound_link_sources.erase(destination);
    lxmf::register_backchannel(*manager.link_delivery, peer.link_id, peer.identity_hash, peer.interface_id);
    // A repeated identification renews the time. release_links_outlived_by_a_live_one compares it
    // with the last sign of life on our own link to that peer.
    manager.live_links_from.insert_or_assign(destination, manager.clock->now_mono());
    BASE_LOG(info, kLxmfLogTarget, "LXMF inbound Link identified; registered core backchannel",
             {"link_id", base::to_hex(peer.link_id)}, {"identity", base::to_hex(peer.identity_hash)},
             {"dest", base::to_hex(destination)});
  }
  for (const auto& link_id : drain(manager.link_closed_rx)) {
    // The entries are keyed by destination and a close event names just the link, so the whole
    // table is searched.
    std::erase_if(manager.inbound_link_sources, [&](const auto& entry) { return entry.second.link_id == link_id; });
    lxmf::LinkDeliveryOutcomes outcomes;
    // Closing can end deliveries that were waiting on the link. They come back as outcomes and are
    // applied below, so their messages are not left hanging.
    if (manager.link_delivery) outcomes = lxmf::close_backchannel_link(*manager.link_delivery, link_id);
    BASE_LOG(debug, kLxmfLogTarget, "LXMF inbound Link closed; removed core backchannel state",
             {"link_id", base::to_hex(link_id)}, {"failed_deliveries", outcomes.size()});
    apply_all(manager, std::move(outcomes), steps);
  }
  if (manager.backchannel_proved_rx) {
    std::vector<lxmf::BackchannelKey> proved;
    // The leading number separates the two kinds of proof, 0 for packets and 1 for resources,
    // because both are looked up through the same key type.
    for (const auto& p : drain(manager.backchannel_proved_rx->packets)) proved.push_back({0, p.link_id, p.packet_hash});
    for (const auto& r : drain(manager.backchannel_proved_rx->resources)) {
      proved.push_back({1, r.link_id, r.resource_hash});
    }
    for (const auto& key : proved) {
      // Asked again in each round, because applying an outcome is given the whole manager to work
      // on.
      if (!manager.link_delivery) break;
      if (auto outcome = lxmf::process_backchannel_result(*manager.link_delivery, key)) {
        apply_link_delivery_outcome(manager, std::move(*outcome), steps);
      }
    }
  }
  // Proofs are handled before failures, so when both are waiting for one send, the proof is looked
  // at first.
  for (const auto& failed : drain(manager.backchannel_failed_rx)) {
    if (!manager.link_delivery) break;
    if (auto outcome = lxmf::process_backchannel_failure(*manager.link_delivery, failed)) {
      apply_link_delivery_outcome(manager, std::move(*outcome), steps);
    }
  }
}

// The router's share: stamps, the walk with its routing, then maintenance, with the hosted
// node's lock held only for the maintenance sweep of its store.
void router_step(LxmfManager& manager, lxmf::SharedPropagationNode* hosted, StepRecords& steps) {
  const RoutingSeams seams = messenger_routing_seams();
  // The walk yields actions and sends nothing directly. Routing them is a separate step, with its
  // own step records added to those of this tick.
  auto actions = lxmf::router_outbound_step(manager.router, outbound_walk_inputs(manager));
  fail_propagation_stamp_failures(manager, steps);
  if (!actions.empty()) {
    auto routed = route_outbound_actions(manager, std::move(actions), seams);
    steps.insert(steps.end(), std::make_move_iterator(routed.begin()), std::make_move_iterator(routed.end()));
  }
  drain_delivery_progress(manager);
  if (hosted) {
    // The lock starts after routing, so whoever else uses the hosted node does not wait while
    // messages are being sent.
    std::lock_guard lock(hosted->mutex);
    lxmf::router_maintenance(manager.router, &hosted->node, manager.last_stamp_cost_prune);
  } else {
    // Maintenance of the router's own tables is needed without a hosted node too, so it runs with
    // a null store.
    lxmf::router_maintenance(manager.router, nullptr, manager.last_stamp_cost_prune);
  }
}

// Events are dispatched before the poll, so the poll judges sessions by what has just arrived. A
// proof waiting in the channel is seen before the session is checked.
void handle_delivery_links(LxmfManager& manager, StepRecords& steps) {
  if (!manager.link_delivery) return;
  auto& engine = *manager.link_delivery;
  if (manager.delivery_link_events) {
    lxmf::DeliveryDispatch dispatch;
    dispatch.known_key = [&manager](const base::Hash16& destination) -> std::optional<rns::crypto::Key32> {
      auto it = manager.known_identities.find(base::to_hex(destination));
      if (it == manager.known_identities.end()) return std::nullopt;
      rns::crypto::Key32 key{};
      // The public key is 64 bytes long, and in Reticulum's layout its second half is the Ed25519
      // key that checks signatures. The first 32 bytes are the encryption key and are skipped.
      std::copy(it->second.begin() + 32, it->second.end(), key.begin());
      return key;
    };
    dispatch.inbound_link_data = manager.inbound_link_data_tx;
    lxmf::dispatch_delivery_link_events(engine, *manager.delivery_link_events, dispatch);
  }
  // Set for the length of the poll and cleared right after it. The function refers to this manager
  // by address, so keeping it in the engine would leave it dangling once the manager is moved or
  // destroyed.
  engine.path_known = [&manager](const base::Hash16& destination) { return link_path_known(manager, destination); };
  auto outcomes = lxmf::poll_link_deliveries(engine);
  engine.path_known = nullptr;
  apply_all(manager, std::move(outcomes), steps);
  // Drained again after the poll, so progress made in it is passed on in this tick and not in the
  // next one.
  drain_delivery_progress(manager);
}

// A failed event for one delivery taken off a link or a backchannel.
lxmf::LinkDeliveryEvent abort_event(const lxmf::LxmfMessage& message, const base::Hash16& link_id,
                                    const base::Hash16& destination, bool propagated) {
  lxmf::LinkDeliveryEvent event;
  event.progress = message.progress;
  event.reason = std::string(kDirectFallbackReason);
  event.link_id = link_id;
  event.destination = destination;
  event.attempts = message.delivery_attempts;
  event.propagated = propagated;
  event.message_hash = message.hash;
  event.representation = message.representation;
  event.state = DeliveryState::Failed;
  event.step = lxmf::DeliveryStep::Failed;
  return event;
}

lxmf::LinkFailed failed_outcome(lxmf::LxmfMessage message, const base::Hash16& link_id,
                                const base::Hash16& destination) {
  // Copied out first, because the message it belongs to is moved into the outcome in the same
  // expression.
  const auto hash = message.hash;
  return lxmf::LinkFailed{{hash, std::move(message), std::string(kDirectFallbackReason), link_id, destination}};
}

// Tells whether the router has a record of its own. Where it has, handing it the link's copy as
// well would queue the message twice.
bool router_holds(const LxmfManager& manager, const base::Hash32& hash) {
  const auto& queue = manager.router.pending_outbound;
  return std::any_of(queue.begin(), queue.end(), [&](const lxmf::LxmfMessage& m) { return m.hash == hash; });
}

// Narrower than router_holds: the record must also be marked as held back for a busy link, which
// means it has not been sent yet.
bool router_holds_waiting(const LxmfManager& manager, const base::Hash32& hash) {
  const auto& queue = manager.router.pending_outbound;
  return std::any_of(queue.begin(), queue.end(),
                     [&](const lxmf::LxmfMessage& m) { return m.hash == hash && m.waiting_on_busy_link; });
}

// Drops a session whose delivery is aborted. Its other queued messages are not lost: the
// router retries its own records, and a message only the link held goes back to the router.
void drop_session(LxmfManager& manager, const base::Hash16& link_id) {
  // Just the waiting queue is rescued here, not the message the session is carrying. A caller must
  // report or requeue that one before the call, because it is gone with the session.
  auto& engine = *manager.link_delivery;
  // Takes the session out of the table but keeps it alive until the function returns, so the steps
  // below can still read it. An unknown link ends the call without effect.
  auto node = engine.sessions.extract(link_id);
  if (node.empty()) return;
  auto& session = node.mapped();
  lxmf::teardown_delivery_link(engine.transport_sender, link_id, session.link);
  if (engine.transport_sender &&
      !engine.transport_sender->try_send(rns::transport::cmd::DeregisterDestination{link_id})) {
    // If the channel takes no more, the request is kept for later. Dropping it would leave the
    // transport with a destination whose link no longer exists.
    engine.pending_deregistrations.push_back(link_id);
  }
  // The cache may already point to a newer link for this destination. It is cleared only if it
  // still names the link being dropped.
  if (auto cached = engine.link_cache.find(session.destination);
      cached != engine.link_cache.end() && cached->second == link_id) {
    engine.link_cache.erase(cached);
  }
  for (auto& queued : session.queue) {
    // A message without a hash cannot be looked up in the router, so it is requeued and not
    // risked.
    if (queued.message_hash && router_holds(manager, *queued.message_hash)) continue;
    lxmf::queue_outbound_message(manager.router, std::move(queued.message));
  }
}

bool is_active_transfer(DeliveryState state) {
  return state == DeliveryState::Transferring || state == DeliveryState::AwaitingProof;
}

// The link delivery's part in one message whose window expired: kept, extended or aborted.
// True when the message is left alone this tick.
bool examine_expired_window(LxmfManager& manager, const base::Hash32& hash, lxmf::LinkDeliveryOutcomes& outcomes) {
  // The search goes from the message a session carries to the session queues, then to the
  // backchannel and last to the router's held-back records. False with an outcome means aborted
  // here, and false without one means that none of these holds it; the caller tells the two apart
  // by the list.
  auto& engine = *manager.link_delivery;
  const std::string msg = base::to_hex(hash);
  const base::MonoInstant mono = manager.clock->now_mono();
  for (auto& [link_id, session] : engine.sessions) {
    // An idle session is passed over even if it still shows this hash, because it is not
    // delivering anything.
    if (session.state == DeliveryState::Idle || session.message_hash != hash) continue;
    // A delivery that already ended is reported by the next poll: its outcome, not the window, says.
    if (session.state >= DeliveryState::Complete) return true;
    // Representation 2 counts as a resource before the resource object exists. With either sign an
    // active transfer is left alone, however long it takes.
    const bool resource = session.resource.has_value() || session.message.representation == 2;
    if (resource && is_active_transfer(session.state)) {
      BASE_LOG(trace, kLxmfLogTarget, "direct retry window expired, but an active resource transfer owns the message",
               {"msg", msg}, {"link_id", base::to_hex(link_id)}, {"progress", session.message.progress});
      return true;
    }
    // A packet on its way may be stored already: its proof decides, for as long as one is awaited.
    const bool awaiting_proof = session.state == DeliveryState::AwaitingProof;
    // The wait has a limit of its own. Once it is over, the code goes on to the check of the
    // attempt window below.
    if (awaiting_proof && mono - session.state_since <= lxmf::delivery_proof_wait(session)) {
      BASE_LOG(trace, kLxmfLogTarget, "direct retry window expired, but a sent packet awaits its proof",
               {"msg", msg}, {"link_id", base::to_hex(link_id)});
      return true;
    }
    // The window counts from the message's first attempt, not from the time it was queued: a
    // message that waited its turn behind others gets its whole window once the link takes it up.
    const base::MonoDuration attempted = mono - session.message_started;
    if (attempted < std::chrono::duration<double>(kDirectRetryWindowSeconds)) {
      // Moves the start of the window to the first attempt. If that was 4 seconds ago, the stored
      // time becomes now minus 4, so the message expires when its own window is used up and not a
      // full window from now.
      manager.direct_sends[hash] =
          manager.clock->now_timestamp() - std::chrono::duration<double>(attempted).count();
      return true;
    }
    // The event and the outcome copy from the session, so both must be made before drop_session
    // destroys it. The loop is left right afterwards, because the session it stands on has been
    // removed.
    engine.events.push_back(abort_event(session.message, link_id, session.destination, !session.reusable));
    outcomes.emplace_back(failed_outcome(session.message, link_id, session.destination));
    drop_session(manager, link_id);
    return false;
  }
  for (auto& [link_id, session] : engine.sessions) {
    auto queued = std::find_if(session.queue.begin(), session.queue.end(),
                               [&](const lxmf::QueuedLinkDelivery& q) { return q.message_hash == hash; });
    if (queued == session.queue.end()) continue;
    // Still waiting its turn: not attempted yet, so its window has not begun.
    manager.direct_sends[hash] = manager.clock->now_timestamp();
    if (is_active_transfer(session.state)) {
      BASE_LOG(trace, kLxmfLogTarget, "direct retry window extended while queued behind an active Link delivery",
               {"msg", msg}, {"link_id", base::to_hex(link_id)}, {"queued", session.queue.size()});
    }
    return true;
  }
  auto& bc = engine.backchannel;
  // A send handed to the link manager goes out: its reply (or that reply's time-out) decides.
  for (const auto& send : bc.pending) {
    if (send.message.hash == hash) return true;
  }
  for (auto it = bc.awaiting.begin(); it != bc.awaiting.end(); ++it) {
    if (it->second.message.hash != hash) continue;
    // Representation 1 is a single packet, which is given the proof time-out counted from its
    // sending. After that it is aborted below.
    if (it->second.representation == 1 && mono - it->second.sent_at <= lxmf::kReusedLinkProofTimeout) {
      BASE_LOG(trace, kLxmfLogTarget, "direct retry window expired, but a sent packet awaits its proof",
               {"msg", msg}, {"link_id", base::to_hex(it->second.link_id)});
      return true;
    }
    // A resource has no limit at this point, so its end is left to the backchannel's own results,
    // failures and link closing.
    if (it->second.representation == 2) {
      BASE_LOG(trace, kLxmfLogTarget, "direct retry window expired, but an active resource transfer owns the message",
               {"msg", msg}, {"link_id", base::to_hex(it->second.link_id)}, {"progress", it->second.message.progress});
      return true;
    }
    // Moved out before the erase, which would otherwise destroy the message that the event and the
    // outcome still need.
    auto entry = std::move(it->second);
    bc.awaiting.erase(it);
    // Forgets the link for this destination too, so the message is not sent straight back over the
    // backchannel that has just failed to prove it.
    bc.links.erase(entry.destination);
    // Built before the outcome, because the next line moves the message away.
    engine.events.push_back(abort_event(entry.message, entry.link_id, entry.destination, false));
    outcomes.emplace_back(failed_outcome(std::move(entry.message), entry.link_id, entry.destination));
    return false;
  }
  // Held back by the router while the link carries another: waiting its turn as well.
  if (router_holds_waiting(manager, hash)) {
    manager.direct_sends[hash] = manager.clock->now_timestamp();
    BASE_LOG(trace, kLxmfLogTarget, "direct retry window extended while held back for a busy Link", {"msg", msg});
    return true;
  }
  // No link or backchannel has the message any more, so the caller turns to the router's own
  // record.
  return false;
}

// A transfer on our link to a peer that has since opened a live link to us, with no word from
// the far end for a while: the far end reconnected and forgot our link, whose retries would hold
// its queue for over a minute. The link goes and its messages are the router's again, which
// sends them over the live link; a receiver that had stored one drops the copy and proves it.
void release_links_outlived_by_a_live_one(LxmfManager& manager) {
  if (!manager.link_delivery || manager.live_links_from.empty()) return;
  auto& engine = *manager.link_delivery;
  // A mark outlives its use when the backchannel closes. Without this, a link long gone would
  // still count as a live one and could take down a healthy session.
  std::erase_if(manager.live_links_from,
                [&](const auto& entry) { return !engine.backchannel.links.contains(entry.first); });
  const base::MonoInstant now = manager.clock->now_mono();
  // The links are collected first and dropped afterwards, because dropping removes sessions from
  // the table this loop walks.
  std::vector<base::Hash16> dead;
  for (const auto& [link_id, session] : engine.sessions) {
    if (!is_active_transfer(session.state)) continue;
    const auto live = manager.live_links_from.find(session.destination);
    if (live == manager.live_links_from.end()) continue;
    // The last sign of life is the later of the transfer's progress, or its start if there was
    // none, and anything received on the link.
    const base::MonoInstant heard = std::max(session.last_progress.value_or(session.state_since), session.link.last_inbound);
    // Both conditions are needed. With a live link opened at second 10 and the last word at 9, our
    // link goes at second 11. A word at 10.5 is newer than the live link and keeps ours.
    if (live->second <= heard || now - heard < kSilenceBeforeLiveLinkTakesOver) continue;
    dead.push_back(link_id);
  }
  for (const auto& link_id : dead) {
    auto& session = engine.sessions.at(link_id);
    BASE_LOG(warn, kLxmfLogTarget, "delivery link silent while its peer has a live link to us; moving its queue",
             {"link_id", base::to_hex(link_id)}, {"dest", base::to_hex(session.destination)},
             {"queued", session.queue.size()});
    // The carried message is requeued before drop_session, which hands back just the ones waiting
    // behind it. This also puts it into the router ahead of them. If the router has its own
    // record, no second copy is made.
    if (session.message.hash && !router_holds(manager, *session.message.hash)) {
      lxmf::queue_outbound_message(manager.router, std::move(session.message));
    }
    drop_session(manager, link_id);
  }
}

void check_retry_windows(LxmfManager& manager, double now, StepRecords& steps) {
  // Each tick of a long queue would walk every waiting message's window otherwise.
  if (!manager.direct_sends.any_may_be_over(now, kDirectRetryWindowSeconds)) return;
  // Collected before anything is settled, because the calls below change direct_sends and would
  // upset a walk over it.
  std::vector<base::Hash32> expired;
  for (const auto& [hash, since] : manager.direct_sends) {
    if (now - since >= kDirectRetryWindowSeconds) expired.push_back(hash);
  }
  for (const auto& hash : expired) {
    // Settling an earlier message can have removed this one, and its window is then no longer of
    // interest.
    if (!manager.direct_sends.contains(hash)) continue;
    lxmf::LinkDeliveryOutcomes outcomes;
    if (manager.link_delivery && examine_expired_window(manager, hash, outcomes)) continue;
    // Outcomes are applied before the router's queue is searched, so the search finds the message
    // as the abort has left it.
    if (!outcomes.empty()) {
      BASE_LOG(warn, kLxmfLogTarget, "direct retry window exceeded; aborting in-flight Link delivery",
               {"msg", base::to_hex(hash)});
      apply_all(manager, std::move(outcomes), steps);
    }
    const auto& queue = manager.router.pending_outbound;
    auto record = std::find_if(queue.begin(), queue.end(), [&](const lxmf::LxmfMessage& m) { return m.hash == hash; });
    // Without a record in the router there is nothing left to retry.
    if (record == queue.end()) continue;
    // Works on a copy, because the check gets the manager and may change the queue that the record
    // lies in.
    lxmf::LxmfMessage copy = *record;
    const base::Hash16 destination = copy.destination_hash;
    (void)check_direct_retry_window(manager, std::move(copy), destination, kDirectFallbackReason, steps);
  }
  manager.direct_sends.settle();
}

void poll_sync(LxmfManager& manager, lxmf::SharedPropagationNode* hosted) {
  if (!manager.propagation_sync || !manager.propagation_sync_events) return;
  const lxmf::DeliveryKeyLookup known_key = [&manager](const base::Hash16& peer) -> std::optional<rns::crypto::Key32> {
    auto it = manager.known_identities.find(base::to_hex(peer));
    if (it == manager.known_identities.end()) return std::nullopt;
    rns::crypto::Key32 key{};
    std::copy(it->second.begin() + 32, it->second.end(), key.begin());
    return key;
  };
  if (hosted) {
    // The context receives the mutex itself and the lock is not held here, so the poll can take it
    // around the parts that touch the node.
    lxmf::PropagationSyncContext context{hosted->node, manager.sync_peers, hosted->mutex, known_key, manager.identity,
                                         manager.propagation_enabled};
    lxmf::poll_propagation_sync(*manager.propagation_sync, *manager.propagation_sync_events, context);
    return;
  }
  // Without a hosted node there is nothing to offer: the sync sees an empty store.
  lxmf::PropagationNode empty;
  // The context asks for a mutex even when nobody shares the node. Both stand-alone objects live
  // until the poll returns and are then discarded.
  std::mutex empty_mutex;
  lxmf::PropagationSyncContext context{empty, manager.sync_peers, empty_mutex, known_key, manager.identity,
                                       manager.propagation_enabled};
  lxmf::poll_propagation_sync(*manager.propagation_sync, *manager.propagation_sync_events, context);
}

bool addressed_to(const base::ByteVec& raw, const base::Hash16& own) {
  // The size is compared first, so an entry shorter than the hash is refused without being read
  // past its end.
  return raw.size() >= own.size() && std::equal(own.begin(), own.end(), raw.begin());
}

// Used both for an entry addressed elsewhere and for one that does not open. It logs the length
// and none of the content.
void failed_to_decrypt(const base::ByteVec& raw) {
  BASE_LOG(warn, kLxmfLogTarget, "propagation client: failed to decrypt downloaded message", {"len", raw.size()});
}

// Keeps the entries addressed to this identity for decryption outside the lock.
void keep_downloaded(LxmfManager& manager, std::vector<base::ByteVec> messages) {
  for (auto& raw : messages) {
    if (!addressed_to(raw, manager.delivery_destination_hash)) {
      failed_to_decrypt(raw);
      continue;
    }
    // Appended to what is already there, so entries from an earlier tick that have not been taken
    // yet are kept.
    manager.downloaded_encrypted.push_back(std::move(raw));
  }
}

void poll_download(LxmfManager& manager, bool auto_download_allowed) {
  if (!manager.propagation_client) return;
  auto& client = *manager.propagation_client;
  if (manager.propagation_client_events) {
    const lxmf::PropagationKeyLookup known_key =
        [&manager](const base::Hash16& node) -> std::optional<rns::identity::PublicKey> {
      auto it = manager.known_identities.find(base::to_hex(node));
      if (it == manager.known_identities.end()) return std::nullopt;
      return it->second;
    };
    const auto step =
        lxmf::poll_propagation_client(client, *manager.propagation_client_events, known_key, &manager.identity, true);
    // The result is recorded against the node the router currently has selected. With none
    // selected, neither list gets an entry.
    if (const auto& node = manager.router.outbound_propagation_node) {
      if (step == lxmf::DownloadStep::Failed) manager.sync_failures.push_back({*node, "sync_failed"});
      if (step == lxmf::DownloadStep::Complete) manager.sync_successes.push_back(*node);
    }
  }
  // The finished entries are taken out before a new download may start, so the new one begins with
  // an empty list. A moved-from vector has no guaranteed contents, which is why it is cleared as
  // well.
  auto downloaded = std::move(client.downloaded_messages);
  client.downloaded_messages.clear();
  // A download is started only from the idle step, so one that is under way is not begun again.
  if (manager.propagation_enabled && auto_download_allowed && auto_download_check_due(manager) &&
      client.download_step == lxmf::DownloadStep::Idle) {
    // Noted before the start, so a download that fails at once is followed by a full interval of
    // rest and not by another try in the next tick.
    manager.last_auto_download_check = manager.clock->now_mono();
    lxmf::start_propagation_download(client);
    BASE_LOG(debug, kLxmfLogTarget, "auto-triggered propagation download check");
  }
  keep_downloaded(manager, std::move(downloaded));
}

// These steps end a delivery, and filter_repeated_steps then drops its memory of the message.
bool is_terminal_step(std::string_view step) {
  return step == "delivered" || step == "propagated" || step == "failed" || step == "rejected";
}

StepRecords filter_repeated_steps(LxmfManager& manager, StepRecords steps) {
  StepRecords kept;
  kept.reserve(steps.size());
  for (auto& record : steps) {
    // Inserts the step if the message is new, else finds the last one reported. Two equal steps
    // followed by "delivered" come out as one of them and "delivered", after which the entry is
    // gone.
    auto [it, inserted] = manager.last_steps.try_emplace(record.message_id, record.step);
    if (!inserted && it->second == record.step) {
      BASE_LOG(trace, kLxmfLogTarget, "suppressing repeated LXMF step", {"msg_id", record.message_id},
               {"step", record.step});
      continue;
    }
    // A message's delivery ended: nothing follows a terminal step, so its entry goes (the
    // outcome already forgot the message before this filter noted the step).
    if (is_terminal_step(record.step)) {
      manager.last_steps.erase(it);
    } else {
      it->second = record.step;
    }
    kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace

// A manager that has not checked yet is due at once. Afterwards more than the whole interval must
// have passed, so a check exactly at its end still waits.
bool auto_download_check_due(const LxmfManager& manager) {
  if (!manager.last_auto_download_check) return true;
  return manager.clock->now_mono() - *manager.last_auto_download_check > kAutoDownloadInterval;
}

std::vector<base::ByteVec> decrypt_downloaded(const InboundKeys& keys, const base::Hash16& own,
                                              std::vector<base::ByteVec> entries) {
  // Works from the keys and the hash alone, so the caller can run it without holding the manager.
  // Entries that do not open are left out, and the result can be shorter than the input.
  std::vector<base::ByteVec> opened;
  for (const auto& raw : entries) {
    std::optional<base::ByteVec> plaintext;
    // The destination hash in front is not encrypted and is cut off before decrypting.
    if (addressed_to(raw, own)) plaintext = decrypt_inbound(keys, base::ByteSpan(raw).subspan(own.size())).plaintext;
    if (!plaintext) {
      failed_to_decrypt(raw);
      continue;
    }
    // Puts the hash back in front, so the result looks like the entry did, but in the clear: 16
    // bytes of hash and 100 bytes of text make 116.
    base::ByteVec entry(own.begin(), own.end());
    base::append(entry, *plaintext);
    BASE_LOG(info, kLxmfLogTarget, "propagation client: downloaded and decrypted message", {"len", entry.size()});
    opened.push_back(std::move(entry));
  }
  return opened;
}

// Routing calls these three through the structure instead of by name, so a caller can hand it
// other functions. The tick uses the real ones.
RoutingSeams messenger_routing_seams() {
  RoutingSeams seams;
  seams.start_direct_delivery = start_direct_delivery;
  seams.send_via_propagation_node = send_via_propagation_node;
  seams.pump_backchannel_commands = pump_backchannel_commands;
  return seams;
}

StepRecords run_lxmf_manager_tick(LxmfManager& manager, bool auto_download_allowed,
                                  lxmf::SharedPropagationNode* hosted) {
  // Read once and used for both the ratchet ages and the retry windows. The caller must not hold
  // the hosted node's mutex, because the maintenance step locks it.
  const double now = manager.clock->now_timestamp();
  StepRecords steps;
  expire_ratchets(manager, now);
  // Comes before the pump below, which needs the channel to hand over its commands.
  ensure_backchannel_command_channel(manager);
  expire_inbound_link_sources(manager);
  // Runs before the release of silent links, which relies on the live links noted here.
  handle_link_events(manager, steps);
  pump_backchannel_commands(manager);
  drain_delivery_progress(manager);
  release_links_outlived_by_a_live_one(manager);
  // Before the walk: a message whose window is over is not sent again in the tick that ends it.
  check_retry_windows(manager, now, steps);
  router_step(manager, hosted, steps);
  // Follows the router's step, so a delivery started in this tick gets its first poll at once.
  handle_delivery_links(manager, steps);
  poll_sync(manager, hosted);
  poll_download(manager, auto_download_allowed);
  // Filtered at the very end, so a step reported by two phases of the same tick is passed on once,
  // in the order of the phases.
  return filter_repeated_steps(manager, std::move(steps));
}

}  // namespace corvanta::runtime
