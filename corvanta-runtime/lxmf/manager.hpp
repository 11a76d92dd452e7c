#pragma once
// The messenger's LXMF side for the active identity: the identity, its router, the Direct and
// Offline Inbox sessions, ratchets and known identities, the send path's tracking tables and the
// channel ends that tie it to the delivery link manager. At most one per running runtime, held
// in the runtime state's `lxmf` slot; every operation here is called with that lock held and
// takes no other lock.
//
//   auto manager = new_lxmf_manager(identity, app_dir, lxmf::new_lxmf_router(config, *clock), clock);
//   auto [identity_changed, ratchet_changed] = remember_identity(manager, dest_hex, key, ratchet);
//   if (identity_changed || ratchet_changed) save_crypto_state(manager);

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/lxmf/send_windows.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/peer.hpp"
#include "lxmf-core/propagation/sync.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/ratchet.hpp"
#include "rns-identity/received_ratchet.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

class CryptoStateWriter;

// The link on which a peer's message arrived, and when (monotonic).
struct InboundLinkSource {
  base::Hash16 link_id{};
  base::MonoInstant noted_at{};
};

// A failed Offline Inbox deposit or sync: the node and why.
struct PropagationFailure {
  base::Hash16 node{};
  std::string reason;
};

// One delivery progress event of a message, as the interface is told it.
struct DeliveryProgressRecord {
  uint64_t flag = 0;
  double progress = 0.0;
  std::string message_id;   // 64 hex digits
  std::string destination;  // 32 hex digits
  std::string link_id;      // 32 hex digits
  std::optional<std::string> detail;
  std::string stage;
  std::string method;          // "propagated" or "direct"
  std::string representation;  // "unknown", "packet" or "resource"
  uint64_t queued = 0;
  uint64_t in_flight = 0;
  uint32_t attempts = 0;
};

// Both outcomes that prove a backchannel send: a proved packet and a completed resource. The
// link manager reports them on two typed channels; the tick drains both.
struct BackchannelProvedReceivers {
  base::Receiver<rns::link_service::LinkPacketProven> packets;
  base::Receiver<rns::link_service::ResourceSent> resources;
};

// Keys are destination hashes as lower-case hex text, compared exactly.
using KnownIdentities = std::map<std::string, rns::identity::PublicKey>;
using ReceivedRatchets = std::map<std::string, rns::identity::ReceivedRatchet>;

template <typename V>
using ByHash16 = std::unordered_map<base::Hash16, V, base::ArrayHash>;
template <typename V>
using ByHash32 = std::unordered_map<base::Hash32, V, base::ArrayHash>;
using Hash32Set = std::unordered_set<base::Hash32, base::ArrayHash>;

inline constexpr uint8_t kCompressionUnsupported = 1;
inline constexpr uint8_t kCompressionSupported = 2;
// Capacity of the backchannel command channel to the link manager.
inline constexpr size_t kBackchannelCommandChannelCapacity = 64;

struct LxmfManager {
  rns::identity::Identity identity;
  lxmf::LxmfRouter router;
  std::optional<lxmf::LinkDeliveryManager> link_delivery;
  std::optional<lxmf::PropagationClient> propagation_client;
  std::optional<lxmf::PropagationSync> propagation_sync;
  // Where the transport delivers the packets of each session's link; kept with the session.
  std::optional<base::Receiver<rns::transport::DestinationEvent>> propagation_client_events;
  std::optional<base::Receiver<rns::transport::DestinationEvent>> propagation_sync_events;
  // Where the transport delivers the packets of the Direct delivery links; made with link_delivery
  // unless the runtime start made it with `delivery_link_wire`.
  std::optional<base::Receiver<rns::transport::DestinationEvent>> delivery_link_events;
  // Set by the runtime start: the sender the transport is given for the Direct links, whose
  // packets reach delivery_link_events through a relay that wakes the tick.
  std::optional<base::Sender<rns::transport::DestinationEvent>> delivery_link_wire;
  // The peer sync's record of what the Offline Inbox node already holds.
  lxmf::PropagationPeers sync_peers;

  std::string identity_hash_hex;  // lower-case hex
  std::string lxmf_hash_hex;      // the LXMF delivery address, lower-case hex
  std::filesystem::path app_dir;  // data_dir/.corvanta
  std::filesystem::path lxmf_dir;  // app_dir/identities/<identity>/lxmf
  std::string display_name;
  std::string status_text;
  rns::identity::RatchetRing ratchet_ring;
  std::filesystem::path received_ratchets_dir;  // app_dir/identities/<identity>/ratchets/received

  // The tick's result lists, taken and emptied by the tick task after each tick.
  std::vector<base::Hash16> deposit_successes;
  std::vector<PropagationFailure> deposit_failures;
  std::vector<base::Hash16> sync_successes;
  std::vector<PropagationFailure> sync_failures;
  // Offline Inbox entries addressed to this identity, still encrypted: the tick body opens them
  // once the lock is released.
  std::vector<base::ByteVec> downloaded_encrypted;
  std::vector<DeliveryProgressRecord> delivery_progress_records;

