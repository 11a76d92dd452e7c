#pragma once
// The Offline Inbox download: a link to the chosen propagation node, "/get" requests that list,
// fetch and acknowledge the messages held for this messenger, and the packet pump that the
// router tick runs for it.
//
//   PropagationClient client = new_propagation_client(node_hash, transport, inbound, clock);
//   start_propagation_download(client);
//   every tick: poll_propagation_client(client, inbound_rx, key_lookup, &identity, true);
//               then take client.downloaded_messages once the step found was 6.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_client/session.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-wire/packet.hpp"

namespace lxmf {

inline constexpr std::string_view kPropagationClientTarget = "lxmf_core::propagation_client";
inline constexpr std::string_view kPropagationClientDestinationName = "lxmf.propagation.client";
inline constexpr auto kPropagationDownloadTimeout = std::chrono::seconds(120);
inline constexpr double kDefaultTransferLimit = 1000.0;

// download_step values.
enum class DownloadStep : uint8_t {
  Idle = 0,
  LinkEstablishing = 1,
  LinkEstablished = 2,
  ListRequested = 3,
  GetRequested = 4,
  PurgeRequested = 5,
  Complete = 6,
  Failed = 7,
};

struct PropagationClient {
  std::optional<base::Hash16> node_hash;
  // The link to the node with its response and resource bookkeeping.
  std::optional<rns::link_service::LinkClientSession> link;
  std::optional<base::Hash16> link_id;
  DownloadStep download_step = DownloadStep::Idle;
  std::optional<base::MonoInstant> started_at;
  base::MonoDuration download_timeout = kPropagationDownloadTimeout;
  bool identified = false;
  std::vector<base::Hash32> available_ids;
  std::vector<base::ByteVec> downloaded_messages;
  std::vector<base::Hash32> downloaded_ids;
  std::unordered_set<base::Hash32, base::ArrayHash> held_ids;
  std::optional<double> transfer_limit = kDefaultTransferLimit;
  std::optional<rns::transport::TransportInbox> transport;
  std::optional<base::Sender<rns::transport::DestinationEvent>> inbound;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();

  // A request holds only as many ids as fit in one link packet; these wait for the next ones.
  std::vector<base::Hash32> wanted_pending;
  // Fetched in this session and not yet received: an answer's other entries are skipped, so a
  // node cannot have one entry opened many times over, nor one that was never asked for.
  std::unordered_set<base::Hash32, base::ArrayHash> requested_ids;
  std::vector<base::Hash32> held_pending;
  std::vector<base::Hash32> unacknowledged_ids;
  // Link ids whose deregistration the transport refused; offered again on every poll.
  std::vector<base::Hash16> pending_deregistrations;
};

// The node's signing identity (64-byte public key) when it is known here.
using PropagationKeyLookup = std::function<std::optional<rns::identity::PublicKey>(const base::Hash16& node_hash)>;

// A client for `node_hash` as the router creates it.
PropagationClient new_propagation_client(std::optional<base::Hash16> node_hash,
                                         std::optional<rns::transport::TransportInbox> transport,
                                         std::optional<base::Sender<rns::transport::DestinationEvent>> inbound,
                                         std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

// Opens a new link to the node (closing a previous one first) and starts a download.
void start_propagation_download(PropagationClient& client);

// Checks the node's link proof: step 2 and the RTT packet sent, or step 7.
void handle_propagation_link_proof(PropagationClient& client, base::ByteSpan raw, const rns::identity::PublicKey& node);

// Sends one "/get" request; false without a link or link id, or when it cannot be built.
bool send_get_request(PropagationClient& client, base::ByteSpan data);

// Reads the node's answer for the current step and moves the step on.
void handle_get_response(PropagationClient& client, base::ByteSpan response);

// The node closed the link (close data absent: the transport reported it gone).
void handle_propagation_link_close(PropagationClient& client, const base::Hash16& link_id,
                                   std::optional<base::ByteSpan> close_data);

// Closes the link from this side, deregisters its id and clears the link state.
void on_propagation_client_link_closed(PropagationClient& client);

// Hands a finished packet for `destination` to the transport; a full or closed inbox drops it.
void queue_propagation_client_packet(PropagationClient& client, base::ByteVec raw, const base::Hash16& destination);

// Sends one packet on the link; nothing without a link id.
void send_propagation_link_packet(PropagationClient& client, rns::wire::PacketContext context,
                                  rns::wire::PacketType type, base::ByteSpan data);

// Offers again the deregistrations the transport refused.
void retry_propagation_deregistrations(PropagationClient& client);

// Encrypts `data` with the link keys and sends it as a resource part request.
void send_propagation_link_encrypted(PropagationClient& client, base::ByteSpan data);

// Handles one packet that arrived for the client's link.
void handle_propagation_client_packet(PropagationClient& client, base::ByteSpan raw,
                                      const PropagationKeyLookup& known_key);

// The tick's work: every waiting packet, then the deadline and the step handling. Gives the step
// found after the packets, from which the caller reports how the download ended.
DownloadStep poll_propagation_client(PropagationClient& client,
                                     base::Receiver<rns::transport::DestinationEvent>& inbound,
                                     const PropagationKeyLookup& known_key, const rns::identity::Identity* local,
                                     bool identify);

}  // namespace lxmf
