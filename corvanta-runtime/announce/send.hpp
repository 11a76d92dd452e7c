#pragma once
// The one routine behind every own announce: the LXMF delivery announce, the hosted
// propagation node's announce when hosting is on, and the voice service's telephony announce.
//
//   auto outcome = co_await send_announces(state, /*require_online=*/true);
//   if (outcome.queued == 0) ...

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/handlers.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// What one announce pass did.
struct AnnounceOutcome {
  uint64_t packets = 0;  // announces prepared (the telephony request counts one)
  uint64_t queued = 0;   // accepted by the transport inbox or the voice service
  uint64_t failed = 0;   // refused by a closed channel
  bool key_removed = false;  // the identity's security key is pulled out: nothing was asked
  friend bool operator==(const AnnounceOutcome&, const AnnounceOutcome&) = default;
};

// One announce pass. With `require_online`, a statistics snapshot without an online interface
// makes it do nothing; no snapshot yet counts as online. Never fails: failures are logged and
// counted.
asio::awaitable<AnnounceOutcome> send_announces(std::shared_ptr<RuntimeState> state, bool require_online);
// The same announces on the interface `interface_id` alone: they do not count as the delivery
// announce every peer has heard, and the telephony service is not asked.
asio::awaitable<AnnounceOutcome> send_announces_on(std::shared_ptr<RuntimeState> state, uint64_t interface_id);

// The delivery announce inputs of the manager, with the capability block following the
// runtime's current `announce_corvanta_usage`.
lxmf::DeliveryAnnounceInputs delivery_announce_inputs(const RuntimeState& state, LxmfManager& manager);

// Seconds since the epoch as whole milliseconds: rounded half away from zero, clamped to the
// u64 range, 0 before the epoch.
uint64_t epoch_millis(double seconds);

}  // namespace corvanta::runtime
