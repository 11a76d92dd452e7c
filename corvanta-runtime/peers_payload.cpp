/*
 * Turns peer rows into one JSON object and emits it as "peers_updated". build_peers_payload hands
 * the rows to peers_payload, which appends one peer_record per row, and each record derives its
 * telephony hash from the row's identity hash. The code keeps no state apart from one cached
 * digest.
 */
#include "corvanta-runtime/peers_payload.hpp"

#include <cmath>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-runtime/json_numbers.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime {

namespace {

constexpr size_t kNameHashSize = 10;

nlohmann::json peer_record(const db::PeerRow& row) {
  nlohmann::json services = nlohmann::json::array();
  for (const auto& service : row.services) services.push_back(service);
  auto telephony = telephony_hash_for(row.identity_hash);
  // Times that are not finite and an identity hash that yields no telephony hash become null, so
  // each record carries the same ten keys.
  return {{"hash", row.dest_hash},
          {"identity_hash", row.identity_hash},
          {"telephony_hash", telephony ? nlohmann::json(std::move(*telephony)) : nlohmann::json(nullptr)},
          {"last_seen", finite_or_null(row.last_seen)},
          {"first_seen", finite_or_null(row.first_seen)},
          {"display_name", row.display_name},
          {"profile_status", row.profile_status},
          {"is_contact", row.is_contact},
          {"last_interface", row.last_interface},
          {"services", std::move(services)}};
}

}  // namespace

std::optional<std::string> telephony_hash_for(std::string_view identity_hash) {
  auto identity = base::from_hex(identity_hash);
  if (!identity || identity->size() != 16) return std::nullopt;
  // The name is fixed, so its digest is computed on the first call and reused; the language makes
  // this initialization thread-safe.
  static const rns::crypto::Hash32 name_digest = rns::crypto::full_hash(base::as_span("lxst.telephony"));
  // Hashes 26 bytes, the first 10 of the name digest followed by the 16 of the identity; the first
  // 16 bytes of the result are the destination.
  const auto destination =
      rns::crypto::full_hash_parts({base::ByteSpan(name_digest.data(), kNameHashSize), base::ByteSpan(*identity)});
  return base::to_hex(base::ByteSpan(destination.data(), 16));
}

nlohmann::json peers_payload(std::span<const db::PeerRow> rows) {
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& row : rows) peers.push_back(peer_record(row));
  return {{"peers", std::move(peers)}};
}

void build_peers_payload(RuntimeState& state, std::span<const db::PeerRow> rows) {
  if (rows.empty()) return;
  state.emitter->emit("peers_updated", peers_payload(rows));
}

}  // namespace corvanta::runtime
