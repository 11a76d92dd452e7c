/*
 * Delivers messages over links and decides what becomes of them when a link fails.
 * start_direct_delivery sets up the engine if needed, puts the message on the destination's cached
 * link or opens a new one, and reports the start as an event and a step. A failed link comes back
 * through the two retry functions, which share one plan for when to try again and whether to ask
 * for a new path. When an interface drops or returns, its links are closed and their messages go
 * back to the router queue. The engine, that queue and the path snapshots are the state they
 * share.
 */
#include "corvanta-runtime/lxmf/direct.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/delivery_states.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_attempt.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_events.hpp"
#include "lxmf-core/delivery/link_delivery_session.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/router_step.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime {
namespace {

constexpr std::string_view kLinkDeliveryTarget = "lxmf_core::link_delivery";

using lxmf::DeliveryState;
using lxmf::DeliveryStep;
using rns::link::LinkState;

// How a message got its link: over a new one, at once over an idle active one, or in the queue of
// one that is busy or not yet up.
enum class StartKind : uint8_t { NewDirect = 0, ReusedActiveDirect = 1, QueuedOnDirect = 2 };

std::string_view kind_name(StartKind kind) {
  switch (kind) {
    case StartKind::NewDirect:
      return "NewDirect";
    case StartKind::ReusedActiveDirect:
      return "ReusedActiveDirect";
    case StartKind::QueuedOnDirect:
      return "QueuedOnDirect";
  }
  return "NewDirect";
}

// The names agree with what delivery_stage_name gives for the event pushed at the same start, so
// the step and the progress record tell the same story.
std::string_view kind_step(StartKind kind) {
  switch (kind) {
    case StartKind::NewDirect:
      return "link_establishing";
    case StartKind::ReusedActiveDirect:
      return "reusing_direct_link";
    case StartKind::QueuedOnDirect:
      return "sending_via_link";
  }
  return "link_establishing";
}

// Only writes to the log; a missing path does not stop the delivery. A snapshot that expires
// exactly now already counts as gone.
void report_path(const LxmfManager& manager, const base::Hash16& destination, double now) {
  const std::string dest = base::to_hex(destination);
  auto snapshot = manager.path_snapshots.find(destination);
  if (snapshot != manager.path_snapshots.end() && snapshot->second.expires > now) {
    const auto& entry = snapshot->second;
    BASE_LOG(info, kLxmfLogTarget, "outbound LXMF: starting Direct delivery via Link", {"dest", dest},
             {"has_path", true}, {"hops", entry.hops}, {"interface", entry.interface},
             {"path_age_secs", now - entry.timestamp}, {"path_expires_in_secs", entry.expires - now},
             {"next_hop", entry.via ? base::to_hex(*entry.via) : std::string()});
    return;
  }
  auto hops = manager.path_hops.find(destination);
  BASE_LOG(warn, kLxmfLogTarget, "outbound LXMF: Direct delivery has no current path snapshot", {"dest", dest},
           {"has_path", false},
           {"cached_hops", hops == manager.path_hops.end() ? std::string("none") : std::to_string(hops->second)});
}

// The counts are read from the session as it stands, so callers that start or queue the message
// must do so before they build the event.
lxmf::LinkDeliveryEvent start_event(const lxmf::LxmfMessage& message, const base::Hash16& link_id,
                                    const lxmf::LinkDeliverySession& session, double progress, DeliveryStep step) {
  lxmf::LinkDeliveryEvent event;
  event.progress = progress;
  event.link_id = link_id;
  event.destination = message.destination_hash;
  event.queued = session.queue.size();
  event.in_flight = session.state == DeliveryState::Idle ? 0 : 1;
  event.attempts = message.delivery_attempts;
  event.message_hash = message.hash;
  event.link_state = session.link.state;
  event.state = session.state;
  event.step = step;
  return event;
}

// Tears down a reusable link that sat idle too long, so the message gets a fresh one.
void discard_idle_link(lxmf::LinkDeliveryManager& engine, const base::Hash16& link_id,
                       const base::Hash16& destination) {
  BASE_LOG(debug, kLinkDeliveryTarget, "discarding inactive cached Direct link before reuse",
           {"link_id", base::to_hex(link_id)}, {"dest", base::to_hex(destination)});
  // Extracted rather than erased, because the teardown still needs the link after the session has
  // left the table.
  auto node = engine.sessions.extract(link_id);
  if (!node.empty()) lxmf::teardown_delivery_link(engine.transport_sender, link_id, node.mapped().link);
  if (engine.transport_sender) {
    // When the transport's channel does not take the command, the link id is kept for a later
    // attempt, so the registration is not forgotten.
    if (!engine.transport_sender->try_send(rns::transport::cmd::DeregisterDestination{link_id})) {
      engine.pending_deregistrations.push_back(link_id);
    }
  }
  // Without this the cache would go on pointing at a session that no longer exists.
  engine.link_cache.erase(destination);
}

// link_id must be a key of engine.sessions: start_direct_delivery looks it up with at(), which
// throws for a missing one.
struct Accepted {
  base::Hash16 link_id{};
  StartKind kind = StartKind::NewDirect;
};

// Reuses the destination's cached session when it is fit; nothing when a new link is needed.
std::optional<Accepted> reuse_cached_link(LxmfManager& manager, lxmf::LxmfMessage& message) {
  // The message is copied into the session's queue and not moved, so on an empty result the caller
  // still has it whole for a new link.
  auto& engine = *manager.link_delivery;
  const base::Hash16 destination = message.destination_hash;
  auto cached = engine.link_cache.find(destination);
  if (cached == engine.link_cache.end()) return std::nullopt;
  // A copy, since discard_idle_link and the erase below remove the cache entry it comes from.
  const base::Hash16 link_id = cached->second;
  auto found = engine.sessions.find(link_id);
  const base::MonoInstant now = manager.clock->now_mono();
  if (found != engine.sessions.end()) {
    auto& session = found->second;
    // Only a session with nothing to do can be too old. One that is sending, has a queue or is
    // still establishing is never discarded for its idle time.
    const bool quiet = session.reusable && session.state == DeliveryState::Idle && session.queue.empty() &&
                       session.link.state == LinkState::Active;
    if (quiet && lxmf::delivery_link_idle(session.link, now) > lxmf::kDeliveryLinkIdleLimit) {
      discard_idle_link(engine, link_id, destination);
      return std::nullopt;
    }
  }
  // The session has ended or may not be shared. Only the cache entry goes; a session that is not
  // reusable carries on with its own message.
  if (found == engine.sessions.end() || !found->second.reusable) {
    engine.link_cache.erase(destination);
    return std::nullopt;
  }
  auto& session = found->second;
  // Worked out before the message is queued and started, because starting changes the state it
  // depends on.
  const bool immediate = session.state == DeliveryState::Idle && session.link.state == LinkState::Active;
  const std::optional<base::Hash32> hash = message.hash;
  session.queue.push_back(lxmf::QueuedLinkDelivery{message, std::nullopt, now, false, hash});
  // A busy session, or one whose link is not up, leaves the message waiting in its queue.
  if (immediate) lxmf::start_queued_link_delivery(session, now);
  const StartKind kind = immediate ? StartKind::ReusedActiveDirect : StartKind::QueuedOnDirect;
  BASE_LOG(debug, kLinkDeliveryTarget, "reusing cached Direct link delivery session", {"link_id", base::to_hex(link_id)},
           {"dest", base::to_hex(destination)}, {"state", lxmf::delivery_state_name(session.state)},
           {"link_state", rns::link::link_state_name(session.link.state)}, {"queued", session.queue.size()},
           {"pending_count", session.queue.size() + (session.state != DeliveryState::Idle ? 1 : 0)});
  // An active link is shown a little further along, 0.05, than one still being established, 0.03,
  // the value a new link also starts with.
  const double progress = session.link.state == LinkState::Active ? 0.05 : 0.03;
  engine.events.push_back(start_event(message, link_id, session, progress,
                                      immediate ? DeliveryStep::ReusingDirectLink : DeliveryStep::Sending));
  return Accepted{link_id, kind};
}

}  // namespace

