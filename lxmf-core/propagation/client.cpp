/*
 * Runs a message download from a propagation node as a chain of requests over one link. Starting
 * it registers a link id and sends the link request; the proof moves the step on, and each answer
 * then triggers the next request until no ids are pending. `download_step` decides how an answer
 * is read, and the pending id lists decide what is asked next. Packets go out through the
 * transport inbox without waiting, so a dropped one shows up as an answer that does not come.
 * Closing the link and deregistering its id is a separate step that leaves `download_step` alone.
 */
#include "lxmf-core/propagation/client.hpp"

#include <algorithm>
#include <cstddef>

#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf {

namespace {

namespace cmd = rns::transport::cmd;
using rns::wire::PacketContext;
using rns::wire::PacketType;

constexpr std::string_view kPcGetPath = "/get";
// A request's plaintext wraps its data in [time (float 64), path hash (bin 16), data].
constexpr size_t kPcRequestEnvelope = 1 + 9 + 18;
// An id in a request: bin 8 header and 32 bytes.
constexpr size_t kPcIdSize = 34;
// The outer array, two id arrays at their largest header and a float 64 limit.
constexpr size_t kPcFetchFrame = 1 + 3 + 3 + 9;
// The outer array, nil and an id array at its largest header.
constexpr size_t kPcAckFrame = 1 + 1 + 3;

// True when the transport took the deregistration or can never take it.
bool pc_offer_deregistration(PropagationClient& client, const base::Hash16& link_id) {
  // A closed inbox counts as done, since offering the command again could not succeed. A full one
  // returns false and the id is kept for a later try.
  if (!client.transport) return true;
  auto sent = client.transport->try_send(cmd::DeregisterDestination{link_id});
  return sent || sent.error().error.is_closed();
}

// How many ids fit in one request beside `frame` bytes of framing.
size_t pc_id_room(const PropagationClient& client, size_t frame) {
  const uint64_t mdu = client.link ? client.link->link().mdu : 0;
  // The sizes are unsigned, so this check must come before the subtraction. With an mdu of 400, a
  // fetch leaves 400 - 28 - 16 = 356 bytes, which holds 10 ids of 34 bytes.
  if (mdu < kPcRequestEnvelope + frame) return 0;
  return static_cast<size_t>((mdu - kPcRequestEnvelope - frame) / kPcIdSize);
}

// Moves up to `count` ids from the front of `from` into the writer as an array.
void pc_write_ids(base::RecordWriter& writer, std::vector<base::Hash32>& from, size_t count) {
  // Clamping to the list's size lets callers pass their whole room; an empty list is written as an
  // empty array.
  count = std::min(count, from.size());
  writer.array(count);
  for (size_t i = 0; i < count; ++i) writer.bin(from[i]);
  // The ids leave the list before the request is sent. They are not put back if sending fails,
  // because that ends the download in Failed.
  from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
}

void pc_sent_or_failed(PropagationClient& client, bool sent, DownloadStep next) {
  client.download_step = sent ? next : DownloadStep::Failed;
}

void pc_send_fetch(PropagationClient& client) {
  const size_t room = pc_id_room(client, kPcFetchFrame);
  // Without room for a single id the requests would make no progress, so the download fails here.
  if (room == 0) return pc_sent_or_failed(client, false, DownloadStep::GetRequested);
  const size_t wanted = std::min(room, client.wanted_pending.size());
  // The ids must be noted as requested before pc_write_ids erases them from `wanted_pending`;
  // otherwise their messages would be skipped on arrival.
  client.requested_ids.insert(client.wanted_pending.begin(),
                              client.wanted_pending.begin() + static_cast<std::ptrdiff_t>(wanted));
  base::RecordWriter writer;
  // The array's size has to match what follows: wanted ids, held ids and, when set, the limit.
  writer.array(client.transfer_limit ? 3 : 2);
  pc_write_ids(writer, client.wanted_pending, wanted);
  // Space the wanted ids leave over carries held ids, which saves a separate request for them.
  // With room for 10 and 7 wanted, up to 3 held ids go along.
  pc_write_ids(writer, client.held_pending, room - wanted);
  if (client.transfer_limit) writer.f64(*client.transfer_limit);
  pc_sent_or_failed(client, send_get_request(client, writer.data()), DownloadStep::GetRequested);
}

void pc_send_ids(PropagationClient& client, std::vector<base::Hash32>& ids) {
  const size_t room = pc_id_room(client, kPcAckFrame);
  if (room == 0) return pc_sent_or_failed(client, false, DownloadStep::PurgeRequested);
  base::RecordWriter writer;
  // Nil in the first place asks for no messages; the ids in the second are the ones this side
  // already has. Received and previously held ids share this form.
  writer.array(2).nil();
  pc_write_ids(writer, ids, room);
  pc_sent_or_failed(client, send_get_request(client, writer.data()), DownloadStep::PurgeRequested);
}

// The next request of the session: acknowledgements first, then more fetches, then held ids.
void pc_next_request(PropagationClient& client) {
  // Each request takes at least one id off a list, so the chain ends once the three lists are
  // empty. Acknowledging first means received messages are reported before more are asked for.
  if (!client.unacknowledged_ids.empty()) return pc_send_ids(client, client.unacknowledged_ids);
  if (!client.wanted_pending.empty()) return pc_send_fetch(client);
  if (!client.held_pending.empty()) return pc_send_ids(client, client.held_pending);
  client.download_step = DownloadStep::Complete;
}

bool pc_is_bytes(const msgpack::object& o) {
  return o.type == msgpack::type::BIN || o.type == msgpack::type::STR;
}

// Sorts the listed ids into those to fetch and those already held. Entries that are not byte
// strings of 32 bytes are passed over, and a list left with no usable id completes the download
// without another request.
void pc_on_list(PropagationClient& client, const msgpack::object_array& list) {
  client.available_ids.clear();
  client.wanted_pending.clear();
  client.held_pending.clear();
  client.requested_ids.clear();
  for (uint32_t i = 0; i < list.size; ++i) {
    if (!pc_is_bytes(list.ptr[i]) || base::string_or_binary_bytes(list.ptr[i]).size() != 32) continue;
    base::Hash32 id{};
    std::ranges::copy(base::string_or_binary_bytes(list.ptr[i]), id.begin());
    client.available_ids.push_back(id);
    (client.held_ids.contains(id) ? client.held_pending : client.wanted_pending).push_back(id);
  }
  if (client.available_ids.empty()) {
    client.download_step = DownloadStep::Complete;
    return;
  }
  pc_next_request(client);
}

// Takes the messages of an answer by hashing each one and looking the hash up among the requested
// ids. With m1 and m2 requested, the answer m1, m1, m3, m2 yields two messages and two skipped
// entries.
void pc_on_messages(PropagationClient& client, const msgpack::object_array& messages) {
  size_t skipped = 0;
  for (uint32_t i = 0; i < messages.size; ++i) {
    if (!pc_is_bytes(messages.ptr[i])) continue;
    const base::ByteSpan bytes = base::string_or_binary_bytes(messages.ptr[i]);
    const base::Hash32 id = rns::crypto::full_hash(bytes);
    // Erasing doubles as the test for a repeat: the second copy finds its id gone. Ids not
    // answered yet stay in the set, so a later answer may still bring them.
    if (client.requested_ids.erase(id) == 0) {
      ++skipped;
      continue;
    }
    client.downloaded_ids.push_back(id);
    client.unacknowledged_ids.push_back(id);
    client.downloaded_messages.emplace_back(bytes.begin(), bytes.end());
  }
  if (skipped > 0) {
    BASE_LOG(debug, kPropagationClientTarget, "skipped repeated or unrequested entries of a download answer",
             {"skipped", skipped});
  }
  // Runs even if nothing was taken, so an empty answer moves on to the remaining ids or to
  // Complete.
  pc_next_request(client);
}

}  // namespace

