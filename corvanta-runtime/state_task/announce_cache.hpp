#pragma once
// The runtime's announce cache fed from the transport's recorded announces: the latest
// announce of up to 5,000 destinations, "announce_received" for destinations not reported
// before, peer activity for messenger and telephony announces, and queued messages to an
// announcing destination made due at once.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

struct RuntimeState;

using AnnounceRows = std::vector<rns::transport::AnnounceRpcEntry>;

inline constexpr size_t kAnnounceCacheCapacity = 5000;
inline constexpr size_t kSeenAnnounceLimit = 50000;

// The summary label of an announce in the event log: a long name cut to 18 characters and "..",
// a missing one as the hash's first and last six digits.
std::string announce_label(const std::string& name, const std::string& hex);

// Records the pass's announces; `seeded` is the `announces_seeded` value the pass read.
asio::awaitable<void> record_announces(std::shared_ptr<RuntimeState> state,
                                       std::shared_ptr<const AnnounceRows> announces, bool seeded);

}  // namespace corvanta::runtime