// Builds the engine on first use and keeps it afterwards. Without a transport sender there is
// nothing to send with, and it returns false with the manager unchanged.
bool ensure_link_delivery(LxmfManager& manager) {
  if (!manager.link_delivery) {
    if (!manager.router.transport_sender) return false;
    lxmf::LinkDeliveryManager engine;
    engine.transport_sender = manager.router.transport_sender;
    // An existing channel is used only when both of its ends are here. Otherwise a new one is made
    // and its receiver replaces whatever the manager held, since a sender without the matching
    // receiver would lose its events.
    if (manager.delivery_link_wire && manager.delivery_link_events) {
      engine.inbound_sender = *manager.delivery_link_wire;
    } else {
      auto [events_tx, events_rx] = base::channel<rns::transport::DestinationEvent>(kDeliveryLinkEventCapacity);
      engine.inbound_sender = std::move(events_tx);
      manager.delivery_link_events = std::move(events_rx);
    }
    // The engine gets a plain pointer, so the manager's clock has to outlive it.
    engine.clock = manager.clock.get();
    // Identifying on the link lets the recipient answer over it; a key that cannot sign here
    // (a hardware identity) simply does not identify.
    if (manager.identity.signing_key()) {
      engine.identification_enabled = true;
      engine.identification_public_key = manager.identity.public_key();
      engine.identification_signing_key = rns::identity::clone_signing_key(manager.identity);
    }
    manager.link_delivery = std::move(engine);
  }
  // Runs on each successful call, not only when the engine is new.
  ensure_backchannel_command_channel(manager);
  return true;
}