PropagationClient new_propagation_client(std::optional<base::Hash16> node_hash,
                                         std::optional<rns::transport::TransportInbox> transport,
                                         std::optional<base::Sender<rns::transport::DestinationEvent>> inbound,
                                         std::shared_ptr<const base::Clock> clock) {
  PropagationClient client;
  client.node_hash = node_hash;
  client.transport = std::move(transport);
  client.inbound = std::move(inbound);
  client.clock = std::move(clock);
  return client;
}

// Does nothing without a node hash. Otherwise the lists of the last download are emptied, so its
// messages must be taken before this call; `held_ids` and the pending deregistrations carry over.
void start_propagation_download(PropagationClient& client) {
  if (!client.node_hash) return;
  // A link left from an earlier download would stay registered and open at the node.
  if (client.link || client.link_id) on_propagation_client_link_closed(client);
  const base::MonoInstant now = client.clock->now_mono();
  rns::link_service::LinkClientSession session(*client.node_hash, 1, now);
  const base::Hash16 link_id = session.link_id();
  if (client.transport) {
    // Registration goes into the inbox ahead of the link request, so the link id is announced
    // there before an answer to it can come. A refusal is logged and the download still starts;
    // the deadline then bounds it.
    auto registered = client.transport->try_send(
        cmd::RegisterDestination{std::string(kPropagationClientDestinationName), link_id, client.inbound});
    if (!registered) {
      BASE_LOG(warn, kPropagationClientTarget, "failed to register propagation client destination; download will fail",
               {"err", registered.error().is_closed() ? "transport closed" : "transport full"});
    }
  }
  // The link request is addressed to the node, later packets to the link id. It is taken from the
  // session before the session is moved into the client.
  queue_propagation_client_packet(client, session.link_request_packet(), *client.node_hash);
  client.link.emplace(std::move(session));
  client.link_id = link_id;
  client.download_step = DownloadStep::LinkEstablishing;
  client.started_at = now;
  client.identified = false;
  client.available_ids.clear();
  client.downloaded_messages.clear();
  client.downloaded_ids.clear();
  client.wanted_pending.clear();
  client.requested_ids.clear();
  client.held_pending.clear();
  client.unacknowledged_ids.clear();
}

