#include "corvanta-runtime/propagation/node_state.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

constexpr std::string_view kPropagationLogTarget = "corvanta_runtime::propagation";

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

PropagationModeSetting propagation_mode_of(const nlohmann::json& row) {
  PropagationModeSetting out;
  if (!row.is_object()) return out;
  if (auto it = row.find("propagation_mode"); it != row.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "off") out.mode = PropagationMode::Off;
    else if (text == "manual") out.mode = PropagationMode::Manual;
  }
  // Only a whole number within the signed 64-bit range can switch the flag off.
  if (auto it = row.find("propagation_auto_favor_static"); it != row.end()) {
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
      out.favor_static = it->get<int64_t>() != 0;
  }
  return out;
}

PropagationModeSetting load_propagation_mode(db::DbPool& pool) {
  const auto row = db::get_active_identity(pool);
  return row ? propagation_mode_of(*row) : PropagationModeSetting{};
}

void seed_static_node_status(std::map<std::string, nlohmann::json>& nodes, const db::StaticPropNode& node) {
  const std::string hash = base::to_hex(node.hash);
  if (nodes.contains(hash)) return;
  nodes.emplace(hash, nlohmann::json{{"hash", hash},
                                     {"display_name", node.display_name},
                                     {"hops", nullptr},
                                     {"stamp_cost", nullptr},
                                     {"transfer_limit_kb", nullptr},
                                     {"last_seen", 0.0},
                                     {"node_state", "bootstrap"},
                                     {"static_status", "unknown"},
                                     {"path_status", "unknown"},
                                     {"transaction_status", "unknown"},
                                     {"last_probe", nullptr},
                                     {"last_success", nullptr},
                                     {"last_path_success", nullptr},
                                     {"last_deposit_success", nullptr},
                                     {"last_sync_success", nullptr},
                                     {"backoff_until", nullptr},
                                     {"last_failure_reason", nullptr},
                                     {"failure_count", 0},
                                     {"static", true},
                                     {"region", optional_text(node.region)},
                                     {"role", optional_text(node.role)},
                                     {"priority", node.priority}});
}

void seed_static_propagation_nodes(RuntimeState& state) {
  const auto& listed = db::static_nodes();
  {
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    for (const auto& node : listed) seed_static_node_status(state.discovered_propagation_nodes.value, node);
  }
  if (!listed.empty())
    BASE_LOG(info, kPropagationLogTarget, "seeded discovered_propagation_nodes from static bundle",
             {"count", listed.size()});
}

}  // namespace corvanta::runtime
