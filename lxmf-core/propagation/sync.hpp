#pragma once
// The sync that hands a propagation node's stored messages on to a peer node: one link, an
// offer of transient ids, the peer's answer, and the wanted messages as encrypted resources.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/peer.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/resource_outbound.hpp"

namespace lxmf {

// Name under which a sync link's id is registered with the transport.
inline constexpr std::string_view kPropagationSyncDestinationName = "lxmf.propagation.sync";
inline constexpr base::MonoDuration kPropagationSyncInterval = std::chrono::seconds(300);
inline constexpr base::MonoDuration kPropagationSyncTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::seconds kOfferRequestTimeout{60};

enum class SyncStep : uint8_t {
  Idle = 0,
  Establishing = 1,
  Offering = 2,
  AwaitingResponse = 3,
  Transferring = 4,
  Complete = 5,
  Failed = 6,
};

// A peer's answer to an offer, as read by the offering side.
struct PropagationAnswer {
  enum class Kind : uint8_t { Accepted, Nothing, Ids, Error, Unrecognised };
  Kind kind = Kind::Unrecognised;
  std::vector<base::ByteVec> ids;  // Ids: every bin or str element, in order
  uint8_t code = 0;                // Error: 0xF0, 0xF1, 0xF3, 0xF4, 0xF5 or 0xF6
  friend bool operator==(const PropagationAnswer&, const PropagationAnswer&) = default;
};

struct PropagationSync {
  std::optional<rns::link::Link> link;
  std::optional<base::Hash16> link_id;
  std::optional<base::Hash16> peer_hash;
  // Messages (with their stamps) still to upload, and the transient id of each.
  std::vector<base::ByteVec> upload_queue;
  std::vector<base::Hash32> upload_ids;
  std::optional<rns::protocol::Resource> upload_resource;
  std::optional<base::Hash32> upload_id;
  // The ids of this round's offer.
  std::vector<base::Hash32> offered_ids;
  // The peer handled more this round than its file says; written once as the round ends.
  bool peer_file_unsaved = false;
  DeliveryTransport transport;
  // Registered with every new sync link: the transport delivers the link's packets here.
  std::optional<base::Sender<rns::transport::DestinationEvent>> inbound_sender;
  // Link ids whose deregistration the transport has not taken yet; offered again on each poll.
  std::vector<base::Hash16> pending_deregistrations;
  std::optional<base::MonoInstant> started_at;
  std::optional<base::MonoInstant> last_attempt;
  base::MonoDuration interval = kPropagationSyncInterval;
  base::MonoDuration timeout = kPropagationSyncTimeout;
  SyncStep sync_step = SyncStep::Idle;
  // Monotonic and wall time; outlives the sync.
  const base::Clock* clock = &base::system_clock();
};

// What a poll works on besides the sync record: the store and peers behind their one lock,
// the peers' signing keys, the identity this node identifies with, and whether sync is on.
struct PropagationSyncContext {
  PropagationNode& node;
  PropagationPeers& peers;
  std::mutex& node_mutex;
  const DeliveryKeyLookup& known_key;
  const rns::identity::Identity& identity;
  bool enabled = false;
  unsigned search_threads = default_search_threads();
  // Where the peer file is written; without one the poll writes it itself.
  base::BlockingPool* blocking_pool = nullptr;
};

// Reads a peer's answer (MessagePack bytes); anything undecodable is Unrecognised.
PropagationAnswer parse_propagation_response(base::ByteSpan encoded);

// [peering key, [ids...]] with as many leading ids as let the "/offer" request fit in `mdu`.
base::ByteVec pack_offer(base::ByteSpan peering_key, const std::vector<base::Hash32>& ids, uint64_t mdu,
                         size_t& offered_count);

// Reads the files of the requested ids into the upload queue; step 4 when any was read, else 5.
void collect_unhandled_for_peer(PropagationSync& sync, PropagationNode& node, std::mutex& node_mutex,
                                const std::vector<base::Hash32>& ids);

// [time, [message]]: the form in which a message travels to a peer node.
base::ByteVec pack_propagation_transfer(double timestamp, base::ByteSpan message);

// Encrypts `data` for the sync link and sends it as one packet; false when nothing went out.
bool send_propagation_link_data(PropagationSync& sync, base::ByteSpan data, rns::wire::PacketContext context);

// Sends an already finished payload (a resource part, a proof) as one packet on the sync link.
bool send_propagation_sync_packet(PropagationSync& sync, rns::wire::PacketType type, rns::wire::PacketContext context,
                                  base::ByteSpan payload);

// Carries out what the upload resource asks for; false when nothing went out.
bool carry_out_sync_resource_action(PropagationSync& sync, const rns::protocol::ResourceAction& action);

// Writes the peer's file when this round taught something new: the bytes are taken under the
// node's lock, the write happens outside it, on the context's blocking pool when it has one.
void save_propagation_sync_peer(PropagationSync& sync, PropagationSyncContext& context);

// Drops every upload and marks the sync failed; the link is closed on the next poll.
void fail_propagation_sync(PropagationSync& sync);

// Closes the sync link (telling the peer when it can), deregisters its id and drops every
// upload; the peer hash stays.
void close_propagation_link(PropagationSync& sync);

// Offers the deregistrations the transport could not take before.
void retry_propagation_sync_deregistrations(PropagationSync& sync);

// One poll: the packets that came for the sync link, the deadline, then the step's work.
void poll_propagation_sync(PropagationSync& sync, base::Receiver<rns::transport::DestinationEvent>& inbound,
                           PropagationSyncContext& context);

// One packet on the sync link; packets for another link or unparsable ones are dropped.
void dispatch_propagation_sync_packet(PropagationSync& sync, base::ByteSpan raw, PropagationSyncContext& context);

}  // namespace lxmf
