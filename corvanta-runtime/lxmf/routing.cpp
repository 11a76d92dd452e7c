/*
 * Turns the router's due messages into packets, link deliveries, deposits or further waits.
 * run_router_outbound_step copies what is known of keys, paths and links, lets the router decide
 * from that copy, and has the resulting actions carried out in order. Direct and opportunistic
 * messages are stamped first; an opportunistic one too large for a packet moves to the link route.
 * Actions work on the live manager, so an earlier one can change the paths or links a later one
 * meets. Links and deposits are started through the seams. Nothing here takes a lock, so the
 * caller must have the manager to itself.
 */
#include "corvanta-runtime/lxmf/routing.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_session.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime {

namespace {

using lxmf::DirectAttemptAction;
using lxmf::LinkReadiness;
using lxmf::LxmfMessage;

double routing_now(const LxmfManager& manager) { return manager.clock->now_timestamp(); }

// The message must have a hash; callers test for it first, since reading an empty optional is
// undefined.
std::string id_hex(const LxmfMessage& message) { return base::to_hex(*message.hash); }

// Appends `step` for a message with a hash that is not silent.
void add_step(StepRecords& steps, const LxmfMessage& message, bool silent, std::string_view step) {
  if (message.hash && !silent) steps.push_back({id_hex(message), std::string(step)});
}

// A terminal outcome: a silent message leaves the set, any other gets "failed".
void end_failed(LxmfManager& manager, const LxmfMessage& message, StepRecords& steps) {
  // Without a hash there is nothing to name in a step, so the message ends unreported.
  if (!message.hash) return;
  // The erase both asks and forgets: a count of 0 means the message was not silent and gets its
  // step, while a count of 1 has just removed the mark.
  if (manager.silent_message_hashes.erase(*message.hash) == 0) steps.push_back({id_hex(message), "failed"});
}

bool recent_inbound_link(const LxmfManager& manager, const base::Hash16& destination) {
  auto it = manager.inbound_link_sources.find(destination);
  if (it == manager.inbound_link_sources.end()) return false;
  // Measured on the monotonic clock, so setting the wall clock neither refreshes nor ages a link.
  // An age equal to the limit is still fresh.
  const auto age = manager.clock->now_mono() - it->second.noted_at;
  return age <= std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(kInboundLinkFreshSeconds));
}

void log_attempts_exhausted(const LxmfMessage& message) {
  BASE_LOG(warn, kLxmfLogTarget, "outbound message delivery attempts exhausted; failing it",
           {"msg", message.hash ? id_hex(message) : std::string()}, {"dest", base::to_hex(message.destination_hash)},
           {"attempts", message.delivery_attempts});
}

// The defaults describe a destination without a snapshot: neither present nor expired, one hop
// away. `expired` means that a snapshot exists but has run out, so it is never true together with
// `present`.
struct PathFactsNow {
  bool present = false;
  uint8_t hops = 1;
  bool expired = false;
  bool identity_known = false;
};

PathFactsNow path_facts(const LxmfManager& manager, const LxmfMessage& message, double now) {
  PathFactsNow facts;
  if (auto it = manager.path_snapshots.find(message.destination_hash); it != manager.path_snapshots.end()) {
    facts.present = it->second.expires > now;
    facts.expired = !facts.present;
    facts.hops = std::max<uint8_t>(it->second.hops, 1);
  }
  facts.identity_known = is_identity_known(manager, base::to_hex(message.destination_hash));
  return facts;
}

// Makes for an oversized message the decision that a direct one already brings along from the
// router's walk, but from the live manager.
lxmf::DirectAttemptResult decide(const LxmfManager& manager, LxmfMessage& message, const PathFactsNow& facts,
                                 double now) {
  lxmf::DirectAttemptContext context;
  // The path is handed over as a single byte, its hop count. It stays empty for an expired
  // snapshot as well as for a missing one.
  if (facts.present) context.path = base::ByteVec{facts.hops};
  context.hops = facts.hops;
  context.identity_known = facts.identity_known;
  context.readiness = direct_readiness(manager, message.destination_hash);
  return lxmf::process_delivery_attempt(message, context, now);
}