// With router_owned set, the router keeps its own record and a failed start updates that record;
// otherwise the message passed in is the one to queue again.
void start_direct_delivery(LxmfManager& manager, lxmf::LxmfMessage message, uint8_t hops, bool router_owned,
                           StepRecords& steps) {
  // Read while the message is whole, as it is moved into the engine further down.
  const bool silent = is_silent(manager, message);
  if (!ensure_link_delivery(manager)) {
    fail_outbound_message(manager, message.hash, steps);
    return;
  }
  const double now = manager.clock->now_timestamp();
  // Destination and hash are copied for the same reason: the failure path and the final step need
  // them after the move.
  const base::Hash16 destination = message.destination_hash;
  const std::string dest = base::to_hex(destination);
  const std::optional<base::Hash32> hash = message.hash;
  report_path(manager, destination, now);

  auto& engine = *manager.link_delivery;
  auto accepted = reuse_cached_link(manager, message);
  if (!accepted) {
    const uint32_t attempts = message.delivery_attempts;
    // A hop count of 0 is raised to 1. The message is given away here; on failure it comes back
    // inside the error.
    auto started = lxmf::start_link_delivery(engine, std::move(message), destination, std::max<uint8_t>(hops, 1),
                                             std::nullopt, true, true);
    if (!started) {
      const std::string reason = started.error().closed ? "transport closed" : "transport full";
      BASE_LOG(warn, kLxmfLogTarget, "outbound LXMF: failed to start Direct link delivery", {"dest", dest},
               {"attempts", attempts}, {"reason", reason});
      auto returned = std::move(started.error().message);
      // Both functions return true when the message will be tried again, reported as "routing",
      // and false when it is lost to further tries and must be failed.
      const bool retried = router_owned
                               ? retry_router_owned_after_link_failure(manager, std::move(returned), destination, reason)
                               : requeue_after_link_failure(manager, std::move(returned), destination, reason);
      if (retried) {
        if (hash && !silent) steps.push_back({base::to_hex(*hash), "routing"});
      } else {
        fail_outbound_message(manager, hash, steps);
      }
      // Drained on this early return too, so that events queued by the attempt do not wait for
      // another call.
      drain_delivery_progress(manager);
      return;
    }
    auto& session = engine.sessions.at(*started);
    // The link request follows the path: the link runs over its interface.
    if (auto path = manager.path_snapshots.find(destination); path != manager.path_snapshots.end()) {
      // close_direct_links_over compares this id to find the links of a lost interface. Without a
      // snapshot it is not set here, and an id of 0 is treated there as unknown.
      session.interface_id = path->second.interface_id;
    }
    engine.events.push_back(start_event(session.message, *started, session, 0.03, DeliveryStep::Establishing));
    // Overrides what start_event read from the session: the one message of a new link counts as in
    // flight, with nothing queued behind it, whatever state the session reports.
    engine.events.back().queued = 0;
    engine.events.back().in_flight = 1;
    accepted = Accepted{*started, StartKind::NewDirect};
  }

  // Looked up by id because the two ways of being accepted meet here. The log below uses the same
  // fixed counts for a new link as its event did.
  const auto& session = engine.sessions.at(accepted->link_id);
  const bool fresh = accepted->kind == StartKind::NewDirect;
  BASE_LOG(info, kLxmfLogTarget, "outbound LXMF: Direct Link delivery accepted",
           {"link_id", base::to_hex(accepted->link_id)}, {"dest", dest}, {"kind", kind_name(accepted->kind)},
           {"link_state", rns::link::link_state_name(session.link.state)},
           {"delivery_state", lxmf::delivery_state_name(session.state)},
           {"queued", fresh ? size_t{0} : session.queue.size()},
           {"in_flight", fresh || session.state != DeliveryState::Idle});
  if (hash && !silent) steps.push_back({base::to_hex(*hash), std::string(kind_step(accepted->kind))});
  drain_delivery_progress(manager);
}

