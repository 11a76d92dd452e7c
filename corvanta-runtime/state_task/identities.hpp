#pragma once
// Peer keys, ratchets and announced router settings learnt from the transport's recorded
// announces, kept in the LXMF manager and queued to disk through the identity's one writer.

#include <span>

#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// Holds the `lxmf` lock for the in-memory work only (call it on the blocking pool: the lock may
// be held by a router tick). `seeded` is the `announces_seeded` value the pass read: before the
// first batch is seeded new identities are learnt silently.
void learn_identities_from_announces(RuntimeState& state, std::span<const rns::transport::AnnounceRpcEntry> announces,
                                     bool seeded);

}  // namespace corvanta::runtime
