/*
 * Answers the two kinds of request a propagation node gets over a link, picked by comparing the
 * request's path hash with two hashes computed at construction. An offer is throttled, parsed,
 * checked against a peering key and answered with the ids the node lacks. A get is tied to the
 * requester's delivery destination and passed to serve_get_request, which returns finished bytes
 * or a list of files to read. Both paths work on the shared node under its mutex, while the files
 * themselves are read after that mutex is released.
 */
#include "lxmf-core/propagation/node.hpp"

#include <msgpack.hpp>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxmf {

namespace {

constexpr std::string_view kPnDeliveryAspect = "lxmf.delivery";

bool pn_is_bytes(const msgpack::object& o) {
  return o.type == msgpack::type::BIN || o.type == msgpack::type::STR;
}

// Throttled has no case of its own and takes the default code, as would any kind added later
// without one.
uint8_t pn_error_code(PropagationResponse::Kind kind) {
  using Kind = PropagationResponse::Kind;
  switch (kind) {
    case Kind::NotIdentified: return 0xF0;
    case Kind::InvalidKey: return 0xF3;
    case Kind::InvalidData: return 0xF4;
    default: return 0xF6;
  }
}

// The offered ids: 32-byte byte strings of the list, in order; anything else is skipped.
std::vector<base::Hash32> pn_offered_ids(const msgpack::object_array& list) {
  std::vector<base::Hash32> ids;
  for (uint32_t i = 0; i < list.size; ++i) {
    const msgpack::object& item = list.ptr[i];
    // The length check comes before the copy because the target holds exactly 32 bytes. Skipped
    // items also drop out of the count that decide_offer compares against.
    if (!pn_is_bytes(item) || base::string_or_binary_bytes(item).size() != 32) continue;
    base::Hash32 id{};
    std::ranges::copy(base::string_or_binary_bytes(item), id.begin());
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

base::Hash16 request_path_hash(std::string_view path) {
  return rns::crypto::truncated_hash(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
}

// Accepted and Nothing are the single MessagePack bytes for true and false, and Ids is an array of
// binary strings. A refusal is a one-byte unsigned integer: the codes are above 0x7F, so they need
// the 0xCC prefix, and NotIdentified goes out as CC F0.
base::ByteVec encode_propagation_response(const PropagationResponse& response) {
  using Kind = PropagationResponse::Kind;
  switch (response.kind) {
    case Kind::Accepted: return {0xC3};
    case Kind::Nothing: return {0xC2};
    case Kind::Ids: {
      base::RecordWriter writer;
      writer.array(response.ids.size());
      for (const auto& id : response.ids) writer.bin(id);
      return writer.take();
    }
    default: return {0xCC, pn_error_code(response.kind)};
  }
}

PropagationResponse decide_offer(const PropagationNode& node, bool peer_identified, bool key_valid,
                                 const std::vector<base::Hash32>& offered_ids) {
  using Kind = PropagationResponse::Kind;
  if (!peer_identified) return {Kind::NotIdentified, {}};
  if (!key_valid) return {Kind::InvalidKey, {}};
  std::vector<base::Hash32> absent;
  for (const auto& id : offered_ids) {
    if (!contains_propagation_entry(node, id)) absent.push_back(id);
  }
  // This test must come before the size comparison: an empty offer has zero absent ids out of zero
  // offered and would otherwise count as Accepted. With three ids offered, none known gives
  // Accepted, one known gives Ids with the other two, and all known gives Nothing.
  if (absent.empty()) return {Kind::Nothing, {}};
  if (absent.size() == offered_ids.size()) return {Kind::Accepted, {}};
  return {Kind::Ids, std::move(absent)};
}

void prune_offer_throttle(PropagationNode& node, double now) {
  // Once per throttle time: the map then holds at most two throttle times of offers.
  if (now >= node.offer_throttle_pruned_at && now - node.offer_throttle_pruned_at < kOfferThrottleSeconds) return;
  std::erase_if(node.offer_throttle, [now](const auto& entry) { return now - entry.second >= kOfferThrottleSeconds; });
  node.offer_throttle_pruned_at = now;
}

bool peering_key_valid(const base::Hash16& own_hash, const base::Hash16& peer_identity, base::ByteSpan key,
                       uint8_t cost) {
  // The length is checked even at cost 0, so a key of another size fails whatever the cost.
  if (key.size() != 32) return false;
  if (cost == 0) return true;
  // The node's own hash goes first and the peer's second. The order is part of the hashed
  // material, so a key made for one direction does not carry over to the other.
  base::ByteVec material(own_hash.begin(), own_hash.end());
  base::append(material, peer_identity);
  const base::ByteVec workblock = stamp_workblock(material, kPeeringKeyRounds);
  return stamp_value(workblock, key) >= cost;
}

PropagationRequestHandler::PropagationRequestHandler(std::shared_ptr<SharedPropagationNode> node,
                                                     std::shared_ptr<rns::link_service::LinkIdentities> identified_links,
                                                     const base::Hash16& own_hash,
                                                     std::shared_ptr<const std::atomic<bool>> enabled)
    : node_(std::move(node)),
      identified_links_(std::move(identified_links)),
      own_hash_(own_hash),
      enabled_(std::move(enabled)),
      offer_path_hash_(request_path_hash(kOfferPath)),
      get_path_hash_(request_path_hash(kGetPath)) {}

std::optional<base::ByteVec> PropagationRequestHandler::handle_propagation_request(const base::Hash16& link_id,
                                                                                   const base::Hash16& path_hash,
                                                                                   base::ByteSpan data) const {
  std::optional<GetRequestResult> answer = answer_propagation_request(link_id, path_hash, data);
  if (!answer) return std::nullopt;
  // The node's mutex was released when answer_propagation_request returned, so slow file reads do
  // not hold up other users of the node. A file may vanish in between, and the reader skips what
  // it cannot read.
  if (const auto* plan = std::get_if<GetDeliveryPlan>(&*answer)) return read_get_delivery_plan(*plan);
  return std::get<base::ByteVec>(std::move(*answer));
}

std::optional<GetRequestResult> PropagationRequestHandler::answer_propagation_request(const base::Hash16& link_id,
                                                                                     const base::Hash16& path_hash,
                                                                                     base::ByteSpan data) const {
  // A missing node or flag counts as disabled, and the flag is loaded anew for each request, so
  // switching it takes effect without rebuilding the handler.
  if (!node_ || !enabled_ || !enabled_->load()) return std::nullopt;
  if (path_hash == offer_path_hash_) return handle_offer(link_id, data);
  if (path_hash == get_path_hash_) return handle_get(link_id, data);
  return std::nullopt;
}

// Returns a copy, so the result stays valid after the lock on the link table is gone. Empty means
// the link has not identified itself or there is no table.
std::optional<base::Hash16> PropagationRequestHandler::identity_of(const base::Hash16& link_id) const {
  if (!identified_links_) return std::nullopt;
  std::lock_guard lock(identified_links_->mutex);
  auto it = identified_links_->by_link.find(link_id);
  if (it == identified_links_->by_link.end()) return std::nullopt;
  return it->second;
}

base::ByteVec PropagationRequestHandler::handle_offer(const base::Hash16& link_id, base::ByteSpan data) const {
  using Kind = PropagationResponse::Kind;
  // Held to the end, so two offers from one peer cannot both pass the throttle before either is
  // recorded. identity_of takes the link table's mutex inside this one; code that needs both must
  // keep that order or risk a deadlock.
  std::lock_guard lock(node_->mutex);
  PropagationNode& node = node_->node;
  const std::optional<base::Hash16> identity = identity_of(link_id);
  const double now = node.clock->now_timestamp();
  const base::Hash16 throttle_key = identity.value_or(base::Hash16{});
  // An offer recorded at 1000 blocks one at 1100 and lets one at 1180 through. A throttled offer
  // does not update the time, so repeated tries do not lengthen the wait.
  if (auto it = node.offer_throttle.find(throttle_key);
      it != node.offer_throttle.end() && now - it->second < kOfferThrottleSeconds) {
    return encode_propagation_response({Kind::Throttled, {}});
  }
  auto decoded = base::DecodedValue::parse(data);
  if (!decoded) return encode_propagation_response({Kind::InvalidData, {}});
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 2 ||
      root.via.array.ptr[1].type != msgpack::type::ARRAY) {
    return encode_propagation_response({Kind::InvalidData, {}});
  }
  const msgpack::object& key_object = root.via.array.ptr[0];
  const base::ByteSpan key = pn_is_bytes(key_object) ? base::string_or_binary_bytes(key_object) : base::ByteSpan{};
  const uint8_t cost = node.config.peering_cost;
  // A key that is absent, empty or not a byte string passes only when the node asks for no work.
  // Any other key needs an identity, since the identity is part of what the key is checked
  // against.
  const bool key_valid = key.empty() ? cost == 0 : identity && peering_key_valid(own_hash_, *identity, key, cost);
  const PropagationResponse response =
      decide_offer(node, identity.has_value(), key_valid, pn_offered_ids(root.via.array.ptr[1].via.array));
  // Reached by every offer that parsed, including those refused for identity or key, so these
  // start the throttle time too. Malformed data returned earlier and leaves no mark.
  prune_offer_throttle(node, now);
  node.offer_throttle[throttle_key] = now;
  return encode_propagation_response(response);
}

GetRequestResult PropagationRequestHandler::handle_get(const base::Hash16& link_id, base::ByteSpan data) const {
  const std::optional<base::Hash16> identity = identity_of(link_id);
  // Stored messages are indexed by destination hash, not by identity, so the requester's identity
  // is first turned into its delivery destination. The identity lookup has ended before the node's
  // mutex is taken, so the two locks are not nested here.
  const base::Hash16 requester =
      identity ? rns::identity::destination_hash(kPnDeliveryAspect, *identity) : base::Hash16{};
  std::lock_guard lock(node_->mutex);
  return serve_get_request(node_->node, data, requester);
}

}  // namespace lxmf