// Reads the hop cache, not the snapshots. A missing entry and a stored 0 both give 1.
uint8_t hops_from_cache(const LxmfManager& manager, const base::Hash16& destination) {
  auto it = manager.path_hops.find(destination);
  return it == manager.path_hops.end() || it->second == 0 ? uint8_t{1} : it->second;
}

// Whether the destination's cached link takes a message without a new link request.
bool link_may_carry(const LxmfManager& manager, const base::Hash16& destination) {
  if (!manager.link_delivery) return false;
  const auto status = lxmf::delivery_link_status(*manager.link_delivery, destination);
  // A link that is still being set up passes too; only a closed, idle-expired or failed one is
  // refused.
  return status && !status->idle_expired && status->link_state != rns::link::LinkState::Closed &&
         status->state != lxmf::DeliveryState::Failed;
}

// The walk decided on its copy of the paths, and a failure earlier in this tick may have
// dropped the path since: a link request without one goes out without a transport id, which no
// hub forwards. The message waits for the path instead, and the attempt it was counted is
// given back, since nothing was tried.
void wait_for_path_instead(LxmfManager& manager, LxmfMessage& message, lxmf::DirectAttemptResult decision, bool own) {
  const double now = routing_now(manager);
  // Only OpenLink is treated as having counted an attempt. A message at 2 attempts goes back to 1
  // after OpenLink and stays at 2 after SendNow.
  const bool counted = decision.action == DirectAttemptAction::OpenLink;
  const auto wait = [&](LxmfMessage& m) {
    if (counted && m.delivery_attempts > 0) m.delivery_attempts -= 1;
    m.next_attempt_at = now + kPathWaitSeconds;
    m.waiting_for_path = true;
    m.waiting_on_busy_link = false;
  };
  wait(message);
  // An owned message is queued again by the caller, so changing this copy is enough. Otherwise the
  // router's record, found by its hash, needs the same change, or it would keep the old due time
  // and count.
  if (own || !message.hash) return;
  auto& queue = manager.router.pending_outbound;
  auto record = std::find_if(queue.begin(), queue.end(), [&](const LxmfMessage& m) { return m.hash == message.hash; });
  if (record != queue.end()) wait(*record);
}

