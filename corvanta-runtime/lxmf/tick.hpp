#pragma once
// The LXMF manager tick: one call, every 500 ms, moves the whole LXMF side forward. It
// expires old ratchets and inbound link notes, takes the link manager's reports, runs the
// router's outbound step with the outbound routing, handles the Direct links' packets,
// applies the Direct retry window, and pumps the peer sync and the Offline Inbox download.
// It never waits: it drains channels, advances state by the clock and offers packets to the
// transport. Runs on a blocking worker with the manager lock held; a hosted propagation node's
// own lock is taken only briefly, inside. The downloaded messages are opened after the lock is
// released: each may try every ratchet.
//
//   std::lock_guard lock(state.lxmf.mutex);
//   StepRecords steps = run_lxmf_manager_tick(*state.lxmf.value, auto_download_allowed, hosted.get());
//   then take deposit_successes, deposit_failures, sync_successes, sync_failures,
//   downloaded_encrypted (with inbound_keys) and delivery_progress_records out of the manager;
//   unlocked: auto opened = decrypt_downloaded(keys, own_delivery_hash, std::move(encrypted));

#include <chrono>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"

namespace lxmf {
struct SharedPropagationNode;
}

namespace corvanta::runtime {

inline constexpr auto kRatchetCleanupInterval = std::chrono::seconds(900);
inline constexpr std::chrono::seconds kAutoDownloadInterval{300};

// True when no automatic Offline Inbox download was checked in the last 300 s (monotonic).
bool auto_download_check_due(const LxmfManager& manager);

// The seams of the outbound routing, filled with the Direct, Offline Inbox and backchannel
// parts of the messenger.
RoutingSeams messenger_routing_seams();

// One tick; the step records it produced, each step of a message handed back once. `hosted` is
// the runtime's propagation node (null when it hosts none: the peer sync then sees an empty
// store).
StepRecords run_lxmf_manager_tick(LxmfManager& manager, bool auto_download_allowed,
                                  lxmf::SharedPropagationNode* hosted = nullptr);

// The Offline Inbox entries addressed to `own` that `keys` open, each as `own` | plaintext, in
// order; the others are logged and dropped.
std::vector<base::ByteVec> decrypt_downloaded(const InboundKeys& keys, const base::Hash16& own,
                                              std::vector<base::ByteVec> entries);

}  // namespace corvanta::runtime
