/*
 * Takes what the link-delivery engine reports and brings the manager's tables, the router queue
 * and the step records into line with it. apply_link_delivery_outcome picks one handler by the
 * outcome's type, and the handlers find the message by its hash in the tables for silent messages,
 * deposits in flight and tracked Direct sends. A failure first meets the retry window, and only a
 * message still inside it, or not tracked, goes on to the retry rules for links. Progress events
 * take a separate path: drain_delivery_progress turns them into records and empties the engine's
 * list.
 */
#include "corvanta-runtime/lxmf/delivery_states.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/lxmf/propagated.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_session.hpp"
#include "lxmf-core/router.hpp"

namespace corvanta::runtime {
namespace {

using lxmf::DeliveryStep;

// Matches index 2, "resource", in the table of delivery_progress_record; the two must stay in
// step.
constexpr uint8_t kRepresentationResource = 2;

// Takes the router's own record of the message out of its queue, if it is there.
std::optional<lxmf::LxmfMessage> take_router_record(LxmfManager& manager, const base::Hash32& hash) {
  auto& queue = manager.router.pending_outbound;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const lxmf::LxmfMessage& m) { return m.hash == hash; });
  if (it == queue.end()) return std::nullopt;
  // The message is moved out before the erase, which destroys the element and invalidates the
  // iterator.
  lxmf::LxmfMessage record = std::move(*it);
  queue.erase(it);
  return record;
}

void push_step(StepRecords& steps, const base::Hash32& hash, std::string_view step) {
  steps.push_back({base::to_hex(hash), std::string(step)});
}

// The checks run in a fixed order: silent first, so such a message leaves neither a step nor a
// deposit success, then deposit, then plain delivery. A message without a hash cannot be matched
// to anything and is ignored.
void apply_delivered(LxmfManager& manager, const lxmf::LinkDelivered& delivered, StepRecords& steps) {
  if (!delivered.message_hash) return;
  const base::Hash32 hash = *delivered.message_hash;
  forget_outbound_message(manager, hash);
  if (manager.silent_message_hashes.erase(hash) > 0) return;
  // extract removes the entry and hands over its node in one step. An empty handle means the
  // message was not a deposit.
  if (auto deposit = manager.propagated_in_flight.extract(hash); !deposit.empty()) {
    manager.deposit_successes.push_back(deposit.mapped());
    push_step(steps, hash, "propagated");
    return;
  }
  // The step is reported whether or not the router still held a record.
  if (auto record = take_router_record(manager, hash)) record->state = kMessageStateDelivered;
  push_step(steps, hash, "delivered");
}

// The log line comes before the hash check, so a rejection that names no message still leaves a
// trace.
void apply_rejected(LxmfManager& manager, const lxmf::LinkRejected& rejected, StepRecords& steps) {
  BASE_LOG(warn, kLxmfLogTarget, "link delivery rejected", {"dest", base::to_hex(rejected.destination)},
           {"reason", rejected.reason});
  if (!rejected.message_hash) return;
  const base::Hash32 hash = *rejected.message_hash;
  forget_outbound_message(manager, hash);
  if (manager.silent_message_hashes.erase(hash) > 0) return;
  // A rejected deposit is no longer in flight either.
  manager.propagated_in_flight.erase(hash);
  if (auto record = take_router_record(manager, hash)) record->state = lxmf::kMessageStateRejected;
  push_step(steps, hash, "rejected");
}