// The Direct and oversized routes after the decision. `own` is false for the router's copy.
void carry_out_direct(LxmfManager& manager, LxmfMessage message, lxmf::DirectAttemptResult decision,
                      const PathFactsNow& facts, bool own, bool oversized, bool silent, const RoutingSeams& seams,
                      StepRecords& steps) {
  const std::string dest = base::to_hex(message.destination_hash);
  const bool new_link =
      decision.action == DirectAttemptAction::OpenLink || decision.action == DirectAttemptAction::SendNow;
  // A message too large for the peer's backchannel comes here on every walk while it waits: the
  // wait is reported when it begins, not on each of them.
  bool reported = false;
  // A link that can still carry the message needs no path, so the path matters only when a new
  // link would have to be requested.
  if (new_link && !link_may_carry(manager, message.destination_hash) &&
      !link_path_known(manager, message.destination_hash)) {
    // Has to be read before the next call, which sets waiting_for_path and would make each wait
    // look like one already reported.
    reported = decision.action == DirectAttemptAction::SendNow && message.waiting_for_path;
    wait_for_path_instead(manager, message, decision, own);
    // The 0 asks for no path to be dropped; an expired snapshot still causes that in the branch
    // below.
    decision = {DirectAttemptAction::WaitForPath, 0};
  }
  switch (decision.action) {
    case DirectAttemptAction::WaitForLink:
      BASE_LOG(debug, kLxmfLogTarget,
               oversized ? "outbound LXMF: oversized Link delivery waiting for reusable Link"
                         : "outbound LXMF: Direct delivery waiting for reusable Link",
               {"dest", dest}, {"attempts", message.delivery_attempts});
      add_step(steps, message, silent, "sending_via_link");
      // When `own` is false the router still holds its record, and queueing this copy too would
      // send the message twice.
      if (own) lxmf::queue_outbound_message(manager.router, std::move(message));
      return;
    case DirectAttemptAction::WaitForPath: {
      // The stored path is dropped if the decision carries a non-zero value or the snapshot has
      // run out. With neither, the request leaves it alone.
      const bool drop = decision.value.value_or(0) != 0 || facts.expired;
      const char* reason = oversized                ? "oversized Link delivery path request"
                           : facts.identity_known ? "no current path"
                                                  : "destination identity unknown";
      request_path_rediscovery(manager, message.destination_hash, drop, reason, false);
      if (!reported) {
        BASE_LOG(warn, kLxmfLogTarget,
                 oversized ? "outbound LXMF: oversized Link delivery waiting for path"
                           : "outbound LXMF: Direct delivery waiting for path",
                 {"dest", dest}, {"attempts", message.delivery_attempts}, {"drop_existing", drop},
                 {"identity_known", facts.identity_known}, {"expired_snapshot", facts.expired});
      }
      // With an unknown identity the message waits without a step.
      if (facts.identity_known) add_step(steps, message, silent, "routing");
      if (own) lxmf::queue_outbound_message(manager.router, std::move(message));
      return;
    }
    case DirectAttemptAction::BudgetReached:
      BASE_LOG(warn, kLxmfLogTarget,
               oversized ? "outbound LXMF: oversized Link delivery attempt budget reached; deferring terminal failure"
                         : "outbound LXMF: Direct delivery attempt budget reached; deferring terminal failure",
               {"dest", dest}, {"attempts", message.delivery_attempts}, {"max_attempts", kMaxAttemptsShown});
      // Not a failure yet: no step is written, and an owned message goes back to the queue for a
      // later walk to settle.
      if (own) lxmf::queue_outbound_message(manager.router, std::move(message));
      return;
    case DirectAttemptAction::GiveUp:
      log_attempts_exhausted(message);
      // Both branches report the failure unless the message is silent; the oversized one also has
      // the message forgotten by the manager.
      if (oversized) {
        fail_outbound_message(manager, message.hash, steps);
      } else {
        end_failed(manager, message, steps);
      }
      return;
    case DirectAttemptAction::OpenLink:
    case DirectAttemptAction::SendNow: {
      // OpenLink carries the hop count in its value, raised to at least 1: 3 stays 3, while 0 or
      // no value gives 1. SendNow takes the cached count. Either is worked out before the message
      // is moved away below.
      const uint8_t hops = decision.action == DirectAttemptAction::OpenLink
                               ? std::max<uint8_t>(decision.value.value_or(1), 1)
                               : hops_from_cache(manager, message.destination_hash);
      if (seams.start_direct_delivery) seams.start_direct_delivery(manager, std::move(message), hops, !own, steps);
      return;
    }
  }
}

// Passes `own` as true, so the waiting outcomes put the message back in the queue. Facts and
// decision share one `now`, so a path cannot run out between them.
void route_oversized(LxmfManager& manager, LxmfMessage message, bool silent, const RoutingSeams& seams,
                     StepRecords& steps) {
  const double now = routing_now(manager);
  const auto facts = path_facts(manager, message, now);
  const auto decision = decide(manager, message, facts, now);
  carry_out_direct(manager, std::move(message), decision, facts, true, true, silent, seams, steps);
}

