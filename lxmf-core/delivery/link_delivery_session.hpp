#pragma once
// One outbound delivery link: the link, the message on it now, the messages queued behind it,
// and the timers and state of the current delivery.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "lxmf-core/message.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/resource_outbound.hpp"

namespace lxmf {

enum class DeliveryState : uint8_t {
  Idle = 0,
  Establishing = 1,
  Identifying = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Complete = 5,
  Rejected = 6,
  Failed = 7,
};

// "Idle", "Establishing", ...
std::string_view delivery_state_name(DeliveryState state);

struct QueuedLinkDelivery {
  LxmfMessage message;
  std::optional<ByteVec> prepacked;
  base::MonoInstant enqueued_at{};
  bool compress_prepacked = false;
  std::optional<Hash32> message_hash;
};

struct LinkDeliverySession {
  rns::link::Link link;
  LxmfMessage message;
  // Further segments of the current resource, in order.
  std::vector<rns::protocol::ResourceSegment> segments;
  std::deque<QueuedLinkDelivery> queue;
  // Sent instead of the packed message (a propagated message's own form).
  std::optional<ByteVec> prepacked;
  std::optional<rns::protocol::Resource> resource;
  std::optional<std::string> error;
  base::MonoInstant state_since{};
  // When the receiver last asked for parts or proved a segment: a transfer that progresses is
  // not timed out, however long it takes.
  std::optional<base::MonoInstant> last_progress;
  // When the session took up its current message: the message's first attempt on this link.
  base::MonoInstant message_started{};
  // Wall-clock seconds at which the link was requested: a path learnt after it is not the one
  // the link failed on.
  double link_started_at = 0.0;
  base::MonoDuration establishment_timeout{};
  base::MonoDuration delivery_timeout{};
  Hash16 destination{};
  // The transport's id of the interface the link runs over: its path's when it was opened, then
  // the one its packets arrive on; 0 when not known.
  uint64_t interface_id = 0;
  bool compress_prepacked = false;
  // Hash of the single packet that carried the message: the delivery proof must name it.
  std::optional<Hash32> pending_proof;
  std::optional<Hash32> message_hash;
  bool reusable = true;  // false for deliveries to a propagation node
  bool identified = false;
  // The current message was taken from the queue of a link that had already carried one: the
  // peer behind it may have restarted and forgotten the link since.
  bool reused = false;
  // The destination announced while the link was being established: the request may have gone
  // out while it was away (a run that has since stopped, or not started), and nothing answers it.
  bool announced_while_establishing = false;
  DeliveryState state = DeliveryState::Establishing;
};

// Ends the current transfer: no resource, no further segments, no pending proof.
void reset_session_transfer(LinkDeliverySession& session);

}  // namespace lxmf
