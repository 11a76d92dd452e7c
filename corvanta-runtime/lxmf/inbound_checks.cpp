/*
 * Handles what arrives from the network on behalf of an LxmfManager: it decrypts ciphertext,
 * checks message signatures, and learns stamp costs, compression support and link sources.
 * Decryption and signature checking are split in two, so that a short step takes keys out of the
 * manager and the costly step works without it. Announce data is routed by the name hash of its
 * aspect, and the result tells the caller whether a table changed. Malformed input leads to an
 * empty or false result, not to an error.
 */
#include "corvanta-runtime/lxmf/inbound_checks.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime {
namespace {

const rns::crypto::NameHash& delivery_name_hash() {
  // Hashed once, on the first call; C++ makes the initialisation of a local static thread-safe.
  static const rns::crypto::NameHash hash = rns::crypto::name_hash("lxmf.delivery");
  return hash;
}

const rns::crypto::NameHash& propagation_name_hash() {
  static const rns::crypto::NameHash hash = rns::crypto::name_hash("lxmf.propagation");
  return hash;
}

// Records `cost` as learnt now; true unless the same fresh cost was recorded already.
bool record_stamp_cost(LxmfManager& manager, const base::Hash16& destination, uint8_t cost) {
  const double now = manager.clock->now_timestamp();
  // Must be read before the new cost is recorded, or the comparison below would find the value
  // just written. With no current cost the optional is empty and differs from any `cost`, so a
  // first announce counts as a change.
  const auto current = lxmf::outbound_stamp_cost(manager.router.outbound_stamp_costs, destination, now);
  lxmf::record_outbound_stamp_cost(manager.router.outbound_stamp_costs, destination, cost, now);
  return current != cost;
}

// The stamp cost of delivery app data: element 1 when it is a non-negative integer, taken
// modulo 256.
std::optional<uint8_t> delivery_stamp_cost(base::ByteSpan app_data) {
  auto decoded = base::DecodedValue::parse(app_data, lxmf::kLxmfMaxDepth);
  if (!decoded) return std::nullopt;
  const msgpack::object& root = decoded->root();
  // App data may also be a bare display name, which is no array and so carries no cost.
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 2) return std::nullopt;
  const msgpack::object& cost = root.via.array.ptr[1];
  if (cost.type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
  // Keeps the low byte: an announced 300 becomes 300 - 256 = 44.
  return static_cast<uint8_t>(cost.via.u64 & 0xFF);
}

bool apply_delivery_app_data(LxmfManager& manager, const base::Hash16& destination, base::ByteSpan app_data) {
  bool changed = false;
  // Cost and compression are learnt independently: a missing cost does not stop the compression
  // from being read, and a changed cost is reported even if the compression is not.
  if (auto cost = delivery_stamp_cost(app_data)) changed = record_stamp_cost(manager, destination, *cost);
  const uint8_t compression = lxmf::check_msgpack_app_data(app_data);
  // Zero means the data says nothing about compression; an earlier entry is kept, and zero itself
  // is never stored.
  if (compression == 0) return changed;
  // try_emplace leaves an existing value alone, so one lookup tells a new peer, a repeated value
  // and a changed value apart.
  auto [entry, inserted] = manager.peer_compression.try_emplace(destination, compression);
  if (!inserted && entry->second == compression) return changed;
  entry->second = compression;
  return true;
}

}  // namespace

InboundKeys inbound_keys(LxmfManager& manager) {
  return InboundKeys{rns::identity::ratchet_keys(manager.ratchet_ring), manager.identity};
}

rns::identity::DecryptScan decrypt_inbound(const InboundKeys& keys, base::ByteSpan ciphertext, size_t key_limit) {
  // Keys that were never filled in give an empty scan, the same shape as a failed decryption.
  if (!keys.identity || !keys.ratchets) return {};
  auto scan = rns::identity::identity_decrypt_scan(*keys.identity, ciphertext, keys.ratchets->built, key_limit);
  BASE_LOG(debug, kLxmfLogTarget, "decrypt_inbound attempt", {"success", scan.plaintext.has_value()},
           {"ct_len", ciphertext.size()}, {"num_ratchets", keys.ratchets->built.size()},
           {"keys_tried", scan.keys_tried});
  return scan;
}

