/*
 * Answers probes with signed proofs and sends announces on request, from a single loop over the
 * responder's event channel. The loop hands an event to its handler, which builds a packet, sends
 * it as a command to the transport inbox and returns a ProbeStep. A packet that cannot be built
 * costs only that event, while a closed inbox or an ended event channel stops the loop. One event
 * is finished before the next is read.
 */
#include "rns-link-service/probe.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

namespace {

// Tells the loop whether to read another event; Stop comes only from probe_closed.
enum class ProbeStep { Next, Stop };

ProbeStep probe_closed() {
  BASE_LOG(debug, kProbeTarget, "probe responder: transport closed, exiting");
  return ProbeStep::Stop;
}

asio::awaitable<ProbeStep> probe_answer(const ProbeResponder& r, const transport::InboundPacket& packet) {
  auto proof = build_probe_proof(*r.identity, packet.raw.span());
  if (!proof) {
    const ProbeProofError& error = proof.error();
    // A packet that is not data is passed over without a log line; the other two kinds are logged.
    if (error.kind == ProbeProofError::Kind::BadHeader) {
      BASE_LOG(debug, kProbeTarget, "probe responder: bad header", {"error", error.message()});
    } else if (error.kind == ProbeProofError::Kind::SignFailed) {
      BASE_LOG(warn, kProbeTarget, "probe responder: sign failed", {"error", error.message()});
    }
    co_return ProbeStep::Next;
  }
  base::Hash16 trunc;
  // Bytes 0 and 1 are flags and hops, so the 16-byte truncated hash starts at 2. It is copied out
  // before the proof is moved, and becomes the outbound packet's destination hash.
  std::copy_n(proof->begin() + 2, trunc.size(), trunc.begin());
  transport::OutboundPacket out{base::Bytes(std::move(*proof)), trunc};
  transport::TransportCommand command = transport::cmd::OutboundAttached{std::move(out), packet.interface_id};
  if (!co_await r.inbox.send(std::move(command))) co_return probe_closed();
  BASE_LOG(debug, kProbeTarget, "probe responder: sent proof", {"dest", hex_of(r.destination.hash)},
           {"trunc", hex_of(trunc)}, {"implicit", true});
  co_return ProbeStep::Next;
}

asio::awaitable<ProbeStep> probe_announce(ProbeResponder& r, const transport::AnnounceRequested& request) {
  // A clock set before the epoch would give a negative time; it counts as 0.
  const double now = std::max(r.clock->now_timestamp(), 0.0);
  std::optional<base::ByteSpan> tag;
  if (request.tag) tag = base::ByteSpan(*request.tag);
  auto announce = identity::destination_announce(r.destination, *r.identity, request.path_response, tag, now);
  if (!announce) {
    BASE_LOG(warn, kProbeTarget, "probe responder: failed to build requested announce",
             {"error", announce.error().message()}, {"path_response", request.path_response});
    co_return ProbeStep::Next;
  }
  transport::OutboundPacket out{base::Bytes(std::move(*announce)), r.destination.hash};
  transport::TransportCommand command = transport::cmd::Outbound{std::move(out)};
  if (request.attached_interface) {
    auto& outbound = std::get<transport::cmd::Outbound>(command);
    // The packet is moved out of the Outbound held in command; the new value is complete before
    // the assignment destroys that alternative.
    command = transport::cmd::OutboundAttached{std::move(outbound.packet), *request.attached_interface};
  }
  if (!co_await r.inbox.send(std::move(command))) co_return probe_closed();
  co_return ProbeStep::Next;
}

}  // namespace

std::string ProbeError::text() const {
  switch (kind) {
    case Kind::PathTimeout:
      return "timed out waiting for path to destination";
    case Kind::ProbeTooLarge:
      return "probe size " + std::to_string(size) + " exceeds MTU " + std::to_string(mtu);
    case Kind::ProofTimeout:
      return "timed out waiting for proof";
    case Kind::Encryption:
      return "encryption failed: " + detail;
    case Kind::UnknownIdentity:
      return "destination's identity is not in the local announce cache";
    case Kind::TransportClosed:
      return "transport channel closed";
    case Kind::InvalidName:
      return "invalid destination name";
    case Kind::Internal:
      return "internal error: " + detail;
  }
  // Reached only when kind holds a value outside the enumerators.
  return "internal error: " + detail;
}

std::string ProbeProofError::message() const {
  switch (kind) {
    case Kind::BadHeader:
      return detail;
    case Kind::NotData:
      return "not a data packet";
    case Kind::SignFailed:
      return "the probe identity cannot sign";
  }
  return detail;
}

std::expected<base::ByteVec, ProbeProofError> build_probe_proof(const identity::Identity& identity,
                                                                base::ByteSpan probe) {
  // The header has to parse first: its packet type decides whether the probe is proved, and its
  // header type how the probe is hashed.
  auto parsed = wire::parse_packet_header(probe);
  if (!parsed) return std::unexpected(ProbeProofError{ProbeProofError::Kind::BadHeader, parsed.error().message()});
  if (parsed->header.packet_type != wire::PacketType::DATA) {
    return std::unexpected(ProbeProofError{ProbeProofError::Kind::NotData, {}});
  }
  const base::Hash32 hash = wire::packet_hash(probe, parsed->header.header_type);
  auto signature = identity::identity_sign(identity, hash);
  if (!signature) return std::unexpected(ProbeProofError{ProbeProofError::Kind::SignFailed, {}});
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::PROOF;
  // Only the first 16 hash bytes travel in the proof, though the signature covers all 32. A
  // 19-byte header and a 64-byte signature make 83 bytes.
  std::copy_n(hash.begin(), header.dest_hash.size(), header.dest_hash.begin());
  base::ByteVec proof = wire::pack_packet_header(header);
  proof.insert(proof.end(), signature->begin(), signature->end());
  return proof;
}

// Taken by value so that the coroutine's frame owns the responder. The handlers get references to
// it and to event, which hold because each handler is awaited before the iteration ends.
asio::awaitable<void> run_probe_responder(ProbeResponder responder) {
  for (;;) {
    auto event = co_await responder.events.recv();
    if (!event) {
      BASE_LOG(debug, kProbeTarget, "probe responder: event loop exited", {"dest", hex_of(responder.destination.hash)});
      co_return;
    }
    ProbeStep step = ProbeStep::Next;
    if (const auto* packet = std::get_if<transport::InboundPacket>(&*event)) {
      step = co_await probe_answer(responder, *packet);
    } else if (const auto* request = std::get_if<transport::AnnounceRequested>(&*event)) {
      step = co_await probe_announce(responder, *request);
    }
    if (step == ProbeStep::Stop) co_return;
  }
}

}  // namespace rns::link_service
