#pragma once
// Requests a peer sends on a link (answered through the owner's handlers, as one packet or a
// response resource) and responses to requests this node sent.

#include "base/bytes.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

// Most answers that may wait at once; further deferred requests go unanswered.
inline constexpr size_t kMaxPendingRequestAnswers = 256;

// A Request packet on one of the manager's links: asks the handler and sends its answer.
void handle_link_request_packet(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw,
                                const wire::ParsedHeader& parsed);

// A Response packet: completes the link's pending request and tells the owner.
void handle_link_response_packet(LinkManager& manager, LinkEntry& entry, ByteSpan payload);

// Sends `reply` to request `request_id` on the link (no-op when the link is gone).
void answer_link_request(LinkManager& manager, const Hash16& link_id, const Hash16& request_id,
                         const Hash16& path_hash, RequestReply reply);

// Starts a response resource carrying a packed response; its result is not examined.
void send_response_resource(LinkManager& manager, const Hash16& link_id, ByteVec packed_response,
                            const Hash16& request_id);

// Sends every deferred answer that has come; drops those whose handler gave up.
void collect_request_answers(LinkManager& manager);

}  // namespace rns::link_service