namespace {

// What a link-level failure asks of the path; when the message may go again, and whether it
// goes as soon as a path is back rather than at that time.
struct RetryPlan {
  // A time on the manager's timestamp clock, not a delay.
  double next_attempt_at = 0.0;
  // Copied into the message's waiting_for_path by both retry functions.
  bool on_path = false;
};

// Suppose the link was requested at 100 and the held path, still valid, dates from 130: the plan
// is to go now, and no rediscovery is asked for. With a path from 90 and the reason "link closed",
// the path is dropped, a new one requested, and the message waits for it with now + 7 as its time.
RetryPlan plan_link_retry(LxmfManager& manager, const base::Hash16& destination, std::string_view reason,
                          double link_started_at) {
  const double now = manager.clock->now_timestamp();
  const auto path = manager.path_snapshots.find(destination);
  // An expired path is not current, though it can still be dropped below.
  const bool current = path != manager.path_snapshots.end() && path->second.expires > now;
  // A path learnt after the link was requested came with an announce the link never saw: the
  // receiver came back meanwhile, and the next link goes over that path at once.
  if (current && link_started_at > 0.0 && path->second.timestamp > link_started_at) return {now, false};
  // Only a path held here is the one the link failed on; one the transport learnt since, and
  // this side has not seen yet, is newer.
  const bool drop = (reason == "link closed" || reason == "link establishment timeout") &&
                    path != manager.path_snapshots.end();
  request_path_rediscovery(manager, destination, drop, reason, drop);
  // With a current path that was not dropped, as after "transport full", there is no new path to
  // wait for, so only the time counts.
  return {now + kPathWaitSeconds, drop || !current};
}

}  // namespace

// Changes the router's own record in place, so the message keeps its position in the queue.
// Returns false when the message has failed for good, and the caller then reports it.
bool retry_router_owned_after_link_failure(LxmfManager& manager, lxmf::LxmfMessage copy,
                                           const base::Hash16& destination, std::string_view reason,
                                           double link_started_at) {
  auto& queue = manager.router.pending_outbound;
  // A copy without a hash cannot be matched and takes the requeue path, as does one whose record
  // has left the queue.
  auto record = copy.hash ? std::find_if(queue.begin(), queue.end(),
                                         [&](const lxmf::LxmfMessage& m) { return m.hash == copy.hash; })
                          : queue.end();
  if (record == queue.end()) {
    return requeue_after_link_failure(manager, std::move(copy), destination, reason, link_started_at);
  }
  // The attempts are counted on the engine's copy, not on the record. The method test relies on
  // the order of the enum: Direct and what comes before it may be retried here.
  if (record->method <= lxmf::DeliveryMethod::Direct && lxmf::classify_link_error(reason) &&
      copy.delivery_attempts < kLinkRetryAttemptLimit) {
    // A position is kept instead of the iterator, because plan_link_retry is handed the whole
    // manager before the record is used again.
    const size_t index = static_cast<size_t>(record - queue.begin());
    const RetryPlan plan = plan_link_retry(manager, destination, reason, link_started_at);
    auto& kept = queue[index];
    kept.next_attempt_at = plan.next_attempt_at;
    kept.waiting_for_path = plan.on_path;
    kept.waiting_on_busy_link = false;
    // Sets a floor: a progress of 0 becomes 0.01, while 0.4 stays as it is.
    kept.progress = std::max(kept.progress, 0.01);
    BASE_LOG(warn, kLxmfLogTarget,
             "direct link delivery failed before completion; rediscovering path and deferring router-owned message",
             {"dest", base::to_hex(destination)}, {"attempts", copy.delivery_attempts},
             {"max_attempts", kMaxAttemptsShown}, {"reason", std::string(reason)});
    return true;
  }
  // Taken out of the queue before the callback runs, so the callback meets a queue that no longer
  // holds the message.
  lxmf::LxmfMessage owned = std::move(*record);
  queue.erase(record);
  owned.state = lxmf::kMessageStateFailed;
  if (owned.failed_callback && *owned.failed_callback) (*owned.failed_callback)(owned);
  return false;
}

