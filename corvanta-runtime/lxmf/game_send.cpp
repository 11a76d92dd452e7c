#include "corvanta-runtime/lxmf/game_send.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime {
namespace {

constexpr std::string_view kGameSendTraceTarget = "ttt_trace";

std::string trace_label(std::string_view text) { return std::string(text.substr(0, 8)); }

lxmf::DeliveryMethod game_method_from_code(uint8_t code) {
  switch (code) {
    case kMethodOpportunistic: return lxmf::DeliveryMethod::Opportunistic;
    case kMethodPropagated: return lxmf::DeliveryMethod::Propagated;
    default: return lxmf::DeliveryMethod::Direct;
  }
}

}  // namespace

std::optional<std::string> send_message_with_kibu_fields(
    Guarded<std::optional<LxmfManager>>& slot, std::string_view destination, std::string content,
    const kibu::GameFields& fields, db::DbPool* db, uint8_t requested_method,
    const std::function<void(const std::string&)>& before_queue) {
  const std::string dest = trace_label(destination);
  BASE_LOG(info, kGameSendTraceTarget, "send_message_with_kibu_fields entered", {"step", "lxmf_send.enter"},
           {"dest", dest}, {"field_count", fields.size()});
  auto bytes = base::from_hex(destination);
  if (!bytes) {
    BASE_LOG(warn, kGameSendTraceTarget, "dest_hash_hex not valid hex", {"step", "lxmf_send.hex_fail"}, {"dest", dest},
             {"err", destination.size() % 2 ? "odd number of digits" : "invalid hex digit"});
    return std::nullopt;
  }
  if (bytes->size() != 16) {
    BASE_LOG(warn, kGameSendTraceTarget, "dest hash length != 16", {"step", "lxmf_send.len_fail"}, {"dest", dest},
             {"len", bytes->size()});
    return std::nullopt;
  }
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());

  // Database reads come first, without the lock.
  const std::optional<double> last_seen = db ? peer_last_seen(*db, destination) : std::nullopt;
  const uint8_t stored_compression = db ? stored_compression_support(*db, destination) : uint8_t{0};

  std::optional<lxmf::LxmfMessage> message;
  std::optional<rns::identity::Identity> signer;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.value) return std::nullopt;
    LxmfManager& manager = *slot.value;
    const double now = std::max(0.0, manager.clock->now_timestamp());
    uint8_t method = requested_method;
    if (method == kMethodAutomatic) {
      const bool recently_seen = last_seen && now - *last_seen <= kRecentlySeenSeconds;
      method = !manager.propagation_enabled || recently_seen ? kMethodDirect : kMethodPropagated;
    }
    message = lxmf::new_lxmf_message(hash, manager.delivery_destination_hash, "", std::move(content),
                                     game_method_from_code(method));
    message->timestamp = manager.clock->now_timestamp();
    auto cached = manager.peer_compression.find(hash);
    const uint8_t compression = cached != manager.peer_compression.end() ? cached->second : stored_compression;
    if (compression == kCompressionUnsupported) message->compress = false;
    // Each field is one value written in place: the envelope a nested map, never a bin.
    for (const auto& [id, value] : fields) {
      if (!lxmf::set_msgpack_field(*message, id, value)) return std::nullopt;
    }
    signer = rns::identity::clone_identity(manager.identity);
  }

  // A hardware signer may take seconds: it never runs under the manager lock.
  if (!sign_outbound_message(*message, *signer)) {
    BASE_LOG(warn, kGameSendTraceTarget, "message signing failed", {"step", "lxmf_send.sign_fail"}, {"dest", dest},
             {"err", "the identity could not sign the message"});
    return std::nullopt;
  }
  signer.reset();
  downgrade_oversized_opportunistic(*message);
  if (!lxmf_message_fits_resource_limit(*message)) return std::nullopt;
  const bool has_hash = message->hash.has_value();
  std::string id = has_hash ? base::to_hex(*message->hash) : std::string();
  if (before_queue) before_queue(id);

  {
    std::lock_guard lock(slot.mutex);
    if (!slot.value) return std::nullopt;
    LxmfManager& manager = *slot.value;
    rediscover_path_for_opportunistic(manager, *message);
    track_direct_send(manager, *message, requested_method);
    // A Propagated message without a node fails at once: that is no queued message.
    const base::Hash32 hash = *message->hash;
    if (lxmf::submit_outbound_message(manager.router, std::move(*message))) {
      forget_outbound_message(manager, hash);
      BASE_LOG(warn, kGameSendTraceTarget, "game message refused by the router", {"step", "lxmf_send.refused"},
               {"dest", dest}, {"msg_id", trace_label(id)});
      return std::nullopt;
    }
  }
  BASE_LOG(info, kGameSendTraceTarget, "send_message_with_kibu_fields exit", {"step", "lxmf_send.exit"}, {"dest", dest},
           {"msg_hash_some", has_hash}, {"msg_id", trace_label(id)});
  return id;
}

}  // namespace corvanta::runtime