  ReceivedRatchets received_ratchets;
  KnownIdentities known_identities;
  ByHash16<uint8_t> peer_compression;  // kCompressionUnsupported or kCompressionSupported
  ByHash16<uint8_t> path_hops;
  ByHash16<rns::transport::PathTableRpcEntry> path_snapshots;
  // Paths dropped here, by the time the transport learnt the dropped path: a path table read
  // before the drop and applied after it would bring the dead path back.
  ByHash16<double> dropped_paths;
  ByHash16<InboundLinkSource> inbound_link_sources;
  // When each destination's path was last asked for again: one rediscovery per path wait.
  ByHash16<base::MonoInstant> path_rediscoveries;
  ByHash32<base::Hash16> propagated_in_flight;  // message hash -> Offline Inbox node
  Hash32Set silent_message_hashes;
  std::unordered_map<std::string, std::string> last_steps;  // message id hex -> step
  Hash32Set auto_sends;
  SendWindows direct_sends;  // message hash -> first send time (wall clock)
  base::Hash16 delivery_destination_hash{};
  base::Hash16 propagation_destination_hash{};

  std::optional<base::Sender<rns::link_service::LinkCommand>> link_command_tx;
  // The delivery link manager's task: a stop waits for its end, which closes the links peers
  // opened to us, before the transport goes.
  base::TaskHandle delivery_link_task;
  std::optional<base::Sender<rns::link_service::ReceivedLinkData>> inbound_link_data_tx;
  std::optional<base::Receiver<rns::link_service::LinkCommand>> backchannel_command_rx;
  std::optional<base::Receiver<rns::link_service::PeerIdentified>> link_identified_rx;
  std::optional<base::Receiver<base::Hash16>> link_closed_rx;
  // When each peer's latest link to us was identified (monotonic), by its delivery destination:
  // our own delivery link to it that has heard nothing since is dead.
  std::unordered_map<base::Hash16, base::MonoInstant, base::ArrayHash> live_links_from;
  std::optional<BackchannelProvedReceivers> backchannel_proved_rx;
  std::optional<base::Receiver<rns::link_service::ResourceFailed>> backchannel_failed_rx;

  // Monotonic, so that a wall clock set back does not hold the check; none before the first.
  std::optional<base::MonoInstant> last_auto_download_check;
  // Periods on the monotonic clock: a wall clock set back holds neither.
  base::MonoInstant last_ratchet_cleanup{};
  base::MonoInstant last_stamp_cost_prune{};
  bool is_hardware_identity = false;
  bool announce_capabilities = true;
  bool propagation_enabled = false;
  std::optional<base::Hash16> propagation_node;

  // Wall and monotonic time; the router reads the same clock.
  std::shared_ptr<const base::Clock> clock;
  // The one writer of this identity's crypto and router-state files.
  std::shared_ptr<CryptoStateWriter> crypto_writer;
};

// A manager for `identity` with every other field at its built value: the directories below
// `app_dir`, the destination hashes, an empty ring (limit 512, interval 1800 s), empty maps and
// no sessions or channel ends.
LxmfManager new_lxmf_manager(rns::identity::Identity identity, const std::filesystem::path& app_dir,
                             lxmf::LxmfRouter router, std::shared_ptr<const base::Clock> clock);

// True when `known_identities` holds exactly this text.
bool is_identity_known(const LxmfManager& manager, std::string_view destination_hex);
// The identity hash behind a known destination (never its key).
std::optional<base::Hash16> lookup_known_identity(const LxmfManager& manager, const base::Hash16& destination);

struct RememberResult {
  bool identity_changed = false;
  bool ratchet_changed = false;
  friend bool operator==(const RememberResult&, const RememberResult&) = default;
};
// Stores a peer's key and latest ratchet; an unchanged ratchet keeps its received time.
RememberResult remember_identity(LxmfManager& manager, std::string_view destination_hex,
                                 const rns::identity::PublicKey& public_key,
                                 const std::optional<rns::crypto::Key32>& ratchet);

// The destination's key is known and its announced stamp cost is fresh.
bool identity_and_stamp_cost_known(const LxmfManager& manager, const base::Hash16& destination);
// Stops tracking a message: auto choice, Direct retry window and last step.
void forget_outbound_message(LxmfManager& manager, const base::Hash32& message_hash);
void set_identity_status_text(LxmfManager& manager, std::string_view text);
void set_lxmf_display_name(LxmfManager& manager, std::string_view name);

// The channel ends around the delivery link manager, given once per runtime start.
struct LxmfManagerChannels {
  base::Sender<rns::link_service::LinkCommand> link_command_tx;
  base::Sender<rns::link_service::ReceivedLinkData> inbound_link_data_tx;
  base::Receiver<rns::link_service::PeerIdentified> link_identified_rx;
  base::Receiver<base::Hash16> link_closed_rx;
  BackchannelProvedReceivers backchannel_proved_rx;
  base::Receiver<rns::link_service::ResourceFailed> backchannel_failed_rx;
};
// Replaces every channel end (dropping, and so closing, the previous ones) and builds the
// backchannel command channel anew.
void attach_lxmf_manager_channels(LxmfManager& manager, LxmfManagerChannels channels);
// Creates the backchannel command channel when the link command sender and `link_delivery`
// exist and none is held yet.
void ensure_backchannel_command_channel(LxmfManager& manager);

// Replaces both hop caches with the given path table (a hop count of 0 counts as 1).
void rebuild_hops_cache(LxmfManager& manager, std::span<const rns::transport::PathTableRpcEntry> entries);

}  // namespace corvanta::runtime
