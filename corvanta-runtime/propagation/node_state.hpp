#pragma once
// The Offline Inbox state the runtime start needs first: the identity's Offline Inbox mode and
// the status records of the built-in static nodes.
//
//   seed_static_propagation_nodes(state);             // before any other Offline Inbox step
//   auto [mode, favor_static] = load_propagation_mode(pool);

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/static_nodes.hpp"

namespace corvanta::runtime {

struct RuntimeState;

enum class PropagationMode { Off, Auto, Manual };

struct PropagationModeSetting {
  PropagationMode mode = PropagationMode::Auto;
  bool favor_static = true;
  friend bool operator==(const PropagationModeSetting&, const PropagationModeSetting&) = default;
};

// The mode from the active identity's row ("off", "manual", anything else Auto) and its
// favor-static flag; Auto with favor-static when there is no row. Blocking; never fails.
PropagationModeSetting load_propagation_mode(db::DbPool& pool);
// The same, read from a row already at hand.
PropagationModeSetting propagation_mode_of(const nlohmann::json& identity_row);

// Inserts the bootstrap record of `node` unless its hash already has one.
void seed_static_node_status(std::map<std::string, nlohmann::json>& nodes, const db::StaticPropNode& node);
// Seeds every built-in static node under the `discovered_propagation_nodes` lock.
void seed_static_propagation_nodes(RuntimeState& state);

}  // namespace corvanta::runtime
