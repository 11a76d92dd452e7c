/*
 * Advances the telephony service by one waiting input at a time and carries out what the engine
 * decides. An input goes to its engine rule, the returned effects are run on the link they name,
 * and the result becomes a CallActivity or a StepFailure. Outgoing links move from the pending
 * table to the established one when their proof is accepted, while callers' links are held by the
 * link manager. Commands take a second path, which runs the same link effects and then publishes
 * the resulting events. Engine, link tables and transport queue are shared through the service.
 */
#include "lxst-telephony/engine_step/engine_step.hpp"

#include <utility>

#include "lxst-core/link_packets.hpp"
#include "lxst-telephony/service/publish.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-wire/packet.hpp"

namespace lxst::telephony {

namespace {

using EsErrorKind = TelephonyError::Kind;
using rns::transport::DestinationEvent;
using rns::transport::InboundPacket;
using rns::wire::PacketContext;
using rns::wire::PacketType;
using StepResult = std::expected<std::optional<CallActivity>, StepFailure>;

// Effects are passed along when a rule had already changed the engine before the failure, so that
// the receiver of the error can still learn what happened to the call.
StepResult es_fail(TelephonyError error, Effects effects = {}) {
  return std::unexpected(StepFailure{std::move(error), std::move(effects)});
}

// Queues the request without waiting; success means that the transport's queue accepted it, not
// that the destination is gone yet.
std::expected<void, TelephonyError> es_deregister(TelephonyService& service, const Hash16& link_id) {
  auto sent = service.core.transport.try_send(rns::transport::cmd::DeregisterDestination{link_id});
  if (!sent) return std::unexpected(transport_queue_error(sent.error().error));
  return {};
}

// Runs the rule's link effects and makes the activity; a failure keeps the rule's effects.
StepResult es_activity(TelephonyService& service, Effects effects, std::optional<ReceivedMedia> media = {}) {
  // Effects are lent here and moved only afterwards, since both the failure and the activity need
  // the full list.
  auto outcomes = run_link_effects(service, effects);
  if (!outcomes) return es_fail(std::move(outcomes.error()), std::move(effects));
  return CallActivity{std::move(effects), std::move(media), std::move(*outcomes)};
}

StepResult es_rule(TelephonyService& service, std::expected<Effects, TelephonyError> effects) {
  if (!effects) return es_fail(std::move(effects.error()));
  return es_activity(service, std::move(*effects));
}

StepResult es_packet_received(TelephonyService& service, const Hash16& link_id, base::ByteSpan plaintext) {
  // Checked before decoding, so data on a link the engine has let go of is refused whatever it
  // contains.
  if (!service.engine.call_links.contains(link_id)) return es_fail(TelephonyError::of(EsErrorKind::UnknownLink));
  auto packet = decode_lxst_packet(plaintext);
  if (!packet) return es_fail(TelephonyError::boundary(ReticulumBoundaryError::core(packet.error())));
  Effects effects;
  // A packet without signals bypasses the rule, which would refuse it when no call is active. Its
  // other content is still handed on as received media, with an empty effect list.
  if (!packet->signals.empty()) {
    auto ruled = on_signals_received(service.engine, link_id, packet->signals);
    if (!ruled) return es_fail(std::move(ruled.error()));
    effects = std::move(*ruled);
  }
  return es_activity(service, std::move(effects), ReceivedMedia{std::move(*packet), link_id});
}

TelephonyError es_header_error(const rns::wire::WireError& error) { return TelephonyError::link_operation(error.message()); }

// The callee's proof of a pending link: the link becomes active and moves to the established table.
StepResult es_proof(TelephonyService& service, const Hash16& link_id, base::ByteSpan payload) {
  // Takes the entry out of the table at once. The node owns the link until it is stored as
  // established, so a return on a failed check destroys it, and a second proof for the same id
  // meets UnknownLink.
  auto node = service.pending_outgoing.extract(link_id);
  if (node.empty()) return es_fail(TelephonyError::of(EsErrorKind::UnknownLink));
  OutgoingCallLink& call_link = node.mapped();
  rns::link::Link& link = call_link.link;
  // The key must be present and valid before the proof is verified against it; the dereference
  // below relies on the first half of this test.
  if (!link.peer_ed25519_public || !rns::crypto::ed25519_public_key_valid(*link.peer_ed25519_public)) {
    return es_fail(TelephonyError::link_proof_key(rns::crypto::KeyError{rns::crypto::KeyError::Kind::InvalidPublicKey}));
  }
  auto rtt = rns::link::validate_link_proof(link, payload, *link.peer_ed25519_public, service.now());
  if (!rtt) return es_fail(TelephonyError::link_proof(rtt.error()));
  // Validating the proof yields the payload of this packet, which tells the peer that the link is
  // up. If it cannot be queued, the link does not become established.
  auto sent = send_link_packet(service.core.transport, link_id, PacketContext::Lrrtt, *rtt);
  if (!sent) return es_fail(std::move(sent.error()));
  // Must precede the engine rule's effects: they find the link through this table, and a signal or
  // identification would otherwise fail with UnknownLink.
  service.core.established_outgoing.insert_or_assign(link_id, std::move(call_link));
  return es_activity(service, on_link_established(service.engine, link_id));
}

// The first pending link with a proof, a closed channel, or nothing.
std::optional<StepResult> es_poll_pending(TelephonyService& service) {
  if (service.pending_outgoing.empty()) return std::nullopt;
  // A copy of the ids keeps link_id valid after the entry it came from has been erased or
  // extracted.
  std::vector<Hash16> ids;
  ids.reserve(service.pending_outgoing.size());
  for (const auto& [id, _] : service.pending_outgoing) ids.push_back(id);
  for (const Hash16& link_id : ids) {
    auto it = service.pending_outgoing.find(link_id);
    if (it == service.pending_outgoing.end() || !it->second.packets) continue;
    auto taken = it->second.packets->try_recv();
    if (!taken) {
      // An empty channel only means nothing has arrived yet, so the next link gets its turn. Any
      // other error means the channel is closed, and the pending link is given up.
      if (taken.error().is_empty()) continue;
      service.pending_outgoing.erase(it);
      return es_fail(TelephonyError::of(EsErrorKind::LinkDestinationClosed));
    }
    const auto* packet = std::get_if<InboundPacket>(&*taken);
    if (packet == nullptr) continue;
    auto parsed = rns::wire::parse_packet_header(packet->raw.span());
    if (!parsed) return es_fail(es_header_error(parsed.error()));
    // Other packets are consumed and skipped. The size test asks for at least one byte after the
    // header: with a header of 20 bytes, a packet of 20 is passed over and one of 21 goes on to
    // validation.
    if (parsed->header.packet_type != PacketType::PROOF || parsed->header.dest_hash != link_id ||
        packet->raw.size() <= parsed->header_len) {
      continue;
    }
    return es_proof(service, link_id, packet->raw.span().subspan(parsed->header_len));
  }
  return std::nullopt;
}

StepResult es_outgoing_closed(TelephonyService& service, const Hash16& link_id) {
  service.core.established_outgoing.erase(link_id);
  auto deregistered = es_deregister(service, link_id);
  if (!deregistered) return es_fail(std::move(deregistered.error()));
  return es_activity(service, on_link_closed(service.engine, link_id));
}

StepResult es_outgoing_packet(TelephonyService& service, const Hash16& link_id, const InboundPacket& packet) {
  auto parsed = rns::wire::parse_packet_header(packet.raw.span());
  if (!parsed) return es_fail(es_header_error(parsed.error()));
  // Equal sizes are let through here, unlike in the proof check, so a packet with an empty payload
  // still reaches the switch.
  if (parsed->header.dest_hash != link_id || packet.raw.size() < parsed->header_len) return std::nullopt;
  auto it = service.core.established_outgoing.find(link_id);
  if (it == service.core.established_outgoing.end()) return es_fail(TelephonyError::of(EsErrorKind::UnknownLink));
  rns::link::Link& link = it->second.link;
  const base::ByteSpan payload = packet.raw.span().subspan(parsed->header_len);
  switch (parsed->header.context) {
    case PacketContext::LinkClose:
      // A close that the link does not accept is ignored and the link stays in use.
      if (!rns::link::handle_link_close(link, payload)) return std::nullopt;
      return es_outgoing_closed(service, link_id);
    case PacketContext::Keepalive:
      link.last_inbound = service.now();
      link.last_keepalive = link.last_inbound;
      // A keepalive is enough to revive a link that had gone stale; links in other states keep
      // their state.
      if (link.state == rns::link::LinkState::Stale) {
        link.state = rns::link::LinkState::Active;
        link.stale_since.reset();
      }
      return std::nullopt;
    case PacketContext::None: {
      if (!link.derived_key) return es_fail(TelephonyError::link_operation("decryption failed"));
      auto plaintext = rns::link::link_decrypt(*link.derived_key, payload);
      if (!plaintext) return es_fail(TelephonyError::link_operation("decryption failed"));
      // Set only after decryption succeeded, so undecryptable data does not count as a sign of
      // life.
      link.last_inbound = service.now();
      return es_packet_received(service, link_id, *plaintext);
    }
    default:
      return std::nullopt;
  }
}

// The first established link whose channel has something decides the step.
std::optional<StepResult> es_poll_established(TelephonyService& service) {
  for (auto& [link_id, call_link] : service.core.established_outgoing) {
    if (!call_link.packets) continue;
    auto taken = call_link.packets->try_recv();
    if (!taken) {
      if (taken.error().is_empty()) continue;
      // Copied because link_id refers to the key inside the entry that is about to be erased. The
      // loop is left right after the erase, so its iterator is not used again.
      const Hash16 id = link_id;
      service.core.established_outgoing.erase(id);
      return es_activity(service, on_link_closed(service.engine, id));
    }
    const Hash16 id = link_id;
    if (const auto* packet = std::get_if<InboundPacket>(&*taken)) return es_outgoing_packet(service, id, *packet);
    // Some other event was consumed: the outer optional is set to say that this step is spent, and
    // the empty inner one that it produced no activity. The plain nullopt below means that no link
    // had anything waiting.
    return StepResult(std::nullopt);
  }
  return std::nullopt;
}

uint8_t es_outcome_of(CallEffect::Kind kind) {
  switch (kind) {
    case CallEffect::Kind::SendSignal:
      return LinkOutcome::SignalSent;
    case CallEffect::Kind::IdentifyOnLink:
      return LinkOutcome::IdentitySent;
    // Stands for CloseLink, the one kind left over, since effects that do not concern a link are
    // filtered out before this is reached.
    default:
      return LinkOutcome::LinkClosed;
  }
}

bool es_is_link_effect(CallEffect::Kind kind) {
  return kind == CallEffect::Kind::SendSignal || kind == CallEffect::Kind::IdentifyOnLink ||
         kind == CallEffect::Kind::CloseLink;
}

// Carries out one effect on a link record; a close of a closed or keyless link sends nothing.
std::expected<LinkOutcome, TelephonyError> es_on_link(TelephonyService& service, rns::link::Link& link,
                                                      const CallEffect& effect) {
  // Worked out before the effect is applied, so that it describes the link as it was and not as
  // the close leaves it.
  const bool sends_close = link.state != rns::link::LinkState::Closed && link.derived_key.has_value();
  auto applied = apply_link_effect(service.core.transport, link, service.core.identity, effect);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (effect.kind == CallEffect::Kind::CloseLink && !sends_close) return LinkOutcome{};
  return LinkOutcome{es_outcome_of(effect.kind), link.link_id};
}

// A caller's link we closed leaves the link manager, which deregisters it. Its closed input is
// not raised: the engine already let go of the link.
void es_release_incoming(TelephonyService& service, const Hash16& link_id) {
  // With the sender taken out, remove_link has no channel on which to report the closing; it is
  // put back straight afterwards so that later closings are reported again.
  auto closed_tx = std::exchange(service.links.link_closed_tx, std::nullopt);
  rns::link_service::remove_link(service.links, link_id, rns::link::LinkCloseReason::DestinationClosed, false);
  service.links.link_closed_tx = std::move(closed_tx);
}

// Looks for the link among the callers' links, then for a close among the pending ones, and last
// among the established outgoing ones. Effects that do not concern a link give an empty outcome.
std::expected<LinkOutcome, TelephonyError> es_run_link_effect(TelephonyService& service, const CallEffect& effect) {
  if (!es_is_link_effect(effect.kind)) return LinkOutcome{};
  const Hash16& link_id = effect.link_id;
  const bool closing = effect.kind == CallEffect::Kind::CloseLink;
  if (auto incoming = service.links.links.find(link_id); incoming != service.links.links.end()) {
    auto outcome = es_on_link(service, incoming->second.link, effect);
    // Released only once the close has been applied; on an error the link stays with the manager.
    if (outcome && closing) es_release_incoming(service, link_id);
    return outcome;
  }
  // A pending link is dropped and deregistered without a packet being sent. A signal or
  // identification for it is not handled here and ends in UnknownLink below.
  if (closing) {
    if (auto pending = service.pending_outgoing.find(link_id); pending != service.pending_outgoing.end()) {
      service.pending_outgoing.erase(pending);
      auto deregistered = es_deregister(service, link_id);
      if (!deregistered) return std::unexpected(std::move(deregistered.error()));
      return LinkOutcome{};
    }
  }
  auto outgoing = service.core.established_outgoing.find(link_id);
  if (outgoing == service.core.established_outgoing.end()) return std::unexpected(TelephonyError::of(EsErrorKind::UnknownLink));
  auto outcome = es_on_link(service, outgoing->second.link, effect);
  if (!outcome || !closing) return outcome;
  // The close has to be applied first, since it works on the link record that this erase destroys.
  service.core.established_outgoing.erase(outgoing);
  auto deregistered = es_deregister(service, link_id);
  if (!deregistered) return std::unexpected(std::move(deregistered.error()));
  return outcome;
}

}  // namespace

// Handles at most one event and returns whether it did, so a caller can repeat it until it returns
// false.
bool poll_link_destination(TelephonyService& service) {
  auto event = service.links.inbound_rx.try_recv();
  if (!event) return false;
  rns::link_service::handle_link_event(service.links, std::move(*event));
  return true;
}

// Handles at most one input per call, and the order of the checks matters because the inputs wait
// in separate channels. A new link is taken before an identification, which would otherwise be
// refused as coming from an unknown link, and data before closings, so packets already queued are
// handled first. An empty result can also mean that an input was consumed without producing
// activity.
std::expected<std::optional<CallActivity>, StepFailure> poll_call_engine(TelephonyService& service) {
  EngineInputs& inputs = service.inputs;
  if (auto link_id = inputs.established.try_recv()) {
    return es_activity(service, on_link_established(service.engine, *link_id));
  }
  if (auto identified = inputs.identified.try_recv()) {
    return es_rule(service, on_caller_identified(service.engine, identified->link_id, identified->identity_hash));
  }
  if (auto data = inputs.data.try_recv()) {
    // LXST packets are not proven: the ticket is dropped unfired.
    return es_packet_received(service, data->link_id, data->data);
  }
  if (auto link_id = inputs.closed.try_recv()) {
    return es_activity(service, on_link_closed(service.engine, *link_id));
  }
  if (auto pending = es_poll_pending(service)) return std::move(*pending);
  if (auto established = es_poll_established(service)) return std::move(*established);
  return std::nullopt;
}

// Gives one outcome per effect at the same index, empty where no link was involved. Answering a
// call yields five effects, of which the second and fourth are signals, so outcomes 1 and 3 are
// SignalSent and the other three are empty. The first failure ends the run: effects before it stay
// applied, and those after it are not tried.
std::expected<std::vector<LinkOutcome>, TelephonyError> run_link_effects(TelephonyService& service,
                                                                         const Effects& effects) {
  std::vector<LinkOutcome> outcomes;
  outcomes.reserve(effects.size());
  for (const CallEffect& effect : effects) {
    auto outcome = es_run_link_effect(service, effect);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    outcomes.push_back(*outcome);
  }
  return outcomes;
}

// Effects are taken by value so that they live in the coroutine's frame; the service is a
// reference and must outlive the await.
asio::awaitable<std::expected<void, TelephonyError>> apply_call_effects(TelephonyService& service, Effects effects) {
  auto outcomes = run_link_effects(service, effects);
  std::vector<TelephonyEvent> events;
  // The effects are copied because they are read again just below. Moving the list out leaves
  // outcomes holding a value, so the later tests on it still tell success from failure.
  if (outcomes) events.emplace_back(CallActivity{effects, std::nullopt, std::move(*outcomes)});
  for (TelephonyEvent& event : effects_to_events(effects)) events.push_back(std::move(event));
  for (TelephonyEvent& event : service.update_deadline()) events.push_back(std::move(event));
  // Comes last, after the deadline update, so that listeners end up with the state in which all of
  // this left the call.
  events.emplace_back(event::CallStateChanged{call_snapshot(service.engine)});
  if (!outcomes) {
    // The error first, then what the voice service must still learn of the call.
    events.insert(events.begin(), TelephonyEvent(ServiceError{outcomes.error().message()}));
  }
  const bool delivered = co_await publish_all(service, std::move(events));
  // A failed link effect takes precedence over a failed delivery when both occur.
  if (!outcomes) co_return std::unexpected(std::move(outcomes.error()));
  if (!delivered) co_return std::unexpected(TelephonyError::of(EsErrorKind::EventQueueClosed));
  co_return std::expected<void, TelephonyError>{};
}

// Picks out the two kinds that have an event of their own. Hanging up a ringing call gives four
// effects, a signal, a close, CallEnding and CallEnded, and only the last becomes an event here.
std::vector<TelephonyEvent> effects_to_events(const Effects& effects) {
  std::vector<TelephonyEvent> events;
  for (const CallEffect& effect : effects) {
    if (effect.kind == CallEffect::Kind::IncomingCall) {
      events.emplace_back(event::IncomingCall{effect.link_id, effect.identity_hash});
    } else if (effect.kind == CallEffect::Kind::CallEnded) {
      events.emplace_back(event::CallEnded{effect.reason, effect.link_id});
    }
  }
  return events;
}

}  // namespace lxst::telephony
