#pragma once
// Backchannel delivery: a Direct message goes back over the inbound link its recipient opened
// to us and identified on. The link manager's task carries out the send; the manager here
// collects its reply, waits for the proof, and expires both.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/sync/oneshot.hpp"
#include "lxmf-core/delivery/link_delivery_events.hpp"
#include "lxmf-core/message.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxmf {

struct LinkDeliveryManager;

// Capacity of the command channel to the link manager's task.
inline constexpr size_t kBackchannelCommandCapacity = 64;
// For the link manager's reply to a send.
inline constexpr base::MonoDuration kBackchannelReplyTimeout = std::chrono::seconds(10);
// For the recipient's proof once the send went out.
inline constexpr base::MonoDuration kBackchannelProofTimeout = std::chrono::seconds(360);

struct BackchannelKey {
  uint8_t kind = 0;  // 0 single packet, 1 resource
  Hash16 link_id{};
  Hash32 hash{};  // packet hash or resource hash
  friend bool operator==(const BackchannelKey&, const BackchannelKey&) = default;
};

struct BackchannelKeyHash {
  size_t operator()(const BackchannelKey& key) const;
};

struct PendingBackchannelSend {
  LxmfMessage message;
  base::MonoInstant sent_at{};
  std::optional<base::OneshotReceiver<rns::link_service::LinkSendOutcome>> reply;
  // A reply taken early (its proof came first), for the next reply phase.
  std::optional<rns::link_service::LinkSendOutcome> received;
  Hash16 destination{};
  Hash16 link_id{};
};

struct AwaitingBackchannelProof {
  LxmfMessage message;
  base::MonoInstant sent_at{};
  Hash16 destination{};
  Hash16 link_id{};
  uint8_t representation = 1;  // 1 single packet, 2 resource
};

struct BackchannelDeliveries {
  // Recipient delivery destination to the inbound link it identified on.
  std::unordered_map<Hash16, Hash16, base::ArrayHash> links;
  // Inbound link to the transport's id of the interface its request came in on.
  std::unordered_map<Hash16, uint64_t, base::ArrayHash> link_interfaces;
  std::optional<base::Sender<rns::link_service::LinkCommand>> sender;
  std::vector<PendingBackchannelSend> pending;
  std::unordered_map<BackchannelKey, AwaitingBackchannelProof, BackchannelKeyHash> awaiting;
};

struct BackchannelError {
  enum class Kind { LinkNotFound, SenderUnavailable, CommandChannelFull, CommandChannelClosed, PackFailed, TooLarge };
  Kind kind = Kind::LinkNotFound;
  LxmfMessage returned;  // the message, handed back unchanged
  // "backchannel link not found", ...
  std::string_view message() const;
};

struct BackchannelQueued {
  Hash16 link_id{};
  Hash16 destination{};
  size_t pending = 0;    // this one included
  size_t in_flight = 0;  // deliveries awaiting proof, plus this one
};

struct BackchannelStatus {
  Hash16 link_id{};
  size_t pending = 0;
  size_t awaiting_proof = 0;
};

// Hands `message` to the link manager's task for the destination's backchannel. Only a message
// that fits one link packet goes there: the peer that opened the link takes no resource on it,
// so a larger one is refused (TooLarge) and goes on an outbound link instead.
std::expected<BackchannelQueued, BackchannelError> send_via_backchannel(LinkDeliveryManager& manager,
                                                                        LxmfMessage message,
                                                                        const Hash16& destination);
// The proof of a backchannel packet or the completion of a backchannel resource: Delivered,
// or nothing when no delivery waits under the key.
std::optional<LinkDeliveryOutcome> process_backchannel_result(LinkDeliveryManager& manager, const BackchannelKey& key);
// A backchannel resource the link manager gave up: Failed with its reason; the backchannel goes.
std::optional<LinkDeliveryOutcome> process_backchannel_failure(LinkDeliveryManager& manager,
                                                               const rns::link_service::ResourceFailed& failed);
// Fails one pending send with `reason` and releases its reply handle.
LinkDeliveryOutcome fail_backchannel_delivery(LinkDeliveryEvents& events, PendingBackchannelSend& send,
                                              std::string_view reason);
// Replies, then proof expiry: the first steps of every poll.
void poll_backchannel_deliveries(LinkDeliveryManager& manager, LinkDeliveryOutcomes& outcomes);

// The inbound link `link_id` identified as `identity_hash`: its delivery destination's backchannel,
// over the interface `interface_id` (0 when not known).
void register_backchannel(LinkDeliveryManager& manager, const Hash16& link_id, const Hash16& identity_hash,
                          uint64_t interface_id = 0);
// The inbound link closed: its backchannels go, and its sends fail with "link closed".
LinkDeliveryOutcomes close_backchannel_link(LinkDeliveryManager& manager, const Hash16& link_id);
// The backchannel of `destination`, with its pending and unproved sends.
std::optional<BackchannelStatus> backchannel_status(const LinkDeliveryManager& manager, const Hash16& destination);

}  // namespace lxmf