void send_opportunistic(LxmfManager& manager, LxmfMessage message, bool silent, const RoutingSeams& seams,
                        StepRecords& steps) {
  const double now = routing_now(manager);
  const std::string dest = base::to_hex(message.destination_hash);
  auto snapshot = manager.path_snapshots.find(message.destination_hash);
  const bool valid = snapshot != manager.path_snapshots.end() && snapshot->second.expires > now;
  // The first attempt goes out even without a path. Later ones wait when the path is missing or
  // expired, and at exactly 2 attempts even a valid path is dropped and looked for anew. That wait
  // raises the count to 3, so the next try sends if a path is there.
  if (message.delivery_attempts != 0) {
    std::optional<std::pair<const char*, bool>> wait;
    if (!valid) {
      wait = {"opportunistic pathless", false};
    } else if (message.delivery_attempts == 2) {
      wait = {"opportunistic rediscover", true};
    }
    if (wait) {
      message.delivery_attempts += 1;
      message.last_attempt_at = now;
      message.next_attempt_at = now + kPathWaitSeconds;
      request_path_rediscovery(manager, message.destination_hash, wait->second, wait->first, false);
      add_step(steps, message, silent, "routing");
      lxmf::queue_outbound_message(manager.router, std::move(message));
      return;
    }
  }
  BASE_LOG(info, kLxmfLogTarget, "outbound: identity lookup for destination", {"dest", dest},
           {"known", is_identity_known(manager, dest)}, {"total_known", manager.known_identities.size()});
  auto packed = lxmf::pack_lxmf_message(message);
  // The packing serves only as a check, since the packet is built from the message itself. An
  // opportunistic payload leaves out the leading 16-byte destination hash, so 16 bytes or fewer
  // would leave nothing to send.
  if (!packed || packed->size() <= 16) {
    BASE_LOG(warn, kLxmfLogTarget, "outbound LXMF: failed to pack opportunistic message", {"dest", dest},
             {"error", packed ? std::string("packed LXMF message missing opportunistic payload tail")
                              : packed.error().message()});
    return;
  }
  auto recipient = known_recipient(manager, dest);
  if (!recipient) {
    // Counted as an attempt although nothing is sent, unlike the direct route's missing path,
    // which gives its attempt back.
    message.delivery_attempts += 1;
    message.last_attempt_at = now;
    if (manager.router.transport_sender) {
      (void)manager.router.transport_sender->try_send(rns::transport::cmd::RequestPath{message.destination_hash});
    }
    message.next_attempt_at = now + kPathWaitSeconds;
    BASE_LOG(warn, kLxmfLogTarget, "outbound LXMF: destination key unknown, re-queuing", {"dest", dest},
             {"attempts", message.delivery_attempts}, {"error", "no identity key for destination " + dest});
    lxmf::queue_outbound_message(manager.router, std::move(message));
    return;
  }
  BASE_LOG(info, kLxmfLogTarget, "encrypting for destination — key found", {"dest", dest});
  std::optional<rns::crypto::Key32> ratchet;
  // A ratchet exactly at the age limit is still used. An older or missing one leaves the optional
  // empty, and the encryption falls back to the recipient's identity key.
  if (auto it = manager.received_ratchets.find(dest);
      it != manager.received_ratchets.end() && now - it->second.received <= kRatchetMaxAgeSeconds) {
    ratchet = it->second.ratchet;
  }
  auto packet = lxmf::build_opportunistic_packet(message, *recipient, ratchet);
  if (!packet) {
    using Kind = lxmf::OpportunisticError::Kind;
    // The packet's size is known only once it has been built, so the move to a link happens here
    // and not at the start.
    if (packet.error().kind == Kind::ExceedsMtu) {
      BASE_LOG(info, kLxmfLogTarget, "outbound LXMF packet exceeds MTU — routing to link delivery", {"dest", dest},
               {"packet_len", packet.error().packet_length}, {"mtu", lxmf::kPacketMtu});
      route_oversized(manager, std::move(message), silent, seams, steps);
    } else {
      BASE_LOG(warn, kLxmfLogTarget, "outbound LXMF: failed to pack opportunistic message", {"dest", dest},
               {"error", packet.error().message()});
    }
    return;
  }
  BASE_LOG(info, kLxmfLogTarget, "outbound LXMF: encrypted and sending opportunistic payload", {"dest", dest},
           {"encrypted_len", packet->raw.size()});
  // A silent message asks for no receipt.
  if (silent) packet->recipient_key.reset();
  if (auto sent = lxmf::send_opportunistic_packet(manager.router, message, *packet); !sent) {
    if (sent.error().kind == lxmf::OpportunisticError::Kind::TransportUnavailable) {
      BASE_LOG(error, kLxmfLogTarget, "transport unavailable; message dropped", {"dest", dest});
    } else {
      BASE_LOG(error, kLxmfLogTarget, "transport send failed; message dropped", {"dest", dest},
               {"error", sent.error().message()});
    }
    // A failed hand-over to the transport is final: the message is not queued again.
    if (message.hash) fail_outbound_message(manager, message.hash, steps);
    return;
  }
  if (!message.hash) return;
  if (silent) {
    // No receipt is awaited for a silent message, so its mark goes as soon as the packet is sent;
    // otherwise it would stay in the set.
    manager.silent_message_hashes.erase(*message.hash);
    return;
  }
  steps.push_back({id_hex(message), "sent"});
}

