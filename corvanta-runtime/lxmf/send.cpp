#include "corvanta-runtime/lxmf/send.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/lxmf/fields.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

namespace {

constexpr double kRediscoveryWaitSeconds = 7.0;
constexpr double kSuppressInterfaceSeconds = 30.0;

std::optional<base::Hash16> decode_destination(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

std::optional<base::ByteVec> decode_target(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

double wall_now(const LxmfManager& manager) { return std::max(0.0, manager.clock->now_timestamp()); }

base::ByteVec as_bytes(std::string_view text) { return base::ByteVec(text.begin(), text.end()); }

// The map of field 252 for either request kind.
base::ByteVec chat_data_map(const ChatFieldRequest& request, const std::optional<base::ByteVec>& target) {
  base::RecordWriter w;
  auto put_target = [&](std::string_view text) {
    w.text("target");
    if (target) {
      w.bin(*target);
    } else {
      w.text(text);
    }
  };
  if (const auto* reply = std::get_if<ChatReply>(&request)) {
    w.map(3).text("kind").text("reply");
    put_target(reply->target);
    w.text("preview").text(reply->preview);
  } else {
    const auto& reaction = std::get<ChatReaction>(request);
    w.map(4).text("kind").text("reaction");
    put_target(reaction.target);
    w.text("emoji").text(reaction.emoji).text("action").text(reaction.action);
  }
  return w.take();
}

// The Rpc command with a reply channel nobody reads.
rns::transport::TransportCommand unanswered_rpc(rns::transport::RpcRequest request) {
  auto [reply_tx, reply_rx] = base::oneshot<rns::transport::RpcResponse>();
  return rns::transport::TransportCommand{rns::transport::cmd::Rpc{std::move(request), std::move(reply_tx)}};
}

void offer_path_command(rns::transport::TransportInbox& inbox, rns::transport::TransportCommand command,
                        const base::Hash16& destination, std::string_view reason, std::string_view failure) {
  if (auto sent = inbox.try_send(std::move(command)); !sent) {
    BASE_LOG(warn, kLxmfLogTarget, failure, {"dest", base::to_hex(destination)},
             {"error", lxmf::transport_send_error_text(sent.error().error)},
             {"reason", std::string(reason)});
  }
}

lxmf::DeliveryMethod method_from_code(uint8_t code) {
  switch (code) {
    case kMethodOpportunistic: return lxmf::DeliveryMethod::Opportunistic;
    case kMethodPropagated: return lxmf::DeliveryMethod::Propagated;
    default: return lxmf::DeliveryMethod::Direct;
  }
}

}  // namespace

std::string_view delivery_method_row_name(lxmf::DeliveryMethod method) {
  switch (method) {
    case lxmf::DeliveryMethod::Opportunistic: return "opportunistic";
    case lxmf::DeliveryMethod::Propagated: return "propagated";
    case lxmf::DeliveryMethod::Paper: return "paper";
    case lxmf::DeliveryMethod::Direct: break;
  }
  return "direct";
}

uint8_t stored_compression_support(db::DbPool& db, std::string_view destination) {
  if (!decode_destination(destination)) return 0;
  auto conn = db.get();
  if (!conn) return 0;
  auto stmt = (*conn)->prepare("SELECT COALESCE(lxmf_compression_support, '') FROM identity_activity WHERE dest_hash = ?1");
  if (!stmt) return 0;
  stmt->bind(1, destination);
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto text = stmt->column_text(0);
  if (!text) return 0;
  std::string_view value = *text;
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value == "unsupported") return kCompressionUnsupported;
  if (value == "supported") return kCompressionSupported;
  return 0;
}

uint8_t peer_compression_support(const LxmfManager& manager, db::DbPool* db, std::string_view destination) {
  auto hash = decode_destination(destination);
  if (!hash) return 0;
  if (auto it = manager.peer_compression.find(*hash); it != manager.peer_compression.end()) return it->second;
  return db ? stored_compression_support(*db, destination) : 0;
}

std::optional<double> peer_last_seen(db::DbPool& db, std::string_view destination) {
  auto conn = db.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare("SELECT last_seen FROM identity_activity WHERE dest_hash = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, destination);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_number(0);
}

uint8_t resolve_auto_delivery_method(const LxmfManager& manager, db::DbPool* db, std::string_view destination,
                                     uint8_t requested, bool ignore_compression) {
  if (requested != kMethodAutomatic) return requested;
  if (!ignore_compression && peer_compression_support(manager, db, destination) == kCompressionUnsupported) {
    return kMethodOpportunistic;
  }
  if (!manager.propagation_enabled) return kMethodDirect;
  const double now = wall_now(manager);
  if (db) {
    if (auto seen = peer_last_seen(*db, destination); seen && now - *seen <= kRecentlySeenSeconds) return kMethodDirect;
  }
  return kMethodPropagated;
}

std::optional<uint8_t> resolve_delivery_method_in_memory(const LxmfManager& manager, std::string_view destination,
                                                         uint8_t requested, bool ignore_compression) {
  if (requested != kMethodAutomatic) return requested;
  if (!ignore_compression) {
    if (auto hash = decode_destination(destination)) {
      auto it = manager.peer_compression.find(*hash);
      if (it == manager.peer_compression.end()) return std::nullopt;
      if (it->second == kCompressionUnsupported) return kMethodOpportunistic;
    }
  }
  if (!manager.propagation_enabled) return kMethodDirect;
  return std::nullopt;
}

ChatFields encode_chat_fields(const ChatFieldRequest& request) {
  ChatFields fields;
  const std::string& target_text =
      std::visit([](const auto& r) -> const std::string& { return r.target; }, request);
  const auto target = decode_target(target_text);
  if (const auto* reply = std::get_if<ChatReply>(&request)) {
    if (target) {
      fields.emplace_back(kFieldReplyTarget, *target);
      if (!reply->preview.empty()) fields.emplace_back(kFieldReplyPreview, as_bytes(reply->preview));
    }
  } else {
    const auto& reaction = std::get<ChatReaction>(request);
    if (reaction.action == "add" && target) {
      base::RecordWriter w;
      w.map(2).u64(0).bin(*target).u64(1).bin(as_bytes(reaction.emoji));
      fields.emplace_back(kFieldReaction, w.take());
    }
  }
  fields.emplace_back(kFieldCustomType, as_bytes(target ? "corvanta.chat.v2" : "corvanta.chat.v1"));
  fields.emplace_back(kFieldCustomData, chat_data_map(request, target));
  return fields;
}

std::optional<lxmf::LxmfMessage> prepare_lxmf_message(LxmfManager& manager, std::string_view destination,
                                                      std::string content, std::string title, uint8_t method,
                                                      const ChatFields& fields) {
  auto hash = decode_destination(destination);
  if (!hash) return std::nullopt;
  auto message = lxmf::new_lxmf_message(*hash, manager.delivery_destination_hash, std::move(title),
                                        std::move(content), method_from_code(method));
  if (auto it = manager.peer_compression.find(*hash);
      it != manager.peer_compression.end() && it->second == kCompressionUnsupported) {
    message.compress = false;
  }
  const double now = wall_now(manager);
  message.timestamp = manager.clock->now_timestamp();
  // Only a ticket the recipient gave us may stamp the message.
  for (const auto& ticket : manager.router.available_tickets) {
    if (ticket.destination_hash == *hash && !ticket.used && ticket.expires > now) {
      message.ticket = ticket.token;
      break;
    }
  }
  lxmf::Ticket issued{};
  const auto random = rns::crypto::random_bytes(issued.token.size());
  std::copy(random.begin(), random.end(), issued.token.begin());
  issued.destination_hash = *hash;
  issued.expires = now + kIssuedTicketLifetimeSeconds;
  base::RecordWriter ticket_field;
  ticket_field.array(2).f64(issued.expires).bin(issued.token);
  lxmf::set_message_field(message, kFieldTicket, ticket_field.data());
  for (const auto& [id, value] : fields) {
    if (id == kFieldReaction || id == kFieldFileAttachments || id == kFieldImage) {
      if (!lxmf::set_msgpack_field(message, id, value)) return std::nullopt;
    } else {
      lxmf::set_message_field(message, id, value);
    }
  }
  manager.router.issued_tickets.push_back(issued);
  return message;
}

std::string image_format_of(std::string_view mime) {
  const auto slash = mime.rfind('/');
  std::string_view format = slash == std::string_view::npos ? mime : mime.substr(slash + 1);
  return format.empty() ? std::string("png") : std::string(format);
}

std::pair<uint8_t, base::ByteVec> encode_attachment_field(const OutboundAttachment& attachment) {
  base::RecordWriter writer;
  if (attachment.image) {
    writer.array(2).text(image_format_of(attachment.mime)).bin(attachment.data);
    return {kFieldImage, writer.data()};
  }
  writer.array(1).array(2).text(attachment.name).bin(attachment.data);
  return {kFieldFileAttachments, writer.data()};
}

bool sign_outbound_message(lxmf::LxmfMessage& message, const rns::identity::Identity& identity) {
  auto payload = lxmf::pack_lxmf_payload(message);
  if (!payload) return false;
  const base::Hash32 id = lxmf::compute_message_hash(message.destination_hash, message.source_hash, *payload);
  base::ByteVec signed_data;
  signed_data.reserve(32 + payload->size() + 32);
  base::append(signed_data, message.destination_hash);
  base::append(signed_data, message.source_hash);
  base::append(signed_data, *payload);
  base::append(signed_data, id);
  auto signature = rns::identity::identity_sign(identity, signed_data);
  if (!signature) return false;
  message.signature = *signature;
  message.hash = id;
  message.message_id = id;
  message.state = lxmf::kMessageStateOutbound;
  return true;
}

std::optional<lxmf::LxmfMessage> build_lxmf_message(LxmfManager& manager, std::string_view destination,
                                                    std::string content, std::string title, uint8_t method,
                                                    const ChatFields& fields) {
  auto message = prepare_lxmf_message(manager, destination, std::move(content), std::move(title), method, fields);
  if (!message || !sign_outbound_message(*message, manager.identity)) return std::nullopt;
  return message;
}

void downgrade_oversized_opportunistic(lxmf::LxmfMessage& message) {
  if (message.method != lxmf::DeliveryMethod::Opportunistic) return;
  auto payload = lxmf::pack_lxmf_payload(message, message.stamp);
  if (payload && payload->size() > lxmf::kOpportunisticPayloadLimit) message.method = lxmf::DeliveryMethod::Direct;
}

bool lxmf_message_fits_resource_limit(const lxmf::LxmfMessage& message) {
  auto packed = lxmf::pack_lxmf_message(message);
  if (!packed) {
    BASE_LOG(warn, kLxmfLogTarget, "LXMF message failed to pack before send", {"error", packed.error().message()});
    return false;
  }
  if (packed->size() > kMaxPackedMessageLength) {
    BASE_LOG(warn, kLxmfLogTarget, "LXMF message exceeds RNS resource limit", {"packed_len", packed->size()},
             {"max_len", kMaxPackedMessageLength});
    return false;
  }
  return true;
}

namespace {

// True when the destination's path was not asked for within the last path wait, and notes
// that it is now: the messages queued behind one failed link fail together, and a hundred path
// requests for one destination would only flood the hub, which may then hold them back.
bool rediscovery_due(LxmfManager& manager, const base::Hash16& destination) {
  const base::MonoInstant now = manager.clock->now_mono();
  const auto wait = std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(kPathWaitSeconds));
  auto [entry, fresh] = manager.path_rediscoveries.try_emplace(destination, now);
  if (fresh) {
    std::erase_if(manager.path_rediscoveries, [&](const auto& e) { return now - e.second >= wait; });
    manager.path_rediscoveries.insert_or_assign(destination, now);
    return true;
  }
  if (now - entry->second < wait) return false;
  entry->second = now;
  return true;
}

}  // namespace

void request_path_rediscovery(LxmfManager& manager, const base::Hash16& destination, bool drop_path,
                              std::string_view reason, bool suppress_interface) {
  if (!manager.router.transport_sender) return;
  // A path held here to be dropped answered whatever request was in flight: the next one is due.
  if (drop_path && manager.path_snapshots.contains(destination)) manager.path_rediscoveries.erase(destination);
  if (!rediscovery_due(manager, destination)) return;
  auto& inbox = *manager.router.transport_sender;
  if (suppress_interface) {
    offer_path_command(inbox,
                       unanswered_rpc(rns::transport::request::SuppressCurrentPathInterface{
                           destination, kSuppressInterfaceSeconds}),
                       destination, reason,
                       "failed to queue current path-interface suppression after direct link failure");
  }
  if (drop_path) {
    if (auto snapshot = manager.path_snapshots.find(destination); snapshot != manager.path_snapshots.end()) {
      manager.dropped_paths.insert_or_assign(destination, snapshot->second.timestamp);
    }
    manager.path_hops.erase(destination);
    manager.path_snapshots.erase(destination);
    offer_path_command(inbox, unanswered_rpc(rns::transport::request::DropPath{destination}), destination, reason,
                       "failed to queue path drop after direct link failure");
  }
  offer_path_command(inbox, rns::transport::TransportCommand{rns::transport::cmd::RequestPath{destination}},
                     destination, reason, "failed to queue path request after direct link failure");
}

void rediscover_path_for_opportunistic(LxmfManager& manager, lxmf::LxmfMessage& message) {
  if (message.method != lxmf::DeliveryMethod::Opportunistic) return;
  const double now = wall_now(manager);
  if (auto it = manager.path_snapshots.find(message.destination_hash);
      it != manager.path_snapshots.end() && it->second.expires > now) {
    return;
  }
  request_path_rediscovery(manager, message.destination_hash, false, "opportunistic preempt", false);
  message.next_attempt_at = now + kRediscoveryWaitSeconds;
}

void track_direct_send(LxmfManager& manager, const lxmf::LxmfMessage& message, uint8_t requested_method) {
  if (!message.hash || message.method != lxmf::DeliveryMethod::Direct) return;
  manager.direct_sends.try_emplace(*message.hash, message.timestamp);
  if (requested_method == kMethodAutomatic) manager.auto_sends.insert(*message.hash);
}

std::expected<std::string, QueueFailure> queue_outbound_lxmf(Guarded<std::optional<LxmfManager>>& slot,
                                               OutboundLxmfRequest request) {
  // Database reads come first, without the lock.
  const uint8_t stored_compression =
      request.db ? stored_compression_support(*request.db, request.destination) : uint8_t{0};

  std::optional<lxmf::LxmfMessage> message;
  std::optional<rns::identity::Identity> signer;
  std::string source_hex;
  std::filesystem::path files_folder;
  std::filesystem::path lxmf_dir;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.value) return std::unexpected(QueueFailure::NotQueued);
    LxmfManager& manager = *slot.value;
    ChatFields fields;
    if (request.reply_to && !request.reply_to->empty()) {
      fields = encode_chat_fields(ChatReply{*request.reply_to, request.reply_preview.value_or("")});
    }
    if (request.attachment) {
      fields.push_back(encode_attachment_field(*request.attachment));
      files_folder = identity_files_dir(manager);
    }
    message = prepare_lxmf_message(manager, request.destination, request.content, request.title, request.method,
                                   fields);
    if (!message) return std::unexpected(QueueFailure::NotQueued);
    auto cached = manager.peer_compression.find(message->destination_hash);
    const uint8_t compression = cached != manager.peer_compression.end() ? cached->second : stored_compression;
    if (compression == kCompressionUnsupported) message->compress = false;
    signer = rns::identity::clone_identity(manager.identity);
    source_hex = manager.lxmf_hash_hex;
    lxmf_dir = manager.lxmf_dir;
  }

  // A hardware signer may take seconds: it never runs under the manager lock.
  if (!sign_outbound_message(*message, *signer)) {
    return std::unexpected(rns::identity::security_key_removed(*signer) ? QueueFailure::SecurityKeyRemoved
                                                                        : QueueFailure::NotQueued);
  }
  signer.reset();
  downgrade_oversized_opportunistic(*message);
  if (!lxmf_message_fits_resource_limit(*message)) return std::unexpected(QueueFailure::NotQueued);
  std::string id = base::to_hex(*message->hash);

  // The row comes before the queue: a message the user cannot see must never be sent.
  if (!request.db) return std::unexpected(QueueFailure::NotQueued);
  const double timestamp =
      db::get_last_message_time(*request.db, request.destination, request.identity_id, message->timestamp);
  std::string stored_name;
  if (request.attachment) {
    // A failed write stops the send: the user keeps the file and can try again, and no row names
    // a file that was never written (or that another message's write took).
    const auto now_ms = static_cast<uint64_t>(std::max(0.0, message->timestamp * 1000.0));
    auto stored = store_attachment_file(files_folder, now_ms, request.attachment->name, request.attachment->data);
    if (!stored) {
      BASE_LOG(error, kLxmfLogTarget, "failed to write outbound attachment; not sending",
               {"file_name", request.attachment->name}, {"error", stored.error().error.message()});
      return std::unexpected(QueueFailure::AttachmentNotStored);
    }
    stored_name = std::move(*stored);
  }
  const bool image = request.attachment && request.attachment->image;
  const bool file = request.attachment && !request.attachment->image;
  const std::string reply_to = request.reply_to.value_or("");
  const std::string reply_preview = request.reply_preview.value_or("");
  auto saved = db::save_message(*request.db, {.id = id,
                                              .source = source_hex,
                                              .destination = request.destination,
                                              .content = request.content,
                                              .title = request.title,
                                              .timestamp = timestamp,
                                              .state = "sending",
                                              .direction = "outbound",
                                              .identity_id = request.identity_id,
                                              .attachment_name = file ? request.attachment->name : "",
                                              .attachment_stored_name = file ? stored_name : "",
                                              .image_name = image ? request.attachment->name : "",
                                              .image_stored_name = image ? stored_name : "",
                                              .reply_to_id = reply_to,
                                              .reply_to_preview = reply_preview,
                                              .delivery_method = delivery_method_row_name(message->method)});
  if (!saved) {
    BASE_LOG(warn, kLxmfLogTarget, "outbound message row not stored; not sending", {"msg_id", id},
             {"error", saved.error()});
    return std::unexpected(QueueFailure::NotQueued);
  }
  // Between its row and its queue: a stop from here on sends it again at the next start.
  (void)keep_in_outbox(lxmf_dir, *message, request.requested_method);

  bool gone = false;
  bool refused = false;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.value) {
      gone = true;
    } else {
      LxmfManager& manager = *slot.value;
      rediscover_path_for_opportunistic(manager, *message);
      track_direct_send(manager, *message, request.requested_method);
      // A Propagated message without a node fails at once; its row must not stay "sending".
      const base::Hash32 hash = *message->hash;
      refused = lxmf::submit_outbound_message(manager.router, std::move(*message)).has_value();
      if (refused) forget_outbound_message(manager, hash);
    }
  }
  if (gone || refused) {
    if (!lxmf_dir.empty()) drop_from_outbox(outbox_dir(lxmf_dir), id);
    (void)db::update_outbound_state(*request.db, id, request.identity_id, "failed", std::nullopt);
  }
  if (gone) return std::unexpected(QueueFailure::NotQueued);
  if (refused) return std::unexpected(QueueFailure::Refused);
  return id;
}

}  // namespace corvanta::runtime