std::optional<base::ByteVec> decrypt_inbound(LxmfManager& manager, base::ByteSpan ciphertext) {
  return decrypt_inbound(inbound_keys(manager), ciphertext).plaintext;
}

std::optional<rns::crypto::Key32> known_signing_key(const LxmfManager& manager, const base::Hash16& source) {
  auto known = manager.known_identities.find(base::to_hex(source));
  if (known == manager.known_identities.end()) return std::nullopt;
  rns::crypto::Key32 signing_key;
  // The stored public key is two 32-byte halves; the Ed25519 signing key is the second, bytes 32
  // to 63.
  std::copy_n(known->second.begin() + 32, signing_key.size(), signing_key.begin());
  // The curve check costs a modular exponentiation: it waits until a verification fails.
  if (!rns::crypto::ed25519_public_key_canonical(signing_key)) return std::nullopt;
  return signing_key;
}

SignatureCheck check_inbound_signature(const std::optional<rns::crypto::Key32>& signing_key,
                                       lxmf::LxmfMessage& message) {
  // The early returns leave signature_validated as it was; it is written only after a verification
  // has run.
  if (!signing_key) return SignatureCheck::Unknown;
  // A key that is no curve point checks nothing: the message counts as from an unknown sender.
  const auto invalid_or_unknown = [&] {
    return rns::crypto::ed25519_public_key_valid(*signing_key) ? SignatureCheck::Invalid : SignatureCheck::Unknown;
  };
  if (!message.signature) return invalid_or_unknown();

  std::optional<base::ByteVec> repacked;
  if (message.received_payload) {
    // A received payload is checked from its own bytes, since packing the decoded message again
    // could encode it differently from what the sender signed. The stamp is outside the signature
    // and is cut out; when stripping returns nothing, the received bytes are used as they are.
    repacked = lxmf::strip_stamp_from_payload(*message.received_payload);
  } else {
    auto packed = lxmf::pack_lxmf_payload(message);
    if (!packed) return SignatureCheck::Invalid;
    repacked = std::move(*packed);
  }
  const base::ByteSpan payload = repacked ? base::ByteSpan(*repacked) : base::ByteSpan(*message.received_payload);
  const base::Hash32 hash =
      rns::crypto::full_hash_parts({message.destination_hash, message.source_hash, payload});
  base::ByteVec signed_data;
  // Two 16-byte hashes make the 32: a 100-byte payload gives 32 + 100 + 32 = 164 bytes.
  signed_data.reserve(32 + payload.size() + hash.size());
  base::append(signed_data, message.destination_hash);
  base::append(signed_data, message.source_hash);
  base::append(signed_data, payload);
  base::append(signed_data, hash);
  const bool valid = rns::crypto::ed25519_verify(*signing_key, signed_data, *message.signature).has_value();
  // Written on failure too, which clears a true left over from before.
  message.signature_validated = valid;
  return valid ? SignatureCheck::Valid : invalid_or_unknown();
}

SignatureCheck verify_inbound_signature(const LxmfManager& manager, lxmf::LxmfMessage& message) {
  return check_inbound_signature(known_signing_key(manager, message.source_hash), message);
}

bool apply_announce_app_data(LxmfManager& manager, const base::Hash16& destination,
                             const rns::crypto::NameHash& name_hash, std::optional<base::ByteSpan> app_data) {
  if (!app_data) return false;
  // A propagation announce teaches the cost alone; delivery announces may also teach compression,
  // and other aspects are ignored.
  if (name_hash == propagation_name_hash()) {
    auto announce = lxmf::parse_pn_announce_app_data(*app_data);
    if (!announce) return false;
    return record_stamp_cost(manager, destination, announce->stamp_cost);
  }
  if (name_hash == delivery_name_hash()) return apply_delivery_app_data(manager, destination, *app_data);
  return false;
}

void note_inbound_link_source(LxmfManager& manager, const base::Hash16& source, const base::Hash16& link_id) {
  // One entry is kept per source. The time is monotonic, unlike the wall-clock time used for stamp
  // costs, so the two must not be compared.
  manager.inbound_link_sources.insert_or_assign(source, InboundLinkSource{link_id, manager.clock->now_mono()});
}

}  // namespace corvanta::runtime
