/*
 * Turns a peer's Request packets into answers and hands Response packets to the owner. A request
 * is either parked in pending_answers, when a deferred responder is set, or answered within the
 * same call by the synchronous handlers. Both ways end in answer_link_request, which sends one
 * packet or a response resource, depending on how the packed response compares with the link's
 * mdu. Parked answers leave through collect_request_answers, which polls them; the watching
 * coroutine just signals that polling is worthwhile. Between parking and answering a link is known
 * by its id alone, because it may be gone by then.
 */
#include "rns-link-service/link_manager/requests.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/log.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-link/msgpack_value.hpp"

namespace rns::link_service {
namespace {

using wire::PacketContext;
using wire::PacketType;

// The id is the front of the packet hash, cut to the size of Hash16. It is taken over the packet
// as received, so the peer can compute the same value from what it sent and match the response to
// it.
Hash16 lmr_request_id(const base::Bytes& raw, const wire::ParsedHeader& parsed) {
  const Hash32 hash = wire::packet_hash(raw.span(), parsed.header.header_type);
  Hash16 id;
  std::copy_n(hash.begin(), id.size(), id.begin());
  return id;
}

RequestReply lmr_ask_sync_handlers(LinkManager& manager, const Hash16& link_id, const Hash16& path_hash,
                                   ByteSpan data) {
  // A set responder has the last word: even when it says nothing, request_handler is not asked.
  if (manager.request_responder) return (*manager.request_responder)(link_id, path_hash, data);
  if (manager.request_handler) {
    auto response = (*manager.request_handler)(link_id, path_hash, data);
    if (response) return RequestReply{RequestReply::Packet{std::move(*response)}};
  }
  // No handler, or a handler that returned nullopt, ends here with the default reply, which sends
  // nothing.
  return RequestReply{};
}

// Completes as soon as the answer is there (or its handler gave up), then wakes the manager.
asio::awaitable<void> lmr_watch_answer(std::shared_ptr<base::OneshotReceiver<RequestReply>> answer,
                                       base::Sender<uint8_t> wake) {
  // Waits without taking the value, which stays in the receiver for collect_request_answers. The
  // result of the wake is ignored because a lost wake loses no answer: the pending entry is still
  // there at the next collection.
  co_await answer->ready();
  (void)wake.try_send(uint8_t{1});
}

void lmr_defer(LinkManager& manager, const Hash16& link_id, const Hash16& request_id, const Hash16& path_hash,
               ByteSpan data) {
  // Checked before the responder is called, so a request over the bound costs the owner no work.
  // With 256 answers waiting the next request is logged and dropped, and its peer gets no reply.
  if (manager.pending_answers.size() >= kMaxPendingRequestAnswers) {
    BASE_LOG(warn, kLinkManagerTarget, "link request dropped — too many answers pending",
             {"link_id", hex_of(link_id)}, {"request_id", hex_of(request_id)});
    return;
  }
  base::OneshotReceiver<RequestReply> answer = (*manager.deferred_responder)(link_id, path_hash, data);
  // Shared by the pending entry and the watching coroutine: either may be done with the receiver
  // first, and the coroutine can still be suspended on it when the entry is erased.
  auto watched = std::make_shared<base::OneshotReceiver<RequestReply>>(std::move(answer));
  manager.pending_answers.push_back(PendingRequestAnswer{link_id, request_id, path_hash, watched});
  // Without a wake channel and an executor nothing announces the answer; it is found whenever
  // collect_request_answers runs next.
  if (manager.answer_wake && manager.answer_executor) {
    asio::co_spawn(*manager.answer_executor, lmr_watch_answer(std::move(watched), manager.answer_wake->first),
                   asio::detached);
  }
}

// Sends one packed response as a Response packet; false when there is no key to send it with.
bool lmr_send_response_packet(LinkManager& manager, LinkEntry& entry, ByteSpan packed) {
  if (!entry.link.derived_key) return false;
  auto token = link::link_encrypt(*entry.link.derived_key, packed);
  if (!token) return false;
  send_link_packet(manager, entry, PacketType::DATA, PacketContext::Response, *token);
  return true;
}

void lmr_send_response(LinkManager& manager, LinkEntry& entry, const Hash16& request_id, const ByteVec& response) {
  const Hash16 link_id = entry.link.link_id;
  ByteVec packed = link::pack_link_response(request_id, link::msgpack_value_from_bytes(response));
  // The packed form decides, request id and framing included, not the size of the handler's bytes.
  // A response of exactly mdu bytes still fits one packet.
  if (packed.size() <= entry.link.mdu) {
    if (!lmr_send_response_packet(manager, entry, packed)) return;
    BASE_LOG(debug, kLinkManagerTarget, "link request handled — response sent", {"link_id", hex_of(link_id)},
             {"request_id", hex_of(request_id)}, {"resp_len", response.size()});
    return;
  }
  send_response_resource(manager, link_id, std::move(packed), request_id);
  BASE_LOG(debug, kLinkManagerTarget, "link request handled — response sent as resource",
           {"link_id", hex_of(link_id)}, {"request_id", hex_of(request_id)});
}

void lmr_send_extra_resource(LinkManager& manager, const Hash16& link_id, RequestReply::WithResource& reply) {
  // Goes out as an ordinary resource: no request id ties it to the request. It may start while the
  // link is still in its handshake, which send_response_resource does not allow.
  ResourceSendSpec spec{.data = std::move(reply.resource_data),
                        .metadata = std::move(reply.metadata),
                        .request_id = std::nullopt,
                        .compress = reply.compress,
                        .is_response = false,
                        .allow_handshake = true};
  if (!start_link_resource(manager, link_id, std::move(spec))) {
    BASE_LOG(warn, kLinkManagerTarget, "link request resource response could not be started",
             {"link_id", hex_of(link_id)});
  }
}

}  // namespace

void answer_link_request(LinkManager& manager, const Hash16& link_id, const Hash16& request_id,
                         const Hash16& path_hash, RequestReply reply) {
  // A deferred answer can come after its link was removed; it is then dropped without a log line.
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return;
  if (std::holds_alternative<RequestReply::NoResponse>(reply.reply)) {
    BASE_LOG(debug, kLinkManagerTarget, "link request received — no handler response", {"link_id", hex_of(link_id)},
             {"request_id", hex_of(request_id)}, {"path", hex_of(path_hash)});
    return;
  }
  if (auto* packet = std::get_if<RequestReply::Packet>(&reply.reply)) {
    lmr_send_response(manager, it->second, request_id, packet->response);
    return;
  }
  auto& with_resource = std::get<RequestReply::WithResource>(reply.reply);
  // The response goes first, so the peer has it before the advertisement of the extra resource. A
  // response above the mdu is itself advertised as a resource, which makes two transfers.
  lmr_send_response(manager, it->second, request_id, with_resource.response);
  lmr_send_extra_resource(manager, link_id, with_resource);
}

void handle_link_request_packet(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw,
                                const wire::ParsedHeader& parsed) {
  const ByteSpan payload = raw.span().subspan(parsed.header_len);
  // Counted before unpacking, so a request that fails to unpack still counts as traffic on the
  // link.
  note_inbound(entry, payload.size(), manager.clock->now_mono());
  auto request = link::unpack_link_request(entry.link, payload);
  if (!request) return;
  const Hash16 link_id = entry.link.link_id;
  const Hash16 request_id = lmr_request_id(raw, parsed);
  // A deferred responder takes precedence over both synchronous handlers, which are then not
  // consulted at all.
  if (manager.deferred_responder) {
    lmr_defer(manager, link_id, request_id, request->path_hash, request->data);
    return;
  }
  RequestReply reply = lmr_ask_sync_handlers(manager, link_id, request->path_hash, request->data);
  answer_link_request(manager, link_id, request_id, request->path_hash, std::move(reply));
}

void handle_link_response_packet(LinkManager& manager, LinkEntry& entry, ByteSpan payload) {
  const base::MonoInstant now = manager.clock->now_mono();
  note_inbound(entry, payload.size(), now);
  auto response = link::decrypt_link_response(entry.link, payload, now);
  if (!response) return;
  BASE_LOG(debug, kLinkManagerTarget, "link response received — delivering to caller",
           {"link_id", hex_of(entry.link.link_id)}, {"request_id", hex_of(response->request_id)},
           {"response_len", response->data.size()});
  // No check for a matching request is made here: a response that decrypts is delivered even when
  // its request id is unknown.
  notify_owner(manager.response_tx,
               ReceivedResponse{std::move(response->data), entry.link.link_id, response->request_id});
}

void send_response_resource(LinkManager& manager, const Hash16& link_id, ByteVec packed_response,
                            const Hash16& request_id) {
  // The request id travels with the transfer so that the peer can pair it with its request; the
  // link must be Active for it to start.
  ResourceSendSpec spec{.data = std::move(packed_response),
                        .metadata = std::nullopt,
                        .request_id = ByteVec(request_id.begin(), request_id.end()),
                        .compress = false,
                        .is_response = true,
                        .allow_handshake = false};
  (void)start_link_resource(manager, link_id, std::move(spec));
}

void collect_request_answers(LinkManager& manager) {
  struct Ready {
    Hash16 link_id;
    Hash16 request_id;
    Hash16 path_hash;
    RequestReply reply;
  };
  std::vector<Ready> ready;
  std::erase_if(manager.pending_answers, [&](PendingRequestAnswer& pending) {
    auto answer = pending.answer->try_recv();
    // An empty channel means the handler is still at work, so the entry stays. Any other error
    // means no answer will come, and the entry is removed like an answered one.
    if (!answer && answer.error().is_empty()) return false;
    if (answer) {
      ready.push_back(Ready{pending.link_id, pending.request_id, pending.path_hash, std::move(*answer)});
    } else {
      BASE_LOG(debug, kLinkManagerTarget, "link request answer abandoned by its handler",
               {"link_id", hex_of(pending.link_id)}, {"request_id", hex_of(pending.request_id)});
    }
    return true;
  });
  // Answering may start resources; the pending list is settled before that.
  for (auto& done : ready) answer_link_request(manager, done.link_id, done.request_id, done.path_hash,
                                               std::move(done.reply));
}

}  // namespace rns::link_service