// Applies the same limits to a message the router has no record of. On false the message is not
// kept anywhere, so the caller must report the failure.
bool requeue_after_link_failure(LxmfManager& manager, lxmf::LxmfMessage message, const base::Hash16& destination,
                                std::string_view reason, double link_started_at) {
  if (message.method > lxmf::DeliveryMethod::Direct || !lxmf::classify_link_error(reason) ||
      message.delivery_attempts >= kLinkRetryAttemptLimit) {
    return false;
  }
  const RetryPlan plan = plan_link_retry(manager, destination, reason, link_started_at);
  message.next_attempt_at = plan.next_attempt_at;
  message.waiting_for_path = plan.on_path;
  message.waiting_on_busy_link = false;
  BASE_LOG(warn, kLxmfLogTarget, "direct link delivery failed before completion; rediscovering path and re-queuing",
           {"dest", base::to_hex(destination)}, {"attempts", message.delivery_attempts},
           {"max_attempts", kMaxAttemptsShown}, {"reason", std::string(reason)});
  // Everything has to be set on the message before this line, which moves it into the queue.
  lxmf::queue_outbound_message(manager.router, std::move(message));
  return true;
}

void return_untried_message(LxmfManager& manager, lxmf::LxmfMessage message) {
  const double now = manager.clock->now_timestamp();
  // Due now, but held for a path: the time alone does not send it.
  const auto make_due = [now](lxmf::LxmfMessage& m) {
    m.next_attempt_at = now;
    m.waiting_on_busy_link = false;
    m.waiting_for_path = true;
  };
  // Its window begins with its first try, which it has not had.
  if (message.hash && manager.direct_sends.contains(*message.hash)) manager.direct_sends[*message.hash] = now;
  auto& queue = manager.router.pending_outbound;
  auto record = message.hash ? std::find_if(queue.begin(), queue.end(),
                                            [&](const lxmf::LxmfMessage& m) { return m.hash == message.hash; })
                             : queue.end();
  // The router's record is enough, and the returned copy is dropped. Queuing it as well would send
  // the message twice.
  if (record != queue.end()) {
    make_due(*record);
    return;
  }
  make_due(message);
  lxmf::queue_outbound_message(manager.router, std::move(message));
}

