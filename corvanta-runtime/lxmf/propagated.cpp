/*
 * Sends a message by way of a propagation node: it is encrypted for its recipient, stamped for the
 * node, wrapped and handed to a link delivery. Before that, the node's identity, its stamp cost
 * and the recipient's identity must be known; a missing one requeues the message with a path
 * request. A stamp that needs work sends the message back to the router, and it passes through the
 * same function again once stamped, so the encrypted form and its stamp are kept on the message
 * between passes. Searches that failed are collected by the router and failed separately.
 */
#include "corvanta-runtime/lxmf/propagated.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/propagation/sync.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime {
namespace {

constexpr size_t kStampLength = 32;

void warn_pack_failed(const std::string& dest, const std::string& prop) {
  BASE_LOG(warn, kLxmfLogTarget, "failed to pack propagation wrapper", {"dest", dest}, {"prop", prop});
}

// The encrypted deposit form, made once per message: a retried deposit must carry the same
// ciphertext, or its stamp (made over the transient id) would no longer fit.
bool prepare_propagation_data(LxmfManager& manager, lxmf::LxmfMessage& message) {
  // Both fields are set together below, so a message that has them has been through here and keeps
  // its ciphertext.
  if (message.propagation_data && message.transient_id) return true;
  auto packed = lxmf::pack_lxmf_message(message);
  // The packed form begins with the 16-byte destination hash, and there must be something after it
  // to encrypt.
  if (!packed || packed->size() <= 16) return false;
  const std::string dest = base::to_hex(message.destination_hash);
  auto ciphertext = encrypt_for_destination(manager, dest, base::ByteSpan(*packed).subspan(16));
  if (!ciphertext) {
    return false;
  }
  // The destination hash stays readable in front of the ciphertext. For example, 100 packed bytes
  // give 84 bytes to encrypt, and the result follows these 16.
  base::ByteVec data(message.destination_hash.begin(), message.destination_hash.end());
  base::append(data, *ciphertext);
  // Taken over the hash and ciphertext before any stamp is appended, because the stamp itself is
  // made over this id.
  message.transient_id = rns::crypto::full_hash(data);
  message.propagation_data = std::move(data);
  // A stamp left from other data would not fit the new transient id.
  message.propagation_stamp.reset();
  message.propagation_stamp_value.reset();
  return true;
}

}  // namespace

base::ByteVec pack_propagation_wrapper(double timestamp, base::ByteSpan data) {
  return lxmf::pack_propagation_transfer(timestamp, data);
}

void record_propagation_in_flight(ByHash32<base::Hash16>& in_flight, const base::Hash32& message_hash,
                                  const base::Hash16& node) {
  // A later attempt through another node replaces the earlier entry, so each message maps to the
  // node it was last sent to.
  in_flight.insert_or_assign(message_hash, node);
}

