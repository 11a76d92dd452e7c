#pragma once
// The service side of links: one LinkManager serves the links of one local destination. It
// accepts link requests, keeps each link with its channel and resource transfers, relays what
// arrives to its owner through the optional senders below and runs the link maintenance.
//
//   auto manager = LinkManager::create(transport.inbox(), std::move(events), identity, "lxmf.delivery");
//   manager.link_data_tx = data_tx;                 // owners fill what they need, then start it
//   base::spawn(executor, run_link_manager(std::move(manager), timers), "link manager");
//
// The manager is owned by the task that runs it: every handler takes it by reference and
// runs to completion without waiting. All sends (to the transport and to the owner) are
// non-blocking tries; a full or closed channel drops what was sent. Link data and resources
// reach their owner with a ProofTicket: their proof goes out once the owner has stored them.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/sync/oneshot.hpp"
#include "base/timers.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_manager/proof_ticket.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/channel.hpp"
#include "rns-protocol/resource_adv.hpp"
#include "rns-protocol/resource_inbound.hpp"
#include "rns-protocol/resource_outbound.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;

inline constexpr std::string_view kLinkManagerTarget = "rns_runtime::link_manager";
inline constexpr base::MonoDuration kLinkManagerTickPeriod = std::chrono::seconds(1);
// Links still in Handshake that one manager holds at most: each costs a key agreement and
// lives up to its establishment time-out, so a flood of requests must not grow without bound.
// A newcomer beyond it takes the place of the oldest.
inline constexpr size_t kMaxHandshakeLinks = 64;
// Links of any state one manager holds at most: each may carry resource transfers, so the
// per-link caps bound the manager only while the number of links is bounded too. A newcomer
// beyond it takes the place of a pending or never-identified link.
inline constexpr size_t kMaxLinksPerManager = 1024;

template <typename K, typename V>
using HashMap = std::unordered_map<K, V, base::ArrayHash>;

// A resource this end received in full, kept for a while: the sender goes on pushing its last
// window until the proof arrives, so a part of it means the proof was lost.
struct ProvenResource {
  Hash32 hash{};
  protocol::RandomHash random_hash{};
  std::vector<protocol::MapHash> map_hashes;  // sorted
  ByteVec proof;
  bool proof_sent = false;  // an owner may hold the proof until it has stored the data
  std::optional<base::MonoInstant> resent_at;
};
// The received resources a link remembers: as many as it may receive at once, since each of
// them may be advertised again while its proof is on the way.
inline constexpr size_t kProvenResourcesPerLink = 16;

struct LinkEntry {
  link::Link link;
  std::optional<protocol::Channel> channel;
  HashMap<Hash32, protocol::InboundResource> inbound_resources;  // still waiting for parts
  HashMap<Hash32, protocol::InboundResource> finished_resources;  // all parts in, waiting for the owner
  HashMap<Hash32, protocol::Resource> outbound_resources;
  HashMap<Hash32, std::deque<protocol::Resource>> pending_segments;
  HashMap<Hash32, protocol::SplitCoordinator> split_coordinators;
  HashMap<Hash32, std::pair<Hash32, uint64_t>> segment_origins;  // segment -> (original, index from 1)
  uint64_t interface_id = 0;  // where the link request came in; every packet of the link goes out there
  base::Bytes proof_packet;   // the LRPROOF sent, answered again to a repeated request while in Handshake
  std::deque<ProvenResource> proven_resources;  // newest last
};

// ---- What the owner is told ----
struct ReceivedResponse {
  ByteVec data;
  Hash16 link_id{};
  Hash16 request_id{};
};
// A finished resource; its proof goes out when the owner fires `proof` (see ProofTicket).
struct ReceivedResource {
  ByteVec data;
  Hash16 link_id{};
  ProofTicket proof{};
};
struct ReceivedResourceDetail {
  ByteVec data;
  Hash16 link_id{};
  Hash32 resource_hash{};
  std::optional<ByteVec> metadata;
};
struct PeerIdentified {
  Hash16 link_id{};
  Hash16 identity_hash{};
  uint64_t interface_id = 0;  // where the link's request came in
};
// The plaintext of a link data packet; its proof goes out when the owner fires `proof`.
struct ReceivedLinkData {
  ByteVec data;
  Hash16 link_id{};
  ProofTicket proof{};
};
struct LinkPacketProven {
  Hash32 packet_hash{};
  Hash16 link_id{};
};
struct ResourceSent {
  Hash32 resource_hash{};
  Hash16 link_id{};
};
struct ResourceFailed {
  Hash32 resource_hash{};  // the original hash of a split resource
  Hash16 link_id{};
  std::string reason;
};
struct ReceivedChannelMessage {
  ByteVec data;
  Hash16 link_id{};
  uint16_t message_type = 0;
};

// What a request responder answers.
struct RequestReply {
  struct Packet {
    ByteVec response;
  };
  struct WithResource {
    ByteVec response;
    ByteVec resource_data;
    std::optional<ByteVec> metadata;
    bool compress = false;
  };
  struct NoResponse {};
  std::variant<Packet, WithResource, NoResponse> reply = NoResponse{};
};

using RequestHandler = std::function<std::optional<ByteVec>(const Hash16& link_id, const Hash16& path_hash, ByteSpan)>;
using RequestResponder = std::function<RequestReply(const Hash16& link_id, const Hash16& path_hash, ByteSpan)>;
// Answers later: the manager watches the one-shot and sends the reply when it comes.
using DeferredRequestResponder =
    std::function<base::OneshotReceiver<RequestReply>(const Hash16& link_id, const Hash16& path_hash, ByteSpan)>;