namespace {

// Decides whether a link with an unknown interface counts as lost, and which log line and
// rediscovery reason are used.
enum class LinkLoss : uint8_t { Reconnected, Dropped };

// A link that ran over a connection that was lost is dead even once the connection is back: the
// hub on the far side sees a new peer (or has restarted and forgotten its links), so packets on it
// go nowhere and its proofs never come. Waiting for its time-outs cost a queue many seconds, and a
// link request sent before the hub knows the peer again is lost too: the messages wait for the
// peer's path instead, which its own announce after its reconnect brings. Links over the other
// interfaces are alive and stay.
void close_direct_links_over(LxmfManager& manager, std::optional<uint64_t> interface_id, LinkLoss loss) {
  if (!manager.link_delivery) return;
  auto& engine = *manager.link_delivery;
  // Once the connection is back, a link whose interface is not known may have run over it; while
  // it is down, only the links known to run over it are given up.
  const bool unknown_counts = loss == LinkLoss::Reconnected;
  // No interface id means every link. When interface 3 drops, a link with id 0 stays open; when
  // interface 3 reconnects, that link is closed as well.
  const auto ran_over = [&](uint64_t id) {
    return !interface_id || id == *interface_id || (unknown_counts && id == 0);
  };
  // Guards against a second queue entry for a message the router still has. A message without a
  // hash never counts as held, so it is given back.
  const auto held_by_router = [&](const std::optional<base::Hash32>& hash) {
    const auto& queue = manager.router.pending_outbound;
    return hash && std::any_of(queue.begin(), queue.end(), [&](const lxmf::LxmfMessage& m) { return m.hash == hash; });
  };
  std::vector<base::Hash16> destinations;
  // Keeps each destination once, so a path is requested once for it however many links and sends
  // it had.
  const auto note_destination = [&](const base::Hash16& destination) {
    if (std::find(destinations.begin(), destinations.end(), destination) == destinations.end()) {
      destinations.push_back(destination);
    }
  };
  std::vector<lxmf::LxmfMessage> returned;
  std::vector<base::Hash16> closed;
  // This pass only collects and closes. The sessions are erased after it, since erasing one here
  // would invalidate the loop's iterator.
  for (auto& [link_id, session] : engine.sessions) {
    if (!ran_over(session.interface_id)) continue;
    closed.push_back(link_id);
    lxmf::teardown_delivery_link(engine.transport_sender, link_id, session.link);
    // With no sender, or a channel that does not take the command, the deregistration is kept for
    // later.
    if (!engine.transport_sender ||
        !engine.transport_sender->try_send(rns::transport::cmd::DeregisterDestination{link_id})) {
      engine.pending_deregistrations.push_back(link_id);
    }
    note_destination(session.destination);
    // Relies on the order of DeliveryState: from Complete onwards the session has no unfinished
    // message to give back.
    const bool carrying = session.state != DeliveryState::Idle && session.state < DeliveryState::Complete;
    // The message is moved out of a session that is erased below, so nothing may read it in
    // between.
    if (carrying && !held_by_router(session.message.hash)) returned.push_back(std::move(session.message));
    for (auto& queued : session.queue) {
      if (!held_by_router(queued.message_hash)) returned.push_back(std::move(queued.message));
    }
  }
  // The links the peers opened to us over it too: a reply sent back on one would wait for that
  // link's stale time-out, as would a send already waiting for its proof there.
  auto& backchannel = engine.backchannel;
  // A link with no recorded interface counts as id 0 and follows the same rule for unknown ones.
  const auto backchannel_ran_over = [&](const base::Hash16& link_id) {
    const auto found = backchannel.link_interfaces.find(link_id);
    return ran_over(found == backchannel.link_interfaces.end() ? 0 : found->second);
  };
  std::vector<base::Hash16> dropped_backchannels;
  for (const auto& [destination, link_id] : backchannel.links) {
    if (!backchannel_ran_over(link_id)) continue;
    note_destination(destination);
    dropped_backchannels.push_back(link_id);
  }
  // Asks both the list and the interface table. A send may name a link that is no longer in
  // backchannel.links, and the list keeps the answer right after link_interfaces has lost its
  // entries.
  const auto dropped = [&](const base::Hash16& link_id) {
    return std::find(dropped_backchannels.begin(), dropped_backchannels.end(), link_id) != dropped_backchannels.end() ||
           backchannel_ran_over(link_id);
  };
  size_t sends = 0;
  // Messages are only moved out here; the emptied entries are removed further down, where their
  // link ids still decide.
  for (auto& send : backchannel.pending) {
    if (!dropped(send.link_id)) continue;
    ++sends;
    note_destination(send.destination);
    if (!held_by_router(send.message.hash)) returned.push_back(std::move(send.message));
  }
  for (auto& [key, entry] : backchannel.awaiting) {
    if (!dropped(entry.link_id)) continue;
    ++sends;
    note_destination(entry.destination);
    if (!held_by_router(entry.message.hash)) returned.push_back(std::move(entry.message));
  }
  // Each closed link or affected send has noted its destination, so an empty list means nothing
  // ran over the interface, and neither queue nor paths are touched.
  if (destinations.empty()) return;
  const std::string interface_text = interface_id ? std::to_string(*interface_id) : std::string("any");
  if (loss == LinkLoss::Reconnected) {
    BASE_LOG(info, kLxmfLogTarget, "interface reconnected; reopening Direct delivery links after path rediscovery",
             {"links", closed.size()}, {"backchannels", dropped_backchannels.size()},
             {"destinations", destinations.size()}, {"interface_id", interface_text});
  } else {
    BASE_LOG(info, kLxmfLogTarget, "interface went down; its Direct delivery links give their queues back",
             {"links", closed.size()}, {"backchannels", dropped_backchannels.size()},
             {"destinations", destinations.size()}, {"interface_id", interface_text}, {"returned", returned.size()});
  }
  for (const auto& link_id : closed) engine.sessions.erase(link_id);
  // Compares link ids and not destinations, so a cache entry that points at a surviving link
  // stays.
  std::erase_if(engine.link_cache, [&](const auto& entry) {
    return std::find(closed.begin(), closed.end(), entry.second) != closed.end();
  });
  // These three use the same test as the passes above, so exactly the entries whose messages were
  // given back are removed.
  std::erase_if(backchannel.links, [&](const auto& entry) { return dropped(entry.second); });
  std::erase_if(backchannel.pending, [&](const auto& send) { return dropped(send.link_id); });
  std::erase_if(backchannel.awaiting, [&](const auto& entry) { return dropped(entry.second.link_id); });
  // From here on a dropped link would look up as id 0, which does not count when the interface is
  // down. The filter below still finds it through dropped_backchannels.
  for (const auto& link_id : dropped_backchannels) backchannel.link_interfaces.erase(link_id);
  // A source goes if its link was dropped or if its sender is among the affected destinations,
  // even when the entry names another link.
  std::erase_if(manager.inbound_link_sources, [&](const auto& entry) {
    return dropped(entry.second.link_id) ||
           std::find(destinations.begin(), destinations.end(), entry.first) != destinations.end();
  });
  const double now = manager.clock->now_timestamp();
  // Queued before the walk below, so the returned messages are made due along with those the
  // router already held.
  for (auto& message : returned) lxmf::queue_outbound_message(manager.router, std::move(message));
  for (auto& message : manager.router.pending_outbound) {
    if (std::find(destinations.begin(), destinations.end(), message.destination_hash) == destinations.end()) continue;
    // Due again at once; the walk then waits for the path.
    message.next_attempt_at = now;
  }
  for (const auto& destination : destinations) {
    // A path over another interface is alive: only one over this interface (or none known) is
    // dropped and asked for again.
    const auto path = manager.path_snapshots.find(destination);
    // Example: interface 3 is lost and the path runs over interface 5. The links are closed, but
    // the path stays and the messages can use it at once.
    if (path != manager.path_snapshots.end() && !ran_over(path->second.interface_id)) continue;
    // The record of an earlier rediscovery is cleared before the new request is made.
    manager.path_rediscoveries.erase(destination);
    request_path_rediscovery(manager, destination, true,
                             loss == LinkLoss::Reconnected ? "interface reconnected" : "interface down", false);
  }
}

}  // namespace

