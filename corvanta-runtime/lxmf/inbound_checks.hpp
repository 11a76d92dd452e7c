#pragma once
// How received traffic reaches the LXMF manager: decrypting a message addressed to the
// identity, checking a message's signature against the known identities, learning stamp costs
// and compression support from announces, and noting the link a peer's message came on. Called
// with the manager locked, except the decryption with keys taken out of it and the signature
// check, which only borrows a key under the lock; none of them reports an error.
//
//   InboundKeys keys;
//   { std::lock_guard lock(slot.mutex); keys = inbound_keys(*slot.value); }
//   auto scan = decrypt_inbound(keys, ciphertext, limit);  // on the blocking pool, unlocked

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/ratchet.hpp"

namespace corvanta::runtime {

enum class SignatureCheck : uint8_t { Invalid = 0, Valid = 1, Unknown = 2 };

// What decrypting a message to the identity needs, taken under the manager lock and used after
// it is released: the ring's built keys and a copy of the identity.
struct InboundKeys {
  std::shared_ptr<const rns::identity::RatchetKeys> ratchets;
  std::optional<rns::identity::Identity> identity;
};
InboundKeys inbound_keys(LxmfManager& manager);

// The plaintext of LXMF data encrypted to the identity: the ring's keys are tried newest
// first, then the identity's own key, at most `key_limit` keys in all.
rns::identity::DecryptScan decrypt_inbound(const InboundKeys& keys, base::ByteSpan ciphertext,
                                           size_t key_limit = SIZE_MAX);
// The same with the manager's keys and no limit; nothing on any failure.
std::optional<base::ByteVec> decrypt_inbound(LxmfManager& manager, base::ByteSpan ciphertext);

// Valid or Invalid (also for an unsigned message) against the source's known key, Unknown when
// the source or a usable key for it is not known. A checked signature sets the message's
// signature_validated flag.
SignatureCheck verify_inbound_signature(const LxmfManager& manager, lxmf::LxmfMessage& message);
// The two halves of it: the key the manager knows for `source` (canonically encoded), and the
// check against it (Unknown without one, or when the key proves to be no curve point), which
// hashes the whole payload and so needs no lock.
std::optional<rns::crypto::Key32> known_signing_key(const LxmfManager& manager, const base::Hash16& source);
SignatureCheck check_inbound_signature(const std::optional<rns::crypto::Key32>& signing_key,
                                       lxmf::LxmfMessage& message);

// Learns the stamp cost (delivery and propagation announces) and compression support (delivery
// announces) a destination announced; true when the stamp-cost table or peer_compression changed.
bool apply_announce_app_data(LxmfManager& manager, const base::Hash16& destination,
                             const rns::crypto::NameHash& name_hash, std::optional<base::ByteSpan> app_data);

// Remembers the link a message from `source` arrived on, replacing an earlier one.
void note_inbound_link_source(LxmfManager& manager, const base::Hash16& source, const base::Hash16& link_id);

}  // namespace corvanta::runtime
