#pragma once
// Where a message stands, told in fixed step names: the outcomes the link-delivery engine
// reports become step records and router states, deposits at the Offline Inbox are counted,
// progress events become progress records, and a Direct send still undelivered 45 s after it
// was first tracked moves to the Offline Inbox (an automatic choice) or fails.
//
// Everything here runs under the manager lock, in the tick.

#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "lxmf-core/delivery/link_delivery_events.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

// How long a Direct send may keep failing before it is moved or failed.
inline constexpr double kDirectRetryWindowSeconds = 45.0;
inline constexpr uint8_t kMessageStateDelivered = 8;

// The interface's name of an event's stage ("link_establishing", "resource_transferring", ...).
std::string_view delivery_stage_name(const lxmf::LinkDeliveryEvent& event);
// The progress record of an event that carries a message hash.
DeliveryProgressRecord delivery_progress_record(const lxmf::LinkDeliveryEvent& event);

void apply_link_delivery_outcome(LxmfManager& manager, lxmf::LinkDeliveryOutcome outcome, StepRecords& steps);
// True when the message was handled (moved to the Offline Inbox or failed); false while it is
// inside its window or not tracked.
bool check_direct_retry_window(LxmfManager& manager, lxmf::LxmfMessage copy, const base::Hash16& destination,
                               std::string_view reason, StepRecords& steps);
// Moves the engine's progress events into `delivery_progress_records`.
void drain_delivery_progress(LxmfManager& manager);

}  // namespace corvanta::runtime