void route_direct(LxmfManager& manager, lxmf::OutboundAction action, bool silent, const RoutingSeams& seams,
                  StepRecords& steps) {
  LxmfMessage& message = action.message;
  const double now = routing_now(manager);
  auto decision = action.decision;
  // The router keeps its record of a direct message, so the waits in carry_out_direct must not
  // queue this copy.
  bool own = false;
  // The backchannel is tried only when no outbound delivery link is cached for the peer and link
  // commands can be sent. A message told to wait for its link is left waiting.
  if (decision.action != DirectAttemptAction::WaitForLink && manager.link_delivery &&
      !lxmf::delivery_link_status(*manager.link_delivery, message.destination_hash) &&
      lxmf::backchannel_status(*manager.link_delivery, message.destination_hash) && manager.link_command_tx) {
    // Kept so that a refused try costs no attempt: the count goes from 1 to 2 for the send and
    // back to 1 on refusal.
    const uint32_t attempts = message.delivery_attempts;
    message.delivery_attempts += 1;
    message.last_attempt_at = now;
    auto sent = lxmf::send_via_backchannel(*manager.link_delivery, message, message.destination_hash);
    if (sent) {
      if (seams.pump_backchannel_commands) seams.pump_backchannel_commands(manager);
      add_step(steps, message, silent, "reusing_backchannel");
      return;
    }
    message.delivery_attempts = attempts;
    BASE_LOG(debug, kLxmfLogTarget, "LXMF backchannel unavailable; falling back to outbound Direct link",
             {"dest", base::to_hex(message.destination_hash)}, {"error", sent.error().message()});
    // The router still holds its own record and retries it; a second copy would go twice. A
    // message too large for the backchannel goes on an outbound link now, else it never would.
    if (sent.error().kind != lxmf::BackchannelError::Kind::TooLarge) return;
  }
  const auto facts = path_facts(manager, message, now);
  carry_out_direct(manager, std::move(message), decision, facts, own, false, silent, seams, steps);
}

}  // namespace

// The snapshot must expire strictly later than now; one that ends at this instant counts as no
// path.
bool link_path_known(const LxmfManager& manager, const base::Hash16& destination) {
  const auto path = manager.path_snapshots.find(destination);
  return path != manager.path_snapshots.end() && path->second.expires > routing_now(manager);
}

bool is_silent(const LxmfManager& manager, const lxmf::LxmfMessage& message) {
  return message.hash && manager.silent_message_hashes.contains(*message.hash);
}

// Judges the outbound link alone. Without one, a fresh inbound link gives Busy, so no second link
// is requested at once. Unusable is tested before Ready, because an active link may already have
// expired from idleness. What remains, such as a link being set up or in the middle of a delivery,
// is Busy.
lxmf::LinkReadiness direct_readiness(const LxmfManager& manager, const base::Hash16& destination) {
  std::optional<lxmf::DeliveryLinkStatus> status;
  if (manager.link_delivery) status = lxmf::delivery_link_status(*manager.link_delivery, destination);
  if (!status) return recent_inbound_link(manager, destination) ? LinkReadiness::Busy : LinkReadiness::NoSession;
  if (status->link_state == rns::link::LinkState::Closed || status->idle_expired ||
      status->state == lxmf::DeliveryState::Failed) {
    return LinkReadiness::Unusable;
  }
  if (status->link_state == rns::link::LinkState::Active && status->state == lxmf::DeliveryState::Idle) {
    return LinkReadiness::Ready;
  }
  return LinkReadiness::Busy;
}

