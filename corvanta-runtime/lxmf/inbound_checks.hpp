#pragma once
// How received traffic reaches the LXMF manager: decrypting a message addressed to the
// identity, checking a message's signature against the known identities, learning stamp costs
// and compression support from announces, and noting the link a peer's message came on. Called
// with the manager locked; none of them reports an error.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime {

enum class SignatureCheck : uint8_t { Invalid = 0, Valid = 1, Unknown = 2 };

// The plaintext of LXMF data encrypted to the identity: the ring's keys are tried newest
// first, then the identity's own key. Nothing on any failure.
std::optional<base::ByteVec> decrypt_inbound(const LxmfManager& manager, base::ByteSpan ciphertext);

// Valid or Invalid (also for an unsigned message) against the source's known key, Unknown when
// the source or a usable key for it is not known. A checked signature sets the message's
// signature_validated flag.
SignatureCheck verify_inbound_signature(const LxmfManager& manager, lxmf::LxmfMessage& message);

// Learns the stamp cost (delivery and propagation announces) and compression support (delivery
// announces) a destination announced; true when the stamp-cost table or peer_compression changed.
bool apply_announce_app_data(LxmfManager& manager, const base::Hash16& destination,
                             const rns::crypto::NameHash& name_hash, std::optional<base::ByteSpan> app_data);

// Remembers the link a message from `source` arrived on, replacing an earlier one.
void note_inbound_link_source(LxmfManager& manager, const base::Hash16& source, const base::Hash16& link_id);

}  // namespace corvanta::runtime
