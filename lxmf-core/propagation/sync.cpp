#include "lxmf-core/propagation/sync.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf {
namespace {

using rns::wire::PacketContext;
using rns::wire::PacketType;

constexpr std::string_view kSyncSaveTarget = "lxmf_core::propagation_sync";

// A link request's plaintext around its data: array header, float64 time, 16-byte path hash.
constexpr size_t kSyncRequestOverhead = 1 + 9 + 18;
constexpr size_t kSyncIdItemSize = 2 + 32;

size_t sync_array_header_size(size_t count) { return count < 16 ? 1 : (count <= 0xFFFF ? 3 : 5); }

size_t sync_bin_size(size_t length) { return length + (length <= 0xFF ? 2 : (length <= 0xFFFF ? 3 : 5)); }

bool sync_is_error_code(uint8_t code) {
  return code == 0xF0 || code == 0xF1 || code == 0xF3 || code == 0xF4 || code == 0xF5 || code == 0xF6;
}

PropagationAnswer sync_answer_from_array(const msgpack::object& value) {
  PropagationAnswer answer{.kind = PropagationAnswer::Kind::Nothing};
  for (const msgpack::object& item : std::span(value.via.array.ptr, value.via.array.size)) {
    if (item.type != msgpack::type::BIN && item.type != msgpack::type::STR) continue;
    const base::ByteSpan bytes = base::string_or_binary_bytes(item);
    answer.ids.emplace_back(bytes.begin(), bytes.end());
  }
  if (!answer.ids.empty()) answer.kind = PropagationAnswer::Kind::Ids;
  return answer;
}

bool sync_offer_deregistration(const DeliveryTransport& transport, const base::Hash16& link_id) {
  if (!transport) return false;
  auto sent = transport->try_send(rns::transport::cmd::DeregisterDestination{link_id});
  return sent || sent.error().error.is_closed();
}

}  // namespace

PropagationAnswer parse_propagation_response(base::ByteSpan encoded) {
  auto decoded = base::DecodedValue::parse(encoded);
  if (!decoded) return {};
  const msgpack::object& value = decoded->root();
  switch (value.type) {
    case msgpack::type::BOOLEAN:
      return {.kind = value.via.boolean ? PropagationAnswer::Kind::Accepted : PropagationAnswer::Kind::Nothing};
    case msgpack::type::ARRAY:
      return sync_answer_from_array(value);
    case msgpack::type::POSITIVE_INTEGER: {
      const auto code = static_cast<uint8_t>(value.via.u64 & 0xFF);
      if (!sync_is_error_code(code)) return {};
      return {.kind = PropagationAnswer::Kind::Error, .code = code};
    }
    default:
      return {};
  }
}

base::ByteVec pack_offer(base::ByteSpan peering_key, const std::vector<base::Hash32>& ids, uint64_t mdu,
                         size_t& offered_count) {
  const size_t fixed = kSyncRequestOverhead + 1 + sync_bin_size(peering_key.size());
  size_t count = 0;
  while (count < ids.size() &&
         fixed + sync_array_header_size(count + 1) + (count + 1) * kSyncIdItemSize <= mdu) {
    ++count;
  }
  offered_count = count;
  base::RecordWriter w;
  w.array(2).bin(peering_key).array(count);
  for (size_t i = 0; i < count; ++i) w.bin(ids[i]);
  return w.take();
}

void collect_unhandled_for_peer(PropagationSync& sync, PropagationNode& node, std::mutex& node_mutex,
                                const std::vector<base::Hash32>& ids) {
  std::vector<std::pair<std::filesystem::path, base::Hash32>> paths;
  uint64_t max_file_size = 0;
  {
    const std::lock_guard lock(node_mutex);
    paths = message_paths_for_ids(node, ids);
    max_file_size = max_store_file_size(node.config);
  }
  sync.upload_queue.clear();
  sync.upload_ids.clear();
  for (const auto& [path, id] : paths) {
    auto bytes = base::read_own_file(path, max_file_size);
    if (!bytes) continue;
    sync.upload_queue.push_back(std::move(*bytes));
    sync.upload_ids.push_back(id);
  }
  sync.sync_step = sync.upload_queue.empty() ? SyncStep::Complete : SyncStep::Transferring;
}

base::ByteVec pack_propagation_transfer(double timestamp, base::ByteSpan message) {
  base::RecordWriter w;
  w.array(2).f64(timestamp).array(1).bin(message);
  return w.take();
}

bool send_propagation_link_data(PropagationSync& sync, base::ByteSpan data, PacketContext context) {
  if (!sync.link_id || !sync.link || !sync.link->derived_key) return false;
  auto token = rns::link::link_encrypt(*sync.link->derived_key, data);
  if (!token) return false;
  const auto header = delivery_link_header(*sync.link_id, PacketType::DATA, context);
  if (!send_link_packet(sync.transport, *sync.link_id, header, *token)) return false;
  sync.link->tx_bytes += token->size();
  sync.link->tx_packets += 1;
  sync.link->last_outbound = sync.clock->now_mono();
  return true;
}

bool send_propagation_sync_packet(PropagationSync& sync, PacketType type, PacketContext context,
                                  base::ByteSpan payload) {
  if (!sync.link_id || !sync.link) return false;
  return send_link_packet(sync.transport, *sync.link_id, delivery_link_header(*sync.link_id, type, context), payload);
}

void save_propagation_sync_peer(PropagationSync& sync, PropagationSyncContext& context) {
  if (!sync.peer_file_unsaved || !sync.peer_hash) return;
  sync.peer_file_unsaved = false;
  std::optional<PeerFileWrite> write;
  {
    const std::lock_guard lock(context.node_mutex);
    auto it = context.peers.peers.find(*sync.peer_hash);
    if (it != context.peers.peers.end()) write = peer_file_write(context.node, it->second);
  }
  if (!write) return;
  // A failed write only costs a repeated offer.
  auto save = [write = std::move(*write), peer = *sync.peer_hash] {
    if (auto saved = base::write_private_file(write.path, write.bytes); !saved) {
      BASE_LOG(warn, kSyncSaveTarget, "failed to write propagation peer file", {"peer", base::to_hex(peer)},
               {"error", saved.error().message()});
    }
  };
  if (context.blocking_pool) {
    asio::post(*context.blocking_pool, std::move(save));
  } else {
    save();
  }
}

void fail_propagation_sync(PropagationSync& sync) {
  sync.upload_resource.reset();
  sync.upload_id.reset();
  sync.upload_queue.clear();
  sync.upload_ids.clear();
  sync.sync_step = SyncStep::Failed;
}

void close_propagation_link(PropagationSync& sync) {
  if (sync.link_id && sync.link) teardown_delivery_link(sync.transport, *sync.link_id, *sync.link);
  if (sync.link_id && !sync_offer_deregistration(sync.transport, *sync.link_id)) {
    sync.pending_deregistrations.push_back(*sync.link_id);
  }
  sync.link.reset();
  sync.link_id.reset();
  sync.upload_resource.reset();
  sync.upload_id.reset();
  sync.upload_queue.clear();
  sync.upload_ids.clear();
  sync.offered_ids.clear();
  sync.started_at.reset();
}

void retry_propagation_sync_deregistrations(PropagationSync& sync) {
  std::erase_if(sync.pending_deregistrations,
                [&sync](const base::Hash16& link_id) { return sync_offer_deregistration(sync.transport, link_id); });
}

}  // namespace lxmf