// Takes the outcome by value because the message in it may be moved on into the retry queue.
void apply_failed(LxmfManager& manager, lxmf::LinkFailed failed, StepRecords& steps) {
  BASE_LOG(warn, kLxmfLogTarget, "link delivery failed", {"dest", base::to_hex(failed.destination)},
           {"reason", failed.reason});
  // Copied first, as the message is moved away below. It is the message's own recipient, while
  // failed.destination is where the link went, which for a deposit is the node.
  const base::Hash16 destination = failed.message.destination_hash;
  // Without a hash there is no step to report, but the message can still be tried again.
  if (!failed.message_hash) {
    (void)retry_router_owned_after_link_failure(manager, std::move(failed.message), destination, failed.reason,
                                                failed.link_started_at);
    return;
  }
  const base::Hash32 hash = *failed.message_hash;
  // A silent message ends here: it gets no step and no further try.
  if (manager.silent_message_hashes.erase(hash) > 0) return;
  if (auto deposit = manager.propagated_in_flight.extract(hash); !deposit.empty()) {
    manager.deposit_failures.push_back({deposit.mapped(), failed.reason});
    forget_outbound_message(manager, hash);
    push_step(steps, hash, "failed");
    return;
  }
  // Gets a copy, so the message is still whole for the retry below. Asked first, because the retry
  // would otherwise queue a message again after its 45 seconds are over.
  if (check_direct_retry_window(manager, failed.message, destination, failed.reason, steps)) return;
  // On a retry the hash is not forgotten, so the window goes on counting from the first tracked
  // time instead of starting again with each try.
  if (retry_router_owned_after_link_failure(manager, std::move(failed.message), destination, failed.reason,
                                            failed.link_started_at)) {
    push_step(steps, hash, "routing");
  } else {
    forget_outbound_message(manager, hash);
    push_step(steps, hash, "failed");
  }
}

}  // namespace

// The resource stages apply only to representation 2; the same steps for anything else are told as
// plain sending.
std::string_view delivery_stage_name(const lxmf::LinkDeliveryEvent& event) {
  const bool resource = event.representation == kRepresentationResource;
  switch (event.step) {
    case DeliveryStep::Establishing:
      return "link_establishing";
    case DeliveryStep::LinkReady:
      return resource ? "resource_link_ready" : "sending_via_link";
    case DeliveryStep::Sending:
      return "sending_via_link";
    case DeliveryStep::ReusingDirectLink:
      return "reusing_direct_link";
    case DeliveryStep::ReusingBackchannel:
      return "reusing_backchannel";
    case DeliveryStep::ResourceAdvertised:
      return resource ? "resource_advertised" : "sending_via_link";
    case DeliveryStep::ResourceTransferring:
      // For a resource, 0.989 is still "resource_transferring" and 0.99 is
      // "resource_waiting_for_proof". A missing progress counts as 0.0.
      if (!resource) return "sending_via_link";
      // Every event the engine queues carries the flag, so the progress alone decides.
      return event.state == lxmf::DeliveryState::AwaitingProof || event.progress.value_or(0.0) >= 0.99
                 ? "resource_waiting_for_proof"
                 : "resource_transferring";
    case DeliveryStep::AwaitingProof:
      return resource ? "resource_waiting_for_proof" : "sending_via_link";
    case DeliveryStep::Delivered:
      return "delivered";
    case DeliveryStep::Rejected:
      return "rejected";
    case DeliveryStep::Failed:
      return "failed";
  }
  // Reached only when the step holds a value outside the cases above.
  return "sending_via_link";
}

DeliveryProgressRecord delivery_progress_record(const lxmf::LinkDeliveryEvent& event) {
  static constexpr std::string_view kRepresentations[] = {"unknown", "packet", "resource"};
  DeliveryProgressRecord record;
  record.flag = 1;
  record.progress = event.progress.value_or(0.0);
  // An event without a hash gets an empty id; drain_delivery_progress filters those out
  // beforehand.
  record.message_id = event.message_hash ? base::to_hex(*event.message_hash) : std::string();
  record.destination = base::to_hex(event.destination);
  record.link_id = base::to_hex(event.link_id);
  record.detail = event.reason;
  record.stage = std::string(delivery_stage_name(event));
  record.method = event.propagated ? "propagated" : "direct";
  // A value above 2 falls back to "unknown", which keeps the index inside the table of three.
  record.representation = std::string(kRepresentations[event.representation <= 2 ? event.representation : 0]);
  record.queued = event.queued;
  record.in_flight = event.in_flight;
  record.attempts = event.attempts;
  return record;
}