void queue_propagation_client_packet(PropagationClient& client, base::ByteVec raw, const base::Hash16& destination) {
  if (!client.transport) return;
  (void)client.transport->try_send(cmd::Outbound{{base::Bytes(std::move(raw)), destination}});
}

void handle_propagation_link_proof(PropagationClient& client, base::ByteSpan raw,
                                   const rns::identity::PublicKey& node) {
  if (!client.link) return;
  auto rtt = client.link->accept_proof(raw, node, client.clock->now_mono());
  if (!rtt) return;  // not the node's proof: keep waiting for it until the download times out
  if (client.link_id) queue_propagation_client_packet(client, std::move(*rtt), *client.link_id);
  // The list request does not follow from here; the next poll sends it when it finds this step.
  client.download_step = DownloadStep::LinkEstablished;
}

bool send_get_request(PropagationClient& client, base::ByteSpan data) {
  if (!client.link || !client.link_id) return false;
  // Requests have to fit one link packet, envelope included; anything larger is refused before a
  // packet is built.
  if (data.size() + kPcRequestEnvelope > client.link->link().mdu) return false;
  auto raw = client.link->request_packet(kPcGetPath, data, client.clock->now_timestamp(), client.clock->now_mono());
  if (!raw) return false;
  queue_propagation_client_packet(client, std::move(*raw), *client.link_id);
  // True means the packet was built and offered. If the inbox refused it, the step still advances
  // and the deadline ends the wait.
  return true;
}

void handle_get_response(PropagationClient& client, base::ByteSpan response) {
  const DownloadStep step = client.download_step;
  // The content of a purge answer is not read; its arrival is enough to send the next request.
  if (step == DownloadStep::PurgeRequested) return pc_next_request(client);
  // Answers that arrive in another step, such as after a failure, change nothing.
  if (step != DownloadStep::ListRequested && step != DownloadStep::GetRequested) return;
  auto decoded = base::DecodedValue::parse(response);
  if (!decoded || decoded->root().type != msgpack::type::ARRAY) {
    client.download_step = DownloadStep::Failed;
    return;
  }
  // The handlers copy the ids and bytes they keep, so nothing in the client refers to `decoded`
  // once this returns.
  if (step == DownloadStep::ListRequested) return pc_on_list(client, decoded->root().via.array);
  pc_on_messages(client, decoded->root().via.array);
}

// May be called again without effect, as the link and its id are cleared the first time.
// `download_step` is left to the caller.
void on_propagation_client_link_closed(PropagationClient& client) {
  if (client.link && client.link_id) {
    if (auto raw = client.link->close()) {
      queue_propagation_client_packet(client, std::move(*raw), *client.link_id);
      BASE_LOG(debug, kPropagationClientTarget, "propagation client link closed",
               {"link_id", base::to_hex(*client.link_id)});
    }
  }
  // Deregistration depends on the id alone, so it also happens when the link object is already
  // gone. The id is taken out first and then lives on in the pending list if the inbox is full.
  if (auto link_id = std::exchange(client.link_id, std::nullopt)) {
    if (!pc_offer_deregistration(client, *link_id)) client.pending_deregistrations.push_back(*link_id);
  }
  client.link.reset();
  client.started_at.reset();
}

void send_propagation_link_packet(PropagationClient& client, PacketContext context, PacketType type,
                                  base::ByteSpan data) {
  if (!client.link_id) return;
  base::ByteVec raw = rns::wire::pack_packet_header({.destination_type = rns::wire::DestinationType::LINK,
                                                     .packet_type = type,
                                                     .context = context,
                                                     .dest_hash = *client.link_id});
  base::append(raw, data);
  queue_propagation_client_packet(client, std::move(raw), *client.link_id);
}

void send_propagation_link_encrypted(PropagationClient& client, base::ByteSpan data) {
  if (!client.link || !client.link->link().derived_key) return;
  auto token = rns::link::link_encrypt(*client.link->link().derived_key, data);
  if (!token) return;
  send_propagation_link_packet(client, PacketContext::ResourceReq, PacketType::DATA, *token);
}

void retry_propagation_deregistrations(PropagationClient& client) {
  // The predicate itself sends the command, once for each entry, and entries that are still
  // refused stay in the list.
  std::erase_if(client.pending_deregistrations,
                [&client](const base::Hash16& link_id) { return pc_offer_deregistration(client, link_id); });
}

}  // namespace lxmf
