#pragma once
// The Offline Inbox state: the identity's Offline Inbox mode, the built-in static node list and
// the status record of every known propagation node.
//
//   seed_static_propagation_nodes(state);             // before any other Offline Inbox step
//   auto settings = co_await load_propagation_settings(state);   // the identity row, off the workers
//   record_propagation_failure(state, node, "active_relay_path_missing");
//
// Every record writer changes only the keys it owns, under the `discovered_propagation_nodes`
// lock, and never creates a missing record.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/static_nodes.hpp"

namespace corvanta::runtime {

struct RuntimeState;

using NodeHashSet = std::unordered_set<base::Hash16, base::ArrayHash>;

enum class PropagationMode { Off, Auto, Manual };

struct PropagationModeSetting {
  PropagationMode mode = PropagationMode::Auto;
  bool favor_static = true;
  friend bool operator==(const PropagationModeSetting&, const PropagationModeSetting&) = default;

  bool auto_with_favor_static() const { return mode == PropagationMode::Auto && favor_static; }
};

// The identity row's Offline Inbox columns: the mode, and the node chosen in Manual mode.
struct PropagationSettings {
  PropagationModeSetting mode;
  std::optional<std::string> manual_node;  // the row's `propagation_node` when it is text
};

// The mode from the active identity's row ("off", "manual", anything else Auto) and its
// favor-static flag; Auto with favor-static when there is no row. Blocking; never fails.
PropagationModeSetting load_propagation_mode(db::DbPool& pool);
// The same, read from a row already at hand.
PropagationModeSetting propagation_mode_of(const nlohmann::json& identity_row);
// Mode and manual node from the active identity's row (blocking), and the same read on the
// state's blocking pool for asynchronous callers.
PropagationSettings read_propagation_settings(db::DbPool& pool);
asio::awaitable<PropagationSettings> load_propagation_settings(std::shared_ptr<RuntimeState> state);

const char* propagation_mode_text(PropagationMode mode);

// The built-in static nodes with a quick membership test.
struct StaticNodeList {
  std::vector<db::StaticPropNode> nodes;
  db::StaticNodeHashSet hashes;

  static std::shared_ptr<const StaticNodeList> of(std::vector<db::StaticPropNode> nodes);
  bool contains(const base::Hash16& hash) const { return hashes.contains(hash); }
  const db::StaticPropNode* find(const base::Hash16& hash) const;
  // The first listed priority of `hash`; kDefaultStaticNodePriority when not listed.
  uint16_t priority_of(const base::Hash16& hash) const;
};

// The list every Offline Inbox operation uses: the built-in one unless a test replaced it.
std::shared_ptr<const StaticNodeList> static_node_list();
// Tests point the Offline Inbox at their own nodes; null restores the built-in list.
void set_static_node_list_for_testing(std::shared_ptr<const StaticNodeList> list);

// The key's 16 bytes when it is 32 hex digits; records under any other key are skipped.
std::optional<base::Hash16> node_key_hash(std::string_view key);
// A static node: listed, or its record says `static` true.
bool is_static_record(const StaticNodeList& list, const base::Hash16& hash, const nlohmann::json& record);
// Wall-clock seconds since the epoch, 0.0 before the epoch.
double propagation_now(const RuntimeState& state);
// A record's number (integer or float) under `key`, if any.
std::optional<double> record_number(const nlohmann::json& record, const char* key);
// The record's text under `key` equals `text`.
bool record_text_is(const nlohmann::json& record, const char* key, std::string_view text);
// The relay the automatic choice applied last.
std::optional<base::Hash16> applied_relay(RuntimeState& state);
// Wall-clock seconds as a record keeps them: null when not finite.
nlohmann::json record_time(double seconds);
// now + min(60 × 2^min(count − 1, 5), 1800).
double failure_backoff_until(double now, uint64_t count);
// `failure_count` + 1 when it is a non-negative integer, else 1.
uint64_t next_failure_count(const nlohmann::json& record);

// Inserts the bootstrap record of `node` unless its hash already has one.
void seed_static_node_status(std::map<std::string, nlohmann::json>& nodes, const db::StaticPropNode& node);
// Seeds every static node under the `discovered_propagation_nodes` lock.
void seed_static_propagation_nodes(RuntimeState& state);

// A failed sync, deposit or path: back-off grows with each failure since the last success.
void record_propagation_failure(RuntimeState& state, const base::Hash16& node, std::string_view reason);
// A sync ("sync_ok") or deposit ("deposit_ok") succeeded: failures and back-off cleared.
void record_propagation_success(RuntimeState& state, const base::Hash16& node, std::string_view status);
// A path to the node exists. The failure count and back-off are cleared only when the last
// failure was a path failure: a node that refuses deposits keeps its back-off.
void mark_propagation_node_reachable(RuntimeState& state, const base::Hash16& node);
// mark_propagation_node_reachable for every static node of `reachable`.
void mark_reachable_static_nodes(RuntimeState& state, const NodeHashSet& reachable);
// Counts one failed sync; true once the node has 3 within 30 minutes. A transfer that started
// at `transfer_start` is counted once: a later call with the same start counts nothing and
// gives false.
bool count_relay_sync_failure(RuntimeState& state, const base::Hash16& node,
                              std::optional<base::MonoInstant> transfer_start = std::nullopt);

inline constexpr std::string_view kPropagationLogTarget = "corvanta_runtime::propagation";
inline constexpr double kNodeFreshSeconds = 172'800.0;
inline constexpr std::string_view kReasonRelayPathMissing = "active_relay_path_missing";
inline constexpr std::string_view kReasonPathProbeTimeout = "path_probe_timeout";

}  // namespace corvanta::runtime