// std::get in the last branch throws for any type but LinkFailed, so a new kind of outcome needs a
// branch of its own before it. A returned message was never tried and therefore produces no step.
void apply_link_delivery_outcome(LxmfManager& manager, lxmf::LinkDeliveryOutcome outcome, StepRecords& steps) {
  if (auto* delivered = std::get_if<lxmf::LinkDelivered>(&outcome)) {
    apply_delivered(manager, *delivered, steps);
  } else if (auto* rejected = std::get_if<lxmf::LinkRejected>(&outcome)) {
    apply_rejected(manager, *rejected, steps);
  } else if (auto* returned = std::get_if<lxmf::LinkReturned>(&outcome)) {
    return_untried_message(manager, std::move(returned->message));
  } else {
    apply_failed(manager, std::move(std::get<lxmf::LinkFailed>(outcome)), steps);
  }
}

bool check_direct_retry_window(LxmfManager& manager, lxmf::LxmfMessage copy, const base::Hash16& destination,
                               std::string_view reason, StepRecords& steps) {
  if (!copy.hash) return false;
  const base::Hash32 hash = *copy.hash;
  auto tracked = manager.direct_sends.find(hash);
  if (tracked == manager.direct_sends.end()) return false;
  const double now = manager.clock->now_timestamp();
  const double age = now - tracked->second;
  // The limit itself is outside the window: an age of 44.9 returns false and the caller may retry,
  // while 45.0 goes on to move or fail the message.
  if (age < kDirectRetryWindowSeconds) return false;
  // The router's record is preferred to the engine's copy. Taking it also empties its place in the
  // queue, so the message cannot be sent a second time from there.
  lxmf::LxmfMessage message = take_router_record(manager, hash).value_or(std::move(copy));
  const bool automatic = manager.auto_sends.contains(hash);
  const auto node = manager.router.outbound_propagation_node;
  const std::string dest = base::to_hex(destination);
  // All three must hold: propagation switched on, the method chosen automatically, and a node to
  // deposit at. Otherwise the message fails below.
  if (manager.propagation_enabled && automatic && node) {
    BASE_LOG(warn, kLxmfLogTarget, "direct link retry window exceeded; elevating Auto send to propagation",
             {"dest", dest}, {"prop", base::to_hex(*node)}, {"reason", std::string(reason)},
             {"attempts", message.delivery_attempts}, {"age_secs", age});
    message.method = lxmf::DeliveryMethod::Propagated;
    // The deposit starts with a clean count and no waiting time left over from the Direct tries.
    // The log line above still shows the old count.
    message.delivery_attempts = 0;
    message.last_attempt_at = 0.0;
    message.next_attempt_at = 0.0;
    message.progress = 0.0;
    // Ends the Direct tracking, so a later failure of the deposit is not measured against this
    // window.
    forget_outbound_message(manager, hash);
    send_via_propagation_node(manager, std::move(message), *node, steps);
    return true;
  }
  BASE_LOG(warn, kLxmfLogTarget, "direct link retry window exceeded; failing outbound message", {"dest", dest},
           {"reason", std::string(reason)}, {"attempts", message.delivery_attempts}, {"age_secs", age},
           {"propagation_enabled", manager.propagation_enabled}, {"propagation_ready", node.has_value()},
           {"auto_fallback", automatic});
  forget_outbound_message(manager, hash);
  push_step(steps, hash, "failed");
  return true;
}

// Events without a message hash are dropped, since a record could not be tied to a message. The
// list is cleared afterwards, so no event is recorded twice.
void drain_delivery_progress(LxmfManager& manager) {
  if (!manager.link_delivery) return;
  auto& events = manager.link_delivery->events;
  for (const auto& event : events) {
    if (event.message_hash) manager.delivery_progress_records.push_back(delivery_progress_record(event));
  }
  events.clear();
}

}  // namespace corvanta::runtime
