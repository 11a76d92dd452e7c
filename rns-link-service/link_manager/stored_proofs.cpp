#include "rns-link-service/link_manager/stored_proofs.hpp"

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

using wire::PacketContext;
using wire::PacketType;

std::optional<base::Permit<StoredProof>> reserve_proof_slot(const LinkManager& manager) {
  auto slot = manager.stored_proofs.first.try_reserve(1);
  if (!slot) return std::nullopt;
  return std::move(*slot);
}

ProofTicket stored_proof_ticket(base::Permit<StoredProof> slot, StoredProof proof) {
  return ProofTicket([slot = std::move(slot), proof = std::move(proof)]() mutable { slot.send(std::move(proof)); });
}

void send_stored_proof(LinkManager& manager, StoredProof proof) {
  auto it = manager.links.find(proof.link_id);
  if (it == manager.links.end()) {
    BASE_LOG(debug, kLinkManagerTarget, "stored data not proven — its link is gone", {"link_id", hex_of(proof.link_id)});
    return;
  }
  LinkEntry& entry = it->second;
  if (auto* payload = std::get_if<ByteVec>(&proof.proof)) {
    send_link_packet(manager, entry, PacketType::PROOF, PacketContext::ResourcePrf, *payload);
    for (auto& proven : entry.proven_resources) {
      if (proven.proof == *payload) proven.proof_sent = true;
    }
    BASE_LOG(debug, kLinkManagerTarget, "resource proof sent — owner stored it", {"link_id", hex_of(proof.link_id)});
    return;
  }
  auto signed_proof = prove_link_packet(manager, entry.link, std::get<Hash32>(proof.proof));
  if (!signed_proof) {
    BASE_LOG(warn, kLinkManagerTarget, "could not sign delivery proof for link data packet",
             {"link_id", hex_of(proof.link_id)});
    return;
  }
  send_link_packet(manager, entry, PacketType::PROOF, PacketContext::LinkProof, *signed_proof);
  BASE_LOG(info, kLinkManagerTarget, "delivery proof sent for link data packet (unencrypted)",
           {"link_id", hex_of(proof.link_id)}, {"proof_len", signed_proof->size()});
}

void send_stored_proofs(LinkManager& manager) {
  while (auto proof = manager.stored_proofs.second.try_recv()) send_stored_proof(manager, std::move(*proof));
}

}  // namespace rns::link_service