void send_via_propagation_node(LxmfManager& manager, lxmf::LxmfMessage message, const base::Hash16& node,
                               StepRecords& steps) {
  const std::string prop = base::to_hex(node);
  const std::string dest = base::to_hex(message.destination_hash);
  const double now = manager.clock->now_timestamp();
  if (!manager.known_identities.contains(prop)) {
    BASE_LOG(warn, kLxmfLogTarget, "cannot propagate LXMF before propagation node identity is known; requesting path",
             {"prop", prop}, {"attempts", message.delivery_attempts});
    requeue_with_path_request(manager, std::move(message), node);
    return;
  }
  // An empty result means the cost is unknown, which is different from a known cost of 0: the
  // first asks for a path, the second goes on without a search.
  const auto cost = lxmf::outbound_stamp_cost(manager.router.outbound_stamp_costs, node, now);
  if (!cost) {
    BASE_LOG(warn, kLxmfLogTarget, "cannot propagate LXMF before propagation node stamp cost is known; requesting path",
             {"prop", prop}, {"attempts", message.delivery_attempts});
    requeue_with_path_request(manager, std::move(message), node);
    return;
  }
  if (!manager.known_identities.contains(dest)) {
    BASE_LOG(warn, kLxmfLogTarget, "cannot propagate LXMF before recipient identity key is known; requesting path",
             {"dest", dest}, {"attempts", message.delivery_attempts});
    // Copied first, because the message is moved in the same call and its field could be read
    // after the move.
    const base::Hash16 destination = message.destination_hash;
    requeue_with_path_request(manager, std::move(message), destination);
    return;
  }
  // This stamp belongs to the message itself and has to be on it before prepare_propagation_data
  // packs and encrypts it; the node's stamp is a separate one, added outside the ciphertext.
  auto stamped = apply_outbound_stamp(manager, std::move(message));
  // The message was moved into the call, so with no result there is nothing left to send on this
  // pass.
  if (!stamped) return;
  message = std::move(*stamped);
  // Kept apart from the message, which is moved into the link delivery before the hash is last
  // used.
  const std::optional<base::Hash32> hash = message.hash;

  if (!prepare_propagation_data(manager, message)) {
    warn_pack_failed(dest, prop);
    fail_outbound_message(manager, hash, steps);
    return;
  }
  if (!message.propagation_stamp) {
    if (*cost != 0) {
      // The node names the cost, so the search may take minutes: it runs beside the tick, and
      // the message comes back with its stamp when the search found one.
      BASE_LOG(info, kLxmfLogTarget, "propagation stamp required; deferred to worker", {"prop", prop},
               {"cost", *cost});
      lxmf::defer_propagation_stamp(manager.router, std::move(message), *cost);
      return;
    }
    // At cost 0 no search is made, but the stamp's 32 bytes are still filled with zeros, so the
    // wrapped data ends in a stamp either way.
    message.propagation_stamp = base::ByteVec(kStampLength, 0);
  }
  // This value only goes into the log line below. A stored value of 0, or none, is worked out
  // again from the transient id and the stamp.
  uint16_t stamp_value = message.propagation_stamp_value.value_or(0);
  if (stamp_value == 0 && message.transient_id) {
    const auto workblock = lxmf::stamp_workblock(*message.transient_id, lxmf::kPropagationStampRounds);
    stamp_value = static_cast<uint16_t>(lxmf::stamp_value(workblock, *message.propagation_stamp));
  }
  // A copy, so that propagation_data on the message stays unstamped and a retry does not append a
  // second stamp.
  base::ByteVec data = *message.propagation_data;
  base::append(data, *message.propagation_stamp);
  base::ByteVec wrapper = pack_propagation_wrapper(now, data);
  BASE_LOG(debug, kLxmfLogTarget, "prepared propagation wrapper", {"dest", dest}, {"prop", prop},
           {"target_cost", *cost}, {"stamp_value", stamp_value}, {"packed_len", wrapper.size()});

  if (!ensure_link_delivery(manager)) {
    fail_outbound_message(manager, hash, steps);
    return;
  }
  auto started =
      lxmf::start_link_delivery(*manager.link_delivery, std::move(message), node, 1, std::move(wrapper), false, false);
  if (!started) {
    BASE_LOG(warn, kLxmfLogTarget, "failed to start propagation link delivery",
             {"error", std::string(started.error().closed ? "transport closed" : "transport full")}, {"prop", prop});
    fail_outbound_message(manager, hash, steps);
    return;
  }
  // Without a hash there is no key to record the delivery under and no id to report.
  if (!hash) return;
  record_propagation_in_flight(manager.propagated_in_flight, *hash, node);
  // Silent messages are still tracked in flight but produce no state record.
  if (!manager.silent_message_hashes.contains(*hash)) steps.push_back({base::to_hex(*hash), "propagating"});
}

void fail_propagation_stamp_failures(LxmfManager& manager, StepRecords& steps) {
  // The list is taken out and the router's one emptied before any message is failed, so each
  // failure is handled once and the loop does not walk a list that others may change. The clear is
  // needed because a moved-from vector is not guaranteed to be empty.
  auto failures = std::move(manager.router.propagation_stamp_failures);
  manager.router.propagation_stamp_failures.clear();
  for (auto& message : failures) {
    // The node may have been unset since the search began, so the log then shows an empty name
    // instead of reading an absent value.
    const std::string prop =
        manager.router.outbound_propagation_node ? base::to_hex(*manager.router.outbound_propagation_node) : "";
    BASE_LOG(warn, kLxmfLogTarget, "failed to pack propagation wrapper",
             {"dest", base::to_hex(message.destination_hash)}, {"prop", prop});
    fail_outbound_message(manager, message.hash, steps);
  }
}

}  // namespace corvanta::runtime
