#pragma once
// The outbound send chain: a user's message, reply or reaction becomes a signed LXMF message
// with its ticket and chat fields, its "sending" row, and a place in the router's queue.
//
//   auto id = queue_outbound_lxmf(state.lxmf, request);  // on a blocking worker, lock not held
//   if (!id) report_send_failure();

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/lxmf/fields.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

inline constexpr uint8_t kMethodAutomatic = 0;
inline constexpr uint8_t kMethodOpportunistic = 1;
inline constexpr uint8_t kMethodDirect = 2;
inline constexpr uint8_t kMethodPropagated = 3;
// A peer seen this recently is reached Direct rather than through the Offline Inbox.
inline constexpr double kRecentlySeenSeconds = 7200.0;
// Largest packed message a resource carries.
inline constexpr size_t kMaxPackedMessageLength = 134'217'727;
// Lifetime of the ticket every outbound message hands its recipient: 21 days.
inline constexpr double kIssuedTicketLifetimeSeconds = 1'814'400.0;

// A picture (field 6, [format, bytes]) or a file (field 5, [[name, bytes]]) carried with the
// message and kept in the identity's files folder.
struct OutboundAttachment {
  bool image = false;
  std::string name;  // already cleaned
  std::string mime;  // pictures only
  base::ByteVec data;
};

struct OutboundLxmfRequest {
  std::optional<std::string> reply_to;
  std::optional<std::string> reply_preview;
  std::string destination;  // hex of the 16-byte destination hash
  std::string content;
  std::string title;
  std::string identity_id;
  std::shared_ptr<db::DbPool> db;
  uint8_t method = kMethodDirect;  // resolved
  uint8_t requested_method = kMethodAutomatic;
  std::optional<OutboundAttachment> attachment;
};

struct ChatReply {
  std::string target;
  std::string preview;
};
struct ChatReaction {
  std::string target;
  std::string emoji;
  std::string action;
};
using ChatFieldRequest = std::variant<ChatReply, ChatReaction>;
// Extension fields in order; id 64 carries one MessagePack value, every other id raw bytes.
using ChatFields = std::vector<std::pair<uint8_t, base::ByteVec>>;

// The requested method, or for 0 the automatic choice.
uint8_t resolve_auto_delivery_method(const LxmfManager& manager, db::DbPool* db, std::string_view destination,
                                     uint8_t requested, bool ignore_compression);
// The same choice when the manager alone settles it; nothing when the database must be read.
std::optional<uint8_t> resolve_delivery_method_in_memory(const LxmfManager& manager, std::string_view destination,
                                                         uint8_t requested, bool ignore_compression);
// 0 unknown, 1 unsupported, 2 supported: the cache first, then the peer's activity row.
uint8_t peer_compression_support(const LxmfManager& manager, db::DbPool* db, std::string_view destination);
// The compression support the peer's activity row records (0 when unknown or unreadable).
uint8_t stored_compression_support(db::DbPool& db, std::string_view destination);
std::optional<double> peer_last_seen(db::DbPool& db, std::string_view destination);
// The picture's format: the MIME type after its last '/', "png" when that is empty.
std::string image_format_of(std::string_view mime);
// Field 5 or 6 of an attachment, as one MessagePack value.
std::pair<uint8_t, base::ByteVec> encode_attachment_field(const OutboundAttachment& attachment);
// The chat extension fields; 251 and 252 are always there.
ChatFields encode_chat_fields(const ChatFieldRequest& request);

// A message with its ticket and fields but not yet signed; nothing for an undecodable
// destination or a field 5, 6 or 64 that is not one MessagePack value. The ticket it hands the
// recipient goes into the router's issued tickets.
std::optional<lxmf::LxmfMessage> prepare_lxmf_message(LxmfManager& manager, std::string_view destination,
                                                      std::string content, std::string title, uint8_t method,
                                                      const ChatFields& fields);
// Signs with the local key or the external signer and sets the message hash; false when the
// identity cannot sign or the payload does not pack. Runs without the manager lock.
bool sign_outbound_message(lxmf::LxmfMessage& message, const rns::identity::Identity& identity);
// prepare_lxmf_message and sign_outbound_message in one, for senders that hold the lock anyway.
std::optional<lxmf::LxmfMessage> build_lxmf_message(LxmfManager& manager, std::string_view destination,
                                                    std::string content, std::string title, uint8_t method,
                                                    const ChatFields& fields);

void downgrade_oversized_opportunistic(lxmf::LxmfMessage& message);
bool lxmf_message_fits_resource_limit(const lxmf::LxmfMessage& message);
void rediscover_path_for_opportunistic(LxmfManager& manager, lxmf::LxmfMessage& message);
void track_direct_send(LxmfManager& manager, const lxmf::LxmfMessage& message, uint8_t requested_method);
// Path commands offered to the transport without waiting; a refused one is logged.
void request_path_rediscovery(LxmfManager& manager, const base::Hash16& destination, bool drop_path,
                              std::string_view reason, bool suppress_interface);

// The row's name of a method: "opportunistic", "direct" or "propagated".
std::string_view delivery_method_row_name(lxmf::DeliveryMethod method);

// The whole chain for a plain message or reply. Takes the manager lock itself, twice: once to
// build, once to queue; the database and a hardware signer are used between. The message id
// (64 hex digits), or why nothing was queued (no row written, or the row failed). An
// attachment is written to the identity's files folder just before the row, which names it; a
// failed write queues nothing. Refused: the router failed the message at once (a Propagated
// message while no outbound propagation node is set); its row is written and marked "failed".
// SecurityKeyRemoved: the message could not be signed, its identity's security key pulled out.
enum class QueueFailure : uint8_t { NotQueued, AttachmentNotStored, Refused, SecurityKeyRemoved };
std::expected<std::string, QueueFailure> queue_outbound_lxmf(Guarded<std::optional<LxmfManager>>& slot,
                                               OutboundLxmfRequest request);

}  // namespace corvanta::runtime