// Without an interface id, the links over all interfaces are closed and reopened.
void restart_direct_links_after_reconnect(LxmfManager& manager, std::optional<uint64_t> interface_id) {
  close_direct_links_over(manager, interface_id, LinkLoss::Reconnected);
}

// Needs a definite id; links whose interface is unknown are left alone.
void release_direct_links_after_drop(LxmfManager& manager, uint64_t interface_id) {
  close_direct_links_over(manager, interface_id, LinkLoss::Dropped);
}

void pump_backchannel_commands(LxmfManager& manager) {
  if (!manager.backchannel_command_rx) return;
  auto& commands = *manager.backchannel_command_rx;
  // Empties the channel in one call and never waits. Without a link command channel the loop still
  // runs on, so commands do not pile up.
  while (auto command = commands.try_recv()) {
    // A command dropped here drops its reply slot: the requester sees the send end unanswered.
    if (!manager.link_command_tx) continue;
    // Read before the command is moved away, for the log line only. Any command but a Send is
    // logged with an all-zero id.
    base::Hash16 link_id{};
    if (const auto* send = std::get_if<rns::link_service::LinkCommand::Send>(&command->command)) {
      link_id = send->link_id;
    }
    // A command the channel does not take is logged and not tried again.
    if (auto offered = manager.link_command_tx->try_send(std::move(*command)); !offered) {
      BASE_LOG(warn, kLxmfLogTarget, "failed to queue LXMF backchannel send command", {"link_id", base::to_hex(link_id)},
               {"error", std::string("backchannel command channel closed")});
    }
  }
}

}  // namespace corvanta::runtime
