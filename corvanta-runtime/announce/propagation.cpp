/*
 * Takes one announce from raw bytes to its effects on shared state. Data that is missing or does
 * not parse is counted and dropped before anything is changed. Otherwise the router's identity and
 * stamp cost are updated first, then the node's record, and only then is the automatic choice run,
 * so that it follows the new facts. The router's own announce handling comes last and may wake the
 * tick. Each lock is held for one short step and never across a `co_await`.
 */
#include "corvanta-runtime/announce/propagation.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/router.hpp"

namespace corvanta::runtime {
namespace {

constexpr uint8_t kNameMetadataKey = 1;

// Bytes that are not valid UTF-8 count as no name, because the JSON library throws when it
// serializes such a string. A name of zero bytes is still a name and replaces the recorded one.
std::optional<std::string> announced_display_name(const lxmf::PropagationAnnounce& announce) {
  auto it = announce.metadata.find(kNameMetadataKey);
  if (it == announce.metadata.end()) return std::nullopt;
  std::string name(it->second.begin(), it->second.end());
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Does nothing while no manager is present. The lock is exclusive because both calls change the
// manager's data.
void learn_node(RuntimeState& state, const rns::transport::ReceivedAnnounce& announce, const std::string& hex,
                uint8_t stamp_cost, double now) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return;
  auto& manager = *state.lxmf.value;
  (void)remember_identity(manager, hex, announce.public_key, announce.ratchet);
  lxmf::record_outbound_stamp_cost(manager.router.outbound_stamp_costs, announce.destination_hash, stamp_cost, now);
}

// Acts only in Auto mode and only when the best node differs from the active one. An empty
// `current` never equals `best`, so the first choice always goes on to the deferral check. A
// deferred change only publishes an update and leaves the selection alone.
asio::awaitable<void> choose_after_announce(std::shared_ptr<RuntimeState> state) {
  const auto settings = co_await load_propagation_settings(state);
  if (settings.mode.mode != PropagationMode::Auto) co_return;
  const auto best = choose_auto_propagation_node(*state, settings.mode.favor_static);
  if (!best) co_return;
  std::optional<base::Hash16> current;
  {
    std::shared_lock lock(state->auto_active_node.mutex);
    current = state->auto_active_node.value;
  }
  if (current == best) co_return;
  if (auto_relay_change_deferred(*state, best)) {
    co_await emit_propagation_update(state);
    co_return;
  }
  co_await apply_auto_propagation_selection(state, *best);
}

}  // namespace

// Keys taken from the announce are overwritten each time, while those from the static list are
// filled in only where the record lacks them. For "region", "role" and "priority" a stored null
// counts as present and stays.
void merge_propagation_announce(nlohmann::json& record, const base::Hash16& hash,
                                const lxmf::PropagationAnnounce& announce, uint8_t hops, double now,
                                const std::optional<std::string>& announced_name, const StaticNodeList& list) {
  if (!record.is_object()) record = nlohmann::json::object();
  const std::string hex = base::to_hex(hash);
  const auto* listed = list.find(hash);
  record["hash"] = hex;
  record["hops"] = hops;
  record["stamp_cost"] = announce.stamp_cost;
  record["transfer_limit_kb"] = announce.transfer_limit;
  record["last_seen"] = record_time(now);
  record["node_state"] = announce.node_state ? "enabled" : "disabled";
  if (!record.contains("static") || !record["static"].is_boolean()) record["static"] = listed != nullptr;
  if (!record.contains("region")) record["region"] = listed ? text_or_null(listed->region) : nlohmann::json(nullptr);
  if (!record.contains("role")) record["role"] = listed ? text_or_null(listed->role) : nlohmann::json(nullptr);
  if (!record.contains("priority"))
    record["priority"] = listed ? nlohmann::json(listed->priority) : nlohmann::json(nullptr);
  // The name comes from the first source that has one: this announce, the string already recorded,
  // the static list, then a made-up name. A hash that starts with 0a1b2c3d gives "Inbox 0a1b2c3d".
  if (announced_name) {
    record["display_name"] = *announced_name;
  } else if (!record.contains("display_name") || !record["display_name"].is_string()) {
    record["display_name"] = listed ? listed->display_name : "Inbox " + hex.substr(0, 8);
  }
}

asio::awaitable<void> handle_propagation_announce(std::shared_ptr<RuntimeState> state,
                                                  rns::transport::ReceivedAnnounce announce) {
  // A clock that reads before the epoch is taken as 0, so no negative time reaches the records.
  const double now = std::max(0.0, state->clock->now_timestamp());
  const std::string hex = base::to_hex(announce.destination_hash);
  if (!announce.app_data) {
    state->pn_parse_failures.fetch_add(1, std::memory_order_relaxed);
    BASE_LOG(debug, kAnnounceHandlersLogTarget, "lxmf.propagation announce dropped: no app_data", {"dest", hex},
             {"reason", "no_app_data"});
    co_return;
  }
  const auto parsed = lxmf::parse_pn_announce_app_data(*announce.app_data);
  if (!parsed) {
    state->pn_parse_failures.fetch_add(1, std::memory_order_relaxed);
    BASE_LOG(debug, kAnnounceHandlersLogTarget, "lxmf.propagation announce dropped: app_data did not parse as PN format",
             {"dest", hex}, {"reason", "parse_failed"}, {"app_data_len", announce.app_data->size()});
    co_return;
  }
  const auto name = announced_display_name(*parsed);
  learn_node(*state, announce, hex, parsed->stamp_cost, now);
  {
    const auto list = static_node_list();
    std::lock_guard lock(state->discovered_propagation_nodes.mutex);
    // The `[hex]` lookup creates a null entry for a node heard for the first time, and the merge
    // turns it into an object.
    merge_propagation_announce(state->discovered_propagation_nodes.value[hex], announce.destination_hash, *parsed,
                               announce.hops, now, name, *list);
  }
  mark_propagation_node_reachable(*state, announce.destination_hash);
  prune_stale_propagation_nodes(*state);
  co_await choose_after_announce(state);

  size_t changed = 0;
  {
    // The lock is taken anew and the manager checked again, since it may have gone while the
    // choice was awaited. Without a manager `changed` stays 0 and the tick is not woken.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value)
      changed = lxmf::handle_pn_announce(state->lxmf.value->router, announce.destination_hash, *announce.app_data);
  }
  if (changed > 0) state->tick_wakeup.notify_one();
}

}  // namespace corvanta::runtime
