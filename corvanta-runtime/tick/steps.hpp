#pragma once
// What the tick task makes of a tick's message lists: each state change stored in its row and
// reported as "lxmf_step", each progress record reported as "lxmf_delivery_progress", the
// delivery tracking and game sessions kept in step, and messages downloaded from the Offline
// Inbox handed to the inbound path. Runs on the tick task; database work on the blocking pool.
//
//   co_await apply_state_changes(state, std::move(hand_back.steps));
//   co_await report_delivery_progress(state, std::move(hand_back.progress));

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// The blocking write of one step (persist_delivery_step, or a stand-in in tests).
using PersistStepFn = std::function<std::optional<std::string>(
    db::DbPool&, std::string_view msg_id, std::string_view identity_id, std::string_view new_state,
    const std::optional<std::string>& method)>;

asio::awaitable<void> apply_state_changes(std::shared_ptr<RuntimeState> state, StepRecords steps);
asio::awaitable<void> apply_state_changes(std::shared_ptr<RuntimeState> state, StepRecords steps,
                                          PersistStepFn persist);

void report_delivery_progress(RuntimeState& state, const std::vector<DeliveryProgressRecord>& records);

// Each downloaded message through the inbound path as propagated, one after another.
asio::awaitable<void> dispatch_downloaded(std::shared_ptr<RuntimeState> state, std::vector<base::ByteVec> messages);

// The "lxmf_delivery_progress" payload of a record.
nlohmann::json delivery_progress_payload(const DeliveryProgressRecord& record,
                                         const std::optional<std::string>& client_msg_id);
// The progress as a whole percentage from "1%" to "99%"; nothing for a non-finite one.
std::optional<std::string> progress_percentage(double progress);
// The network log's text of a progress stage; nothing for stages the log does not show.
std::optional<std::string_view> progress_network_message(std::string_view stage);
// "nn% - msgid8 - link linkid8", the parts that are there.
std::string progress_network_detail(const DeliveryProgressRecord& record);

// Reports a cancelled outbound message ("lxmf_step" with `payload`); a step the tick took for it
// and has not reported yet is then dropped.
void report_cancelled_step(RuntimeState& state, const std::string& msg_id, const nlohmann::json& payload);

// A message that reached a final state outside the tick: its last tick step is forgotten.
void forget_reported_step(RuntimeState& state, const std::string& msg_id);

// A text, or JSON null.
nlohmann::json text_or_null(const std::optional<std::string>& text);

// The client's id of a message, left in place.
std::optional<std::string> client_msg_id_of(RuntimeState& state, const std::string& msg_id);

}  // namespace corvanta::runtime
