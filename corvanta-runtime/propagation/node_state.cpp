/*
 * Reads propagation settings from the active identity's row and keeps the health of propagation
 * nodes as JSON records in a shared map. Static nodes are seeded into the map; the failure,
 * success and reachability functions then update records under the map's lock and leave nodes
 * without a record alone. The static list is a shared, constant snapshot, fetched before the map's
 * lock is taken, so the two locks are not nested. Relay sync failures are counted apart from the
 * records, in a window per node with a lock of its own.
 */
#include "corvanta-runtime/propagation/node_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

// A missing text becomes JSON null, while an empty one stays an empty string.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::mutex& static_list_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const StaticNodeList>& static_list_override() {
  static std::shared_ptr<const StaticNodeList> list;  // guarded by static_list_mutex()
  return list;
}

// The record of `node` when it exists and is an object; the caller holds the map's lock.
nlohmann::json* find_record(RuntimeState& state, const base::Hash16& node) {
  auto& nodes = state.discovered_propagation_nodes.value;
  // Keys are the hex form of the hash, the same that seed_static_node_status writes. The pointer
  // returned below may be used only while the caller still holds the lock.
  auto it = nodes.find(base::to_hex(node));
  if (it == nodes.end() || !it->second.is_object()) return nullptr;
  return &it->second;
}

// A record with no reason, or a null one, counts as a path failure too, so a found path clears it.
// Another text, or a value that is not a string, does not.
bool is_path_failure(const nlohmann::json& record) {
  auto it = record.find("last_failure_reason");
  if (it == record.end() || it->is_null()) return true;
  return it->is_string() && (*it == kReasonRelayPathMissing || *it == kReasonPathProbeTimeout);
}

}  // namespace

// Whatever is missing or of the wrong type leaves its default in place, so a damaged row still
// gives a usable setting. Unknown mode text is treated like "auto": neither changes the mode.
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
    // Larger unsigned values are ruled out before the conversion to int64_t. 0 gives false, 1 and
    // -1 give true; 0.0, "0" and a JSON false are not integers and leave the default.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
      out.favor_static = it->get<int64_t>() != 0;
  }
  return out;
}

PropagationModeSetting load_propagation_mode(db::DbPool& pool) {
  const auto row = db::get_active_identity(pool);
  return row ? propagation_mode_of(*row) : PropagationModeSetting{};
}

