// The packets of the download link and the tick's step handling.

#include <msgpack.hpp>

#include "lxmf-core/propagation/client.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf {

namespace {

using rns::wire::PacketContext;
using rns::wire::PacketType;

// Whether `payload` decrypts with the link keys to at least `min_size` bytes; with `prefix`,
// starting with it.
bool pcp_decrypts(const PropagationClient& client, base::ByteSpan payload, size_t min_size,
                  std::optional<base::ByteSpan> prefix = std::nullopt) {
  // No derived key means the link is not established yet, so nothing can count as coming from its
  // other end.
  if (!client.link || !client.link->link().derived_key) return false;
  auto plain = rns::link::link_decrypt(*client.link->link().derived_key, payload);
  // The size check also guards the comparison below: a caller passing `prefix` gives at least its
  // length as `min_size`, so `plain` is long enough.
  if (!plain || plain->size() < min_size) return false;
  return !prefix || std::equal(prefix->begin(), prefix->end(), plain->begin());
}

void pcp_on_proof(PropagationClient& client, base::ByteSpan raw, const PropagationKeyLookup& known_key) {
  // A proof matters just while the link is being established; a repeated one later is ignored. If
  // the node's key is not known, the download keeps waiting.
  if (client.download_step != DownloadStep::LinkEstablishing || !client.node_hash || !known_key) return;
  if (auto key = known_key(*client.node_hash)) handle_propagation_link_proof(client, raw, *key);
}

// Responses and resource traffic, through the link's response wait.
void pcp_on_session_packet(PropagationClient& client, base::ByteSpan raw) {
  rns::link_service::LinkClientStep step = client.link->on_packet(raw, client.clock->now_mono());
  // Packets the session wants sent go out before the outcome is handled, because handling it may
  // queue the next request.
  for (auto& packet : step.sends) {
    queue_propagation_client_packet(client, std::move(packet), *client.link_id);
  }
  // The outcome is nested: absent means the session is still waiting, present but empty means the
  // transfer failed, and otherwise it holds the response bytes.
  if (!step.outcome) return;
  if (!*step.outcome) {
    client.download_step = DownloadStep::Failed;
    return;
  }
  handle_get_response(client, **step.outcome);
}

}  // namespace

void handle_propagation_link_close(PropagationClient& client, const base::Hash16& link_id,
                                   std::optional<base::ByteSpan> close_data) {
  if (!client.link || client.link_id != link_id) return;
  if (!close_data) {
    // `link_id` stays set on purpose. The next poll finds Failed and releases the client, which
    // deregisters that id.
    client.link.reset();  // gone at the transport; nothing left to close
    client.download_step = DownloadStep::Failed;
    return;
  }
  // A close counts when it decrypts with the link keys and starts with this link's own id;
  // otherwise the download goes on untouched.
  if (!pcp_decrypts(client, *close_data, link_id.size(), base::ByteSpan(link_id))) return;
  // The packet is put together again from its still encrypted payload, so the session can process
  // the close and update its own link state.
  base::ByteVec raw = rns::wire::pack_packet_header({.destination_type = rns::wire::DestinationType::LINK,
                                                     .packet_type = PacketType::DATA,
                                                     .context = PacketContext::LinkClose,
                                                     .dest_hash = link_id});
  base::append(raw, *close_data);
  (void)client.link->on_packet(raw, client.clock->now_mono());
  client.download_step = DownloadStep::Failed;
}

