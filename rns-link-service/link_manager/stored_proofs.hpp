#pragma once
// Proofs that wait for the owner: the tickets handed out with received link data and
// resources, and the run loop's step that sends the proofs fired tickets ask for.

#include <optional>

#include "base/sync/channel.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link-service/link_manager/proof_ticket.hpp"

namespace rns::link_service {

// A slot for one ticket's proof; nothing while kMaxOutstandingProofs tickets are out.
std::optional<base::Permit<StoredProof>> reserve_proof_slot(const LinkManager& manager);

// A ticket that, fired, queues `proof` in its slot for the manager's run loop.
ProofTicket stored_proof_ticket(base::Permit<StoredProof> slot, StoredProof proof);

// Sends one proof an owner asked for, on its link if the link is still there.
void send_stored_proof(LinkManager& manager, StoredProof proof);
// Sends every proof queued so far.
void send_stored_proofs(LinkManager& manager);

}  // namespace rns::link_service