using AnnounceHook = std::function<void()>;
using IdentifyFilter = std::function<bool(const Hash16& link_id, const Hash16& identity_hash)>;
// Whether the owner takes inbound link data and resources at all right now.
using InboundGate = std::function<bool()>;

// A proof an owner's ticket asks for once it has stored what the proof covers.
struct StoredProof {
  Hash16 link_id{};
  std::variant<Hash32, ByteVec> proof;  // a data packet's hash, or a resource proof's payload
};
// Tickets one manager may have out at once; each holds a slot of its proof channel, so a fired
// ticket always finds room. Data that would take one more is left unproven, as for a full owner.
inline constexpr size_t kMaxOutstandingProofs = 256;

// A request whose handler answers later.
struct PendingRequestAnswer {
  Hash16 link_id{};
  Hash16 request_id{};
  Hash16 path_hash{};
  std::shared_ptr<base::OneshotReceiver<RequestReply>> answer;  // shared with the watch that wakes the loop
};

// What the transport's path table tells of the hops behind each interface; bounds the
// establishment time-out of a request, whose hop count the requester writes.
struct PathHopsView {
  std::optional<std::unordered_map<uint64_t, uint8_t>> furthest_by_interface;  // absent until answered
  std::optional<base::OneshotReceiver<transport::RpcResponse>> pending;          // the question out
  std::optional<base::MonoInstant> asked_at;
};

// Link id -> identity hash of the peers that identified; the owner may read it from any task.
struct LinkIdentities {
  std::mutex mutex;
  HashMap<Hash16, Hash16> by_link;  // guarded by mutex
};

struct LinkManager {
  // Builds the destination from `identity` and `app_name`; never fails (see the log).
  static LinkManager create(transport::TransportInbox transport_tx,
                            base::Receiver<transport::DestinationEvent> inbound_rx, const identity::Identity& identity,
                            std::string_view app_name, std::optional<identity::SigningKey> signing_key = std::nullopt,
                            std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

  std::optional<identity::SigningKey> signing_key;
  std::optional<identity::Identity> proof_identity;  // only an identity that can sign and decrypt
  std::optional<identity::Destination> destination;
  Hash16 local_destination_hash{};
  transport::TransportInbox transport_tx;
  base::Receiver<transport::DestinationEvent> inbound_rx;
  std::shared_ptr<const base::Clock> clock;
  std::map<Hash16, LinkEntry> links;
  HashMap<Hash16, Hash16> identified_links;  // identity hash -> link id
  std::shared_ptr<LinkIdentities> link_identities = std::make_shared<LinkIdentities>();
  PathHopsView path_view;

  // Set by the owner before the loop starts; assigning replaces (and drops) the previous one.
  std::optional<RequestHandler> request_handler;
  std::optional<RequestResponder> request_responder;
  std::optional<DeferredRequestResponder> deferred_responder;  // asked first when installed
  std::optional<AnnounceHook> announce_hook;
  std::optional<IdentifyFilter> identify_filter;
  // Asked before link data is handed on and before a resource advertisement is accepted. On
  // false the data stays unproven (as for a full owner channel) and the advertisement is
  // answered with RESOURCE_RCL, so the sender never takes either as delivered.
  std::optional<InboundGate> inbound_gate;
  // The largest inbound resource the owner takes (data and metadata, once decompressed; a split
  // resource counts whole): decompression stops past it, whatever the sender announced, and the
  // transfer is refused. No resource a sender makes is larger than the default.
  uint64_t max_inbound_resource_size = protocol::kMaxResourceDataSize + protocol::kMaxResourceMetadataSize;
  std::optional<base::Sender<ReceivedResponse>> response_tx;
  std::optional<base::Sender<ReceivedResource>> resource_tx;
  std::optional<base::Sender<ReceivedResourceDetail>> resource_detail_tx;
  std::optional<base::Sender<Hash16>> link_activated_tx;
  std::optional<base::Sender<PeerIdentified>> peer_identified_tx;
  std::optional<base::Sender<ReceivedLinkData>> link_data_tx;
  std::optional<base::Sender<LinkPacketProven>> packet_proof_tx;
  std::optional<base::Sender<ResourceSent>> resource_sent_tx;
  std::optional<base::Sender<ReceivedChannelMessage>> channel_message_tx;
  std::optional<base::Sender<Hash16>> link_closed_tx;
  std::optional<base::Sender<base::Bytes>> raw_packet_tx;
  std::optional<base::Sender<ResourceFailed>> resource_failed_tx;

  // Proofs of data the owner reports stored, sent by the run loop; the manager keeps a sender
  // so the channel stays open whatever the tickets do.
  std::pair<base::Sender<StoredProof>, base::Receiver<StoredProof>> stored_proofs =
      base::channel<StoredProof>(kMaxOutstandingProofs);

  // Answers still to come; the tick and the run loop's wake-ups collect them.
  std::vector<PendingRequestAnswer> pending_answers;
  // Set by run_link_manager: a ready answer wakes its loop through answer_wake.
  std::optional<std::pair<base::Sender<uint8_t>, base::Receiver<uint8_t>>> answer_wake;
  std::optional<asio::any_io_executor> answer_executor;
};

// The task body: events, stored proofs and a 1 s tick (the first at once) until every event
// sender is gone.
asio::awaitable<void> run_link_manager(LinkManager manager, base::TimerSource& timers);

// Offers `value` to an optional owner channel; a missing, full or closed one drops it.
template <typename T>
void notify_owner(const std::optional<base::Sender<T>>& tx, T value) {
  if (tx) (void)tx->try_send(std::move(value));
}

// Lower-case hex of a link id or hash, for log fields.
std::string hex_of(ByteSpan bytes);

}  // namespace rns::link_service