PropagationSettings read_propagation_settings(db::DbPool& pool) {
  PropagationSettings out;
  const auto row = db::get_active_identity(pool);
  if (!row || !row->is_object()) return out;
  out.mode = propagation_mode_of(*row);
  // The row stores "" for no node.
  if (auto it = row->find("propagation_node"); it != row->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    out.manual_node = it->get<std::string>();
  return out;
}

asio::awaitable<PropagationSettings> load_propagation_settings(std::shared_ptr<RuntimeState> state) {
  auto read = [pool = state->db] { return read_propagation_settings(*pool); };
  auto settings = co_await base::run_blocking(state->blocking, std::move(read));
  // A failed job gives the defaults, just as a missing identity does, so the caller cannot tell
  // the two apart.
  co_return settings ? std::move(*settings) : PropagationSettings{};
}

// The texts are the ones propagation_mode_of reads back. With no default label a compiler can warn
// about an unhandled mode, and Auto shares the last return with values outside the enum.
const char* propagation_mode_text(PropagationMode mode) {
  switch (mode) {
    case PropagationMode::Off: return "off";
    case PropagationMode::Manual: return "manual";
    case PropagationMode::Auto: break;
  }
  return "auto";
}

std::shared_ptr<const StaticNodeList> StaticNodeList::of(std::vector<db::StaticPropNode> nodes) {
  auto list = std::make_shared<StaticNodeList>();
  // The hashes are collected before the vector is moved from; afterwards there would be nothing
  // left to walk.
  for (const auto& node : nodes) list->hashes.insert(node.hash);
  list->nodes = std::move(nodes);
  return list;
}

// A linear search in which the first of several equal hashes wins. The pointer leads into this
// list and is valid no longer than the list is.
const db::StaticPropNode* StaticNodeList::find(const base::Hash16& hash) const {
  for (const auto& node : nodes) {
    if (node.hash == hash) return &node;
  }
  return nullptr;
}

uint16_t StaticNodeList::priority_of(const base::Hash16& hash) const {
  const auto* node = find(hash);
  return node ? node->priority : db::kDefaultStaticNodePriority;
}

// An override wins over the built-in list. Callers get a share in the list, so theirs stays alive
// when the override is replaced meanwhile.
std::shared_ptr<const StaticNodeList> static_node_list() {
  {
    std::lock_guard lock(static_list_mutex());
    if (static_list_override()) return static_list_override();
  }
  static const std::shared_ptr<const StaticNodeList> built_in = StaticNodeList::of(db::static_nodes());
  return built_in;
}

// Passing null brings the built-in list back.
void set_static_node_list_for_testing(std::shared_ptr<const StaticNodeList> list) {
  std::lock_guard lock(static_list_mutex());
  static_list_override() = std::move(list);
}

// 32 hex digits make the 16 bytes of a hash. Any other length or a digit that is not hex gives
// nothing, so the copy cannot run past the array.
std::optional<base::Hash16> node_key_hash(std::string_view key) {
  if (key.size() != 32) return std::nullopt;
  auto bytes = base::from_hex(key);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// Either source is enough: the list, or the record's own flag. A caller that has already asked the
// list passes an empty one to test the flag alone. The flag must be a boolean true; a 1 does not
// count.
bool is_static_record(const StaticNodeList& list, const base::Hash16& hash, const nlohmann::json& record) {
  if (list.contains(hash)) return true;
  auto it = record.find("static");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Negative readings become 0, and so does NaN, because std::max returns its first argument when
// the comparison is false.
double propagation_now(const RuntimeState& state) { return std::max(0.0, state.clock->now_timestamp()); }

std::optional<double> record_number(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool record_text_is(const nlohmann::json& record, const char* key, std::string_view text) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Returns a copy made under the shared lock; the relay may change as soon as the lock is released.
std::optional<base::Hash16> applied_relay(RuntimeState& state) {
  std::shared_lock lock(state.auto_active_node.mutex);
  return state.auto_active_node.value;
}

// JSON has no way to write infinity or NaN, so such a time is stored as null.
nlohmann::json record_time(double seconds) {
  return std::isfinite(seconds) ? nlohmann::json(seconds) : nlohmann::json(nullptr);
}

// The wait doubles with each failure: 60 s for a count of 0 or 1, 120 for 2, 240 for 3, 960 for 5.
// From 6 on it would be 1920 and is cut to 1800. Capping the exponent at 5 also keeps the shift in
// range for huge counts.
double failure_backoff_until(double now, uint64_t count) {
  const uint64_t exponent = std::min<uint64_t>(count == 0 ? 0 : count - 1, 5);
  return now + std::min(60.0 * static_cast<double>(uint64_t{1} << exponent), 1800.0);
}

// A count that is missing, negative or not an integer starts over at 1. UINT64_MAX stays as it is,
// since adding 1 would wrap it to 0 and shorten the backoff.
uint64_t next_failure_count(const nlohmann::json& record) {
  auto it = record.find("failure_count");
  if (it == record.end() || !it->is_number_integer()) return 1;
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value == UINT64_MAX ? value : value + 1;
  }
  const auto value = it->get<int64_t>();
  // The cast comes before the addition, so INT64_MAX does not overflow.
  return value < 0 ? 1 : static_cast<uint64_t>(value) + 1;
}

void seed_static_node_status(std::map<std::string, nlohmann::json>& nodes, const db::StaticPropNode& node) {
  const std::string hash = base::to_hex(node.hash);
  // An existing record is left untouched, so seeding again does not wipe out what was learned
  // about a node.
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

// The logged count is the length of the list, including nodes that already had a record.
void seed_static_propagation_nodes(RuntimeState& state) {
  const auto list = static_node_list();
  {
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    for (const auto& node : list->nodes) seed_static_node_status(state.discovered_propagation_nodes.value, node);
  }
  if (!list->nodes.empty())
    BASE_LOG(info, kPropagationLogTarget, "seeded discovered_propagation_nodes from static bundle",
             {"count", list->nodes.size()});
}

void record_propagation_failure(RuntimeState& state, const base::Hash16& node, std::string_view reason) {
  const double now = propagation_now(state);
  const bool listed = static_node_list()->contains(node);
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  auto* record = find_record(state, node);
  if (!record) return;
  // The backoff is computed from the new count: a first failure at time 1000 gives count 1 and a
  // backoff until 1060.
  const uint64_t count = next_failure_count(*record);
  auto& r = *record;
  if (listed || is_static_record(StaticNodeList{}, node, r)) {
    r["static_status"] = "failed";
    // Also marks a listed node whose record came without the flag, so that the record alone tells
    // later readers.
    r["static"] = true;
  }
  r["path_status"] = "failed";
  r["transaction_status"] = "failed";
  r["failure_count"] = count;
  r["backoff_until"] = record_time(failure_backoff_until(now, count));
  r["last_failure_reason"] = std::string(reason);
}

void record_propagation_success(RuntimeState& state, const base::Hash16& node, std::string_view status) {
  const double now = propagation_now(state);
  const bool listed = static_node_list()->contains(node);
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  auto* record = find_record(state, node);
  if (!record) return;
  auto& r = *record;
  if (listed || is_static_record(StaticNodeList{}, node, r)) {
    r["static_status"] = "reachable";
    r["static"] = true;
  }
  r["path_status"] = "reachable";
  // The status is stored as the caller gave it; "deposit_ok" and "sync_ok" also set a time of
  // their own below.
  r["transaction_status"] = std::string(status);
  r["last_success"] = record_time(now);
  if (status == "deposit_ok") r["last_deposit_success"] = record_time(now);
  else if (status == "sync_ok") r["last_sync_success"] = record_time(now);
  // One success clears the whole backoff, so the next failure starts again at 60 s.
  r["failure_count"] = 0;
  r["backoff_until"] = nullptr;
  r["last_failure_reason"] = nullptr;
}

// A found path says nothing about a finished deposit or sync, so transaction_status keeps its
// value here.
void mark_propagation_node_reachable(RuntimeState& state, const base::Hash16& node) {
  const double now = propagation_now(state);
  const auto list = static_node_list();
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  auto* record = find_record(state, node);
  if (!record) return;
  auto& r = *record;
  const bool is_static = is_static_record(*list, node, r);
  if (is_static) r["static_status"] = "reachable";
  r["path_status"] = "reachable";
  r["last_success"] = record_time(now);
  r["last_path_success"] = record_time(now);
  // The reason has to be read before it is cleared. A failure for another reason keeps its count
  // and backoff although the path works.
  if (is_path_failure(r)) {
    r["failure_count"] = 0;
    r["backoff_until"] = nullptr;
    r["last_failure_reason"] = nullptr;
  }
  if (!is_static) return;
  r["static"] = true;
  const auto state_it = r.find("node_state");
  const bool announced_state = state_it != r.end() && state_it->is_string() &&
                               (*state_it == "known" || *state_it == "enabled" || *state_it == "disabled");
  // A seeded "bootstrap" turns into "known" here. The three states tested above stay, so a
  // disabled node does not become known merely because a path to it exists.
  if (!announced_state) r["node_state"] = "known";
  // A node that is static by its record's flag alone has no list entry to copy from. The copies
  // fill absent keys; a key that holds null counts as present and keeps its null.
  if (const auto* listed = list->find(node)) {
    if (!r.contains("display_name")) r["display_name"] = listed->display_name;
    if (!r.contains("region")) r["region"] = optional_text(listed->region);
    if (!r.contains("role")) r["role"] = optional_text(listed->role);
    if (!r.contains("priority")) r["priority"] = listed->priority;
  }
}

void mark_reachable_static_nodes(RuntimeState& state, const NodeHashSet& reachable) {
  const auto list = static_node_list();
  // Targets are collected under the lock and marked after its release, because
  // mark_propagation_node_reachable takes the same lock itself.
  std::vector<base::Hash16> targets;
  {
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    for (const auto& hash : reachable) {
      if (list->contains(hash)) {
        // A listed node is taken without looking for its record; if it has none, the later mark
        // does nothing.
        targets.push_back(hash);
      } else if (const auto* record = find_record(state, hash); record && is_static_record(*list, hash, *record)) {
        targets.push_back(hash);
      }
    }
  }
  for (const auto& hash : targets) mark_propagation_node_reachable(state, hash);
}

// Returns true from the third failure on, as long as no gap between neighbours exceeds 1800 s. The
// gap runs from the last failure, not the first: failures at 0, 1700 and 3400 s reach 3, while at
// 0, 1700 and 3600 s the last one starts over at 1.
bool count_relay_sync_failure(RuntimeState& state, const base::Hash16& node,
                              std::optional<base::MonoInstant> transfer_start) {
  constexpr auto kWindow = std::chrono::seconds(1800);
  const auto now = state.clock->now_mono();
  std::lock_guard lock(state.relay_failure_windows.mutex);
  // A new window begins at 0, so the shared increment below brings it to 1.
  auto [it, created] = state.relay_failure_windows.value.try_emplace(node, RelayFailureWindow{0, now});
  auto& window = it->second;
  if (transfer_start) {
    // The start time identifies a transfer. A second report of the one counted last changes
    // nothing and returns false, even if the count has already reached 3. Reports without a start
    // time skip this check and are counted.
    if (window.counted_transfer == transfer_start) return false;
    window.counted_transfer = transfer_start;
  }
  if (!created && now - window.last_failure > kWindow) window.count = 1;
  else window.count += 1;
  window.last_failure = now;
  return window.count >= 3;
}

}  // namespace corvanta::runtime
