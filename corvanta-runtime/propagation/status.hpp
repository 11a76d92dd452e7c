#pragma once
// The Offline Inbox status the interface shows: mode, relay in use, search state, download and
// sync sessions, and the hosted node's settings, as one JSON object ("propagation_update").
//
//   co_await emit_propagation_update(state);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

#include "corvanta-runtime/propagation/node_state.hpp"

namespace lxmf {
enum class DownloadStep : uint8_t;
}

namespace corvanta::runtime {

struct RuntimeState;

// The transfer state's display name ("ListRequested").
const char* download_step_name(lxmf::DownloadStep step);

// The payload from the identity's settings at hand; never fails, missing parts read as defaults.
nlohmann::json build_propagation_status_payload(RuntimeState& state, const PropagationSettings& settings);
// The same with the settings read on the blocking pool.
asio::awaitable<nlohmann::json> propagation_status_payload(std::shared_ptr<RuntimeState> state);
// Emits "propagation_update" with the payload.
asio::awaitable<void> emit_propagation_update(std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