void handle_propagation_client_packet(PropagationClient& client, base::ByteSpan raw,
                                      const PropagationKeyLookup& known_key) {
  auto parsed = rns::wire::parse_packet_header(raw);
  // Packets for another link id, such as late ones from an earlier download, stop here. The checks
  // also let the handlers below dereference `link` and `link_id`.
  if (!parsed || !client.link_id || parsed->header.dest_hash != *client.link_id || !client.link) return;
  const base::ByteSpan payload = raw.subspan(parsed->header_len);
  const PacketContext context = parsed->header.context;
  if (parsed->header.packet_type == PacketType::PROOF &&
      (context == PacketContext::Lrproof || context == PacketContext::None)) {
    return pcp_on_proof(client, raw, known_key);
  }
  switch (context) {
    case PacketContext::Response:
      // A forged answer is dropped; only a garbled resource fails the download.
      if (pcp_decrypts(client, payload, 0)) pcp_on_session_packet(client, raw);
      return;
    case PacketContext::Resource:
    case PacketContext::ResourceAdv:
    case PacketContext::ResourceHmu:
      return pcp_on_session_packet(client, raw);
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl:
      // These two contexts end the transfer, so the payload must decrypt to at least 32 bytes
      // before the download is failed.
      if (pcp_decrypts(client, payload, 32)) client.download_step = DownloadStep::Failed;
      return;
    case PacketContext::LinkClose:
      return handle_propagation_link_close(client, *client.link_id, payload);
    default:
      return;
  }
}

namespace {

bool pcp_deadline_passed(const PropagationClient& client) {
  // Strictly greater: at exactly 120 seconds the default timeout has not passed. Without a start
  // time there is no deadline.
  return client.started_at && client.clock->now_mono() - *client.started_at > client.download_timeout;
}

// Closes the link, queues its deregistration and then sets the step, which closing leaves
// unchanged. Downloaded messages remain in the client for the caller.
void pcp_release(PropagationClient& client, DownloadStep next) {
  on_propagation_client_link_closed(client);
  client.download_step = next;
}

void pcp_request_list(PropagationClient& client, const rns::identity::Identity* local, bool identify) {
  // Identification is queued ahead of the list request, so the node can know who is asking when it
  // reads the request.
  if (!client.identified && identify && local && client.link && client.link_id) {
    if (auto raw = client.link->identify_packet(*local)) {
      queue_propagation_client_packet(client, std::move(*raw), *client.link_id);
    }
  }
  // Set even if no identity was sent, so the attempt is made once per download.
  client.identified = true;
  // A MessagePack array of two nils: no wanted ids and no held ids, which asks for the list.
  const base::ByteVec list{0x92, 0xC0, 0xC0};
  client.download_step = send_get_request(client, list) ? DownloadStep::ListRequested : DownloadStep::Failed;
}

}  // namespace

DownloadStep poll_propagation_client(PropagationClient& client,
                                     base::Receiver<rns::transport::DestinationEvent>& inbound,
                                     const PropagationKeyLookup& known_key, const rns::identity::Identity* local,
                                     bool identify) {
  retry_propagation_deregistrations(client);
  while (auto event = inbound.try_recv()) {
    if (auto* packet = std::get_if<rns::transport::InboundPacket>(&*event)) {
      handle_propagation_client_packet(client, packet->raw.span(), known_key);
    }
  }
  // The step is read after the packets and before the transitions below. A finished download is
  // therefore reported once as Complete or Failed, while the client itself is already back at
  // Idle.
  const DownloadStep found = client.download_step;
  // The deadline comes before the step handling, so an expired download sends no list request. One
  // that is still running becomes Failed now and is reported as such by the next poll; one that
  // had ended goes straight to Idle.
  if (pcp_deadline_passed(client)) {
    const bool ended = found == DownloadStep::Complete || found == DownloadStep::Failed;
    if (ended) pcp_release(client, DownloadStep::Idle);
    else if (found != DownloadStep::Idle) pcp_release(client, DownloadStep::Failed);
    return found;
  }
  switch (found) {
    case DownloadStep::Complete:
    case DownloadStep::Failed:
      pcp_release(client, DownloadStep::Idle);
      break;
    case DownloadStep::LinkEstablished:
      pcp_request_list(client, local, identify);
      break;
    default:
      break;
  }
  return found;
}

}  // namespace lxmf
