#pragma once
// The hosted propagation node's answers to link requests: "/offer" from peer nodes and "/get"
// from clients fetching their own messages.
//
//   PropagationRequestHandler handler(node, manager.link_identities, node_destination_hash, enabled);
//   manager.deferred_responder = propagation_responder(std::move(handler), executor, blocking_pool);

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "lxmf-core/propagation/store.hpp"

namespace rns::link_service {
struct LinkIdentities;
}

namespace lxmf {

inline constexpr std::string_view kPropagationNodeTarget = "lxmf_core::propagation_node";
inline constexpr std::string_view kOfferPath = "/offer";
inline constexpr std::string_view kGetPath = "/get";
// A peer's offers are answered at most once in this many seconds.
inline constexpr double kOfferThrottleSeconds = 180.0;

// A node shared between the request handler, inbound transfers and pruning.
struct SharedPropagationNode {
  std::mutex mutex;
  PropagationNode node;  // guarded by mutex
};

// A node's answer to a propagation request.
struct PropagationResponse {
  enum class Kind : uint8_t { Accepted, Nothing, Ids, NotIdentified, InvalidKey, InvalidData, Throttled };
  Kind kind = Kind::Nothing;
  std::vector<base::Hash32> ids;  // for Ids
  friend bool operator==(const PropagationResponse&, const PropagationResponse&) = default;
};

// What "/get" serves from files: at most `limit` bytes (none: no limit), the files in order.
struct GetDeliveryPlan {
  std::optional<uint64_t> limit;
  uint64_t max_file_size = 0;  // the store's bound on a message's file
  std::vector<std::pair<std::filesystem::path, bool>> files;  // path, has_trailing_stamp
};

// Either finished response bytes or files to read.
using GetRequestResult = std::variant<base::ByteVec, GetDeliveryPlan>;

// The first 16 bytes of SHA-256 of a request path.
base::Hash16 request_path_hash(std::string_view path);

// The MessagePack bytes of an answer.
base::ByteVec encode_propagation_response(const PropagationResponse& response);

// The answer to an offer once identification and key are judged.
PropagationResponse decide_offer(const PropagationNode& node, bool peer_identified, bool key_valid,
                                 const std::vector<base::Hash32>& offered_ids);

// Lists, confirms or plans the download of the requester's messages, each asked-for message
// once and within the client's limit and what one transfer carries. The caller holds the lock.
GetRequestResult serve_get_request(PropagationNode& node, base::ByteSpan request,
                                   const base::Hash16& requester_destination);

// Removes a message (index entry and file) when it belongs to the requester.
void remove_delivered_message(PropagationNode& node, const base::Hash32& transient_id,
                              const base::Hash16& requester_destination);

// The bytes a plan serves: an array of the messages that fit, stamps stripped.
base::ByteVec read_get_delivery_plan(const GetDeliveryPlan& plan);

// Forgets the offer times past the throttle time; does the work at most once per throttle time.
void prune_offer_throttle(PropagationNode& node, double now);

// Whether `key` meets `cost` as the peering key of `peer_identity` at the node `own_hash`.
bool peering_key_valid(const base::Hash16& own_hash, const base::Hash16& peer_identity, base::ByteSpan key,
                       uint8_t cost);

// One handler per hosted node, for the "lxmf.propagation" link manager.
class PropagationRequestHandler {
 public:
  PropagationRequestHandler(std::shared_ptr<SharedPropagationNode> node,
                            std::shared_ptr<rns::link_service::LinkIdentities> identified_links,
                            const base::Hash16& own_hash,
                            std::shared_ptr<const std::atomic<bool>> enabled);

  // The answer to a request on `link_id`; nothing for unknown paths or while disabled. Reads
  // the files a "/get" serves itself: on a runtime, answer through propagation_responder.
  std::optional<base::ByteVec> handle_propagation_request(const base::Hash16& link_id, const base::Hash16& path_hash,
                                                          base::ByteSpan data) const;

  // The same answer, except that the files a "/get" serves are left to the caller to read.
  std::optional<GetRequestResult> answer_propagation_request(const base::Hash16& link_id,
                                                             const base::Hash16& path_hash,
                                                             base::ByteSpan data) const;

 private:
  std::optional<base::Hash16> identity_of(const base::Hash16& link_id) const;
  base::ByteVec handle_offer(const base::Hash16& link_id, base::ByteSpan data) const;
  GetRequestResult handle_get(const base::Hash16& link_id, base::ByteSpan data) const;

  std::shared_ptr<SharedPropagationNode> node_;
  std::shared_ptr<rns::link_service::LinkIdentities> identified_links_;
  base::Hash16 own_hash_{};
  std::shared_ptr<const std::atomic<bool>> enabled_;
  base::Hash16 offer_path_hash_{};
  base::Hash16 get_path_hash_{};
};

}  // namespace lxmf
