/*
 * Gathers the inbox status from several separately locked parts of the runtime and turns it into
 * one JSON object. The synchronous builder first copies the hosted node's numbers, then the
 * manager's fields, then the active relay, and releases each lock before it takes the next. The
 * relay choice and the remaining fields are worked out from those copies, so the parts can date
 * from slightly different moments. The two coroutines wrap it: one loads the settings first, the
 * other emits the result.
 */
#include "corvanta-runtime/propagation/status.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/sync.hpp"

namespace corvanta::runtime {
namespace {

const char* sync_step_name(lxmf::SyncStep step) {
  switch (step) {
    case lxmf::SyncStep::Idle: return "Idle";
    case lxmf::SyncStep::Establishing: return "Establishing";
    case lxmf::SyncStep::Offering: return "Offering";
    case lxmf::SyncStep::AwaitingResponse: return "AwaitingResponse";
    case lxmf::SyncStep::Transferring: return "Transferring";
    case lxmf::SyncStep::Complete: return "Complete";
    case lxmf::SyncStep::Failed: return "Failed";
  }
  // Reached only for a value outside the listed steps, which then reads as a failure.
  return "Failed";
}

// A finished download still counts as connected until its step changes, while Idle,
// LinkEstablishing and Failed do not.
bool download_connected(lxmf::DownloadStep step) {
  switch (step) {
    case lxmf::DownloadStep::LinkEstablished:
    case lxmf::DownloadStep::ListRequested:
    case lxmf::DownloadStep::GetRequested:
    case lxmf::DownloadStep::PurgeRequested:
    case lxmf::DownloadStep::Complete:
      return true;
    default:
      return false;
  }
}

nlohmann::json hex_or_null(const std::optional<base::Hash16>& hash) {
  return hash ? nlohmann::json(base::to_hex(*hash)) : nlohmann::json(nullptr);
}

struct HostedNodeFacts {
  uint64_t message_count = 0;
  uint64_t stamp_cost = 0;
};

// The hosted node's count and stamp cost; the stamp cost setting without one.
HostedNodeFacts hosted_node_facts(RuntimeState& state) {
  HostedNodeFacts facts{0, state.propagation_stamp_cost.load(std::memory_order_relaxed)};
  // The handle lock stays held while the node's own lock is taken, because hosted is a reference
  // into the guarded value. Code that needs both locks must take them in this order, or two
  // threads can deadlock.
  std::lock_guard handle_lock(state.propagation_node.mutex);
  if (const auto& hosted = state.propagation_node.value) {
    std::lock_guard node_lock(hosted->mutex);
    facts.message_count = hosted->node.messages.size();
    facts.stamp_cost = hosted->node.config.stamp_cost;
  }
  return facts;
}

}  // namespace

const char* download_step_name(lxmf::DownloadStep step) {
  switch (step) {
    case lxmf::DownloadStep::Idle: return "Idle";
    case lxmf::DownloadStep::LinkEstablishing: return "LinkEstablishing";
    case lxmf::DownloadStep::LinkEstablished: return "LinkEstablished";
    case lxmf::DownloadStep::ListRequested: return "ListRequested";
    case lxmf::DownloadStep::GetRequested: return "GetRequested";
    case lxmf::DownloadStep::PurgeRequested: return "PurgeRequested";
    case lxmf::DownloadStep::Complete: return "Complete";
    case lxmf::DownloadStep::Failed: return "Failed";
  }
  return "Failed";
}

nlohmann::json build_propagation_status_payload(RuntimeState& state, const PropagationSettings& settings) {
  const auto mode = settings.mode.mode;
  nlohmann::json out = nlohmann::json::object();
  // One hosted node serves the router and hosting alike, so both counts read it.
  const auto hosted = hosted_node_facts(state);
  std::optional<base::Hash16> manager_node;
  nlohmann::json local_node_hash = nullptr;
  {
    // sync_state and client_state are written only in the branch with a manager, so without one
    // these keys are absent rather than null.
    std::lock_guard lock(state.lxmf.mutex);
    if (const auto& manager = state.lxmf.value) {
      out["enabled"] = manager->propagation_enabled;
      manager_node = manager->propagation_node;
      out["sync_state"] =
          manager->propagation_sync ? sync_step_name(manager->propagation_sync->sync_step) : "disabled";
      out["client_state"] =
          manager->propagation_client ? download_step_name(manager->propagation_client->download_step) : "none";
      out["connected"] =
          manager->propagation_client && download_connected(manager->propagation_client->download_step);
      // This count depends on the manager, unlike local_node_message_count below. With two hosted
      // messages and no manager, this field reads 0 and the other reads 2.
      out["message_count"] = hosted.message_count;
      // Comes from the manager's own destination, so it is set even when no node is hosted.
      local_node_hash = base::to_hex(manager->propagation_destination_hash);
    } else {
      out["enabled"] = false;
      out["connected"] = false;
      out["message_count"] = 0;
    }
  }
  std::optional<base::Hash16> active;
  {
    std::shared_lock lock(state.auto_active_node.mutex);
    active = state.auto_active_node.value;
  }
  bool awaiting = false;
  // Runs after the manager's lock is released. A candidate that could be chosen but is not applied
  // yet already ends the waiting state, although node_hash is still null then.
  if (mode == PropagationMode::Auto && !active)
    awaiting = !choose_auto_propagation_node(state, settings.mode.favor_static).has_value();

  // Off and Auto both show the active relay. Manual shows the saved node text as it stands, and
  // falls back to the manager's node when none is saved.
  nlohmann::json relay = hex_or_null(active);
  if (mode == PropagationMode::Manual)
    relay = settings.manual_node ? nlohmann::json(*settings.manual_node) : hex_or_null(manager_node);
  out["node_hash"] = relay;
  out["propagation_node"] = relay;
  out["mode"] = propagation_mode_text(mode);
  out["favor_static"] = settings.mode.favor_static;
  out["auto_active_node"] = hex_or_null(active);
  out["awaiting_discovery"] = awaiting;
  out["static_nodes_known"] = static_node_list()->nodes.size();
  out["pn_parse_failures"] = state.pn_parse_failures.load(std::memory_order_relaxed);
  out["hosting_enabled"] = state.propagation_hosting_enabled.load(std::memory_order_relaxed);
  out["local_node_hash"] = local_node_hash;
  out["local_node_message_count"] = hosted.message_count;
  out["local_node_stamp_cost"] = hosted.stamp_cost;
  out["enforce_stamps"] = state.enforce_stamps.load(std::memory_order_relaxed);
  out["required_stamp_cost"] = state.required_stamp_cost.load(std::memory_order_relaxed);
  return out;
}

asio::awaitable<nlohmann::json> propagation_status_payload(std::shared_ptr<RuntimeState> state) {
  // The settings are awaited before the builder takes its first lock, so no mutex is held across a
  // suspension.
  auto settings = co_await load_propagation_settings(state);
  co_return build_propagation_status_payload(*state, settings);
}

asio::awaitable<void> emit_propagation_update(std::shared_ptr<RuntimeState> state) {
  auto payload = co_await propagation_status_payload(state);
  state->emitter->emit("propagation_update", std::move(payload));
}

}  // namespace corvanta::runtime