// Empty both for an unknown destination and for stored bytes that do not form a valid public key,
// so callers treat the two alike.
std::optional<rns::identity::Identity> known_recipient(const LxmfManager& manager, std::string_view destination_hex) {
  auto it = manager.known_identities.find(std::string(destination_hex));
  if (it == manager.known_identities.end()) return std::nullopt;
  auto identity = rns::identity::identity_from_public_key(it->second);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

// An empty result means an unknown recipient or a failed encryption; the caller cannot tell which.
// Ratchets follow the same age rule as in the opportunistic send.
std::optional<base::ByteVec> encrypt_for_destination(const LxmfManager& manager, std::string_view destination_hex,
                                                     base::ByteSpan plaintext) {
  auto recipient = known_recipient(manager, destination_hex);
  if (!recipient) return std::nullopt;
  BASE_LOG(info, kLxmfLogTarget, "encrypting for destination — key found", {"dest", std::string(destination_hex)});
  std::optional<rns::crypto::Key32> ratchet;
  if (auto it = manager.received_ratchets.find(std::string(destination_hex));
      it != manager.received_ratchets.end() && routing_now(manager) - it->second.received <= kRatchetMaxAgeSeconds) {
    ratchet = it->second.ratchet;
  }
  auto ciphertext = rns::identity::identity_encrypt(*recipient, plaintext, ratchet);
  if (!ciphertext) return std::nullopt;
  return std::move(*ciphertext);
}

// An empty result means the message has moved to the deferred stamps and the caller must leave it
// alone. Otherwise the returned message can be routed now, with or without a stamp.
std::optional<lxmf::LxmfMessage> apply_outbound_stamp(LxmfManager& manager, lxmf::LxmfMessage message) {
  if (message.stamp) return message;
  auto cost = lxmf::outbound_stamp_cost(manager.router.outbound_stamp_costs, message.destination_hash,
                                        routing_now(manager));
  // An unknown cost is treated like a cost of 0: the message goes without a stamp.
  if (!cost || *cost == 0) return message;
  message.stamp_cost = cost;
  const std::string dest = base::to_hex(message.destination_hash);
  std::optional<base::Hash32> id = message.message_id ? message.message_id : message.hash;
  if (!id) {
    // The computed hash is stored in both fields, so later steps name the message by the id its
    // stamp is deferred under. If packing fails, `id` stays empty and the inline stamp below is
    // used.
    if (auto payload = lxmf::pack_lxmf_payload(message)) {
      id = lxmf::compute_message_hash(message.destination_hash, message.source_hash, *payload);
      message.hash = id;
      message.message_id = id;
    }
  }
  if (id) {
    lxmf::defer_stamp_to_worker(manager.router.deferred_stamps, *id, std::move(message));
    BASE_LOG(info, kLxmfLogTarget, "stamp required; deferred to worker — delivery resumes when ready", {"dest", dest},
             {"cost", *cost});
    return std::nullopt;
  }
  BASE_LOG(warn, kLxmfLogTarget, "stamp needed but message has no id; generating inline", {"dest", dest},
           {"cost", *cost});
  // Reached only when the message had no id and its payload could not be packed. The stamp is
  // worked within this call, so the caller waits for it.
  lxmf::generate_outbound_stamp(message);
  return message;
}

// Leaves delivery_attempts as it is, so a caller that wants the try counted must raise it first.
// The path asked for is that of `destination`, which need not be the message's recipient. Without
// a transport sender the message is still queued.
void requeue_with_path_request(LxmfManager& manager, lxmf::LxmfMessage message, const base::Hash16& destination) {
  const double now = routing_now(manager);
  message.last_attempt_at = now;
  message.next_attempt_at = now + kPathWaitSeconds;
  if (manager.router.transport_sender) {
    (void)manager.router.transport_sender->try_send(rns::transport::cmd::RequestPath{destination});
  }
  lxmf::queue_outbound_message(manager.router, std::move(message));
}

void fail_outbound_message(LxmfManager& manager, const std::optional<base::Hash32>& message_hash,
                           StepRecords& steps) {
  if (!message_hash) return;
  // Silent messages are forgotten as well; only the step depends on the mark.
  forget_outbound_message(manager, *message_hash);
  if (manager.silent_message_hashes.erase(*message_hash) > 0) return;
  steps.push_back({base::to_hex(*message_hash), "failed"});
}

StepRecords route_outbound_actions(LxmfManager& manager, std::vector<lxmf::OutboundAction> actions,
                                   const RoutingSeams& seams) {
  using Kind = lxmf::OutboundActionKind;
  StepRecords steps;
  for (auto& action : actions) {
    // Ended and propagated messages are finished inside the switch by `continue`. Only the two
    // kinds that break go on to stamping and sending, so a propagated message does not pass
    // through apply_outbound_stamp here.
    switch (action.kind) {
      case Kind::AttemptsExhausted:
        log_attempts_exhausted(action.message);
        end_failed(manager, action.message, steps);
        continue;
      case Kind::Expired:
        BASE_LOG(warn, kLxmfLogTarget, "outbound message older than the outbound age limit; failing it",
                 {"msg", action.message.hash ? id_hex(action.message) : std::string()},
                 {"dest", base::to_hex(action.message.destination_hash)},
                 {"age_secs", routing_now(manager) - action.message.timestamp});
        end_failed(manager, action.message, steps);
        continue;
      case Kind::PropagatedDue:
        BASE_LOG(info, kLxmfLogTarget, "routing message via propagation node",
                 {"dest", base::to_hex(action.message.destination_hash)},
                 {"prop", base::to_hex(action.propagation_node)});
        if (seams.send_via_propagation_node) {
          seams.send_via_propagation_node(manager, std::move(action.message), action.propagation_node, steps);
        }
        continue;
      case Kind::OpportunisticDue:
      case Kind::DirectDecided:
        break;
    }
    auto stamped = apply_outbound_stamp(manager, std::move(action.message));
    if (!stamped) continue;
    // Asked after stamping, because apply_outbound_stamp may be what gives the message its hash,
    // and without one it never counts as silent.
    const bool silent = is_silent(manager, *stamped);
    if (action.kind == Kind::OpportunisticDue) {
      send_opportunistic(manager, std::move(*stamped), silent, seams, steps);
    } else {
      action.message = std::move(*stamped);
      route_direct(manager, std::move(action), silent, seams, steps);
    }
  }
  return steps;
}

// Copies the facts, so the router decides the whole walk from one fixed picture. The manager may
// change while the actions are carried out, which is why carry_out_direct checks the path again.
lxmf::OutboundWalkInputs outbound_walk_inputs(const LxmfManager& manager) {
  lxmf::OutboundWalkInputs inputs;
  for (const auto& [hex, key] : manager.known_identities) {
    auto bytes = base::from_hex(hex);
    // A key that does not decode to 16 bytes cannot name a destination and is left out.
    if (!bytes || bytes->size() != 16) continue;
    base::Hash16 hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    inputs.known_identities.insert(hash);
  }
  for (const auto& [hash, entry] : manager.path_snapshots) {
    // Expired snapshots are passed on with their expiry, leaving the comparison with the clock to
    // the router.
    inputs.paths[hash] = lxmf::PathFacts{entry.expires, entry.hops, entry.interface};
  }
  for (const auto& message : manager.router.pending_outbound) {
    if (message.method != lxmf::DeliveryMethod::Direct) continue;
    const auto& dest = message.destination_hash;
    // Nothing below changes while the inputs are built: one answer per destination.
    if (inputs.readiness.contains(dest)) continue;
    auto readiness = direct_readiness(manager, dest);
    const bool has_link = manager.link_delivery && lxmf::delivery_link_status(*manager.link_delivery, dest);
    // A message that just came over the peer's link marks it busy only until that link is known
    // as the peer's backchannel: a reply right after it would otherwise wait out the 3 s.
    if (!has_link && manager.link_delivery) {
      if (auto backchannel = lxmf::backchannel_status(*manager.link_delivery, dest)) {
        // Unfinished work, such as 1 message pending and 0 awaiting proof, makes the peer Busy. An
        // idle backchannel is Ready only with a link command channel, as route_direct does not use
        // it without one.
        readiness = backchannel->pending + backchannel->awaiting_proof > 0 ? LinkReadiness::Busy
                    : manager.link_command_tx                               ? LinkReadiness::Ready
                                                                            : LinkReadiness::NoSession;
      }
    }
    inputs.readiness[dest] = readiness;
  }
  return inputs;
}

StepRecords run_router_outbound_step(LxmfManager& manager, const RoutingSeams& seams, lxmf::PropagationNode* hosted) {
  auto actions = lxmf::router_outbound_step(manager.router, outbound_walk_inputs(manager));
  StepRecords steps;
  if (!actions.empty()) steps = route_outbound_actions(manager, std::move(actions), seams);
  // Runs on each step, even when nothing was due, and after routing, so it works on the queue as
  // the actions left it.
  lxmf::router_maintenance(manager.router, hosted, manager.last_stamp_cost_prune);
  return steps;
}

}  // namespace corvanta::runtime
