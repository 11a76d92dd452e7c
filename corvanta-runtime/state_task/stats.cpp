/*
 * Turns the transport's answers about interfaces, paths and links into one JSON document, stores
 * it as the runtime's snapshot and emits it as "stats_update". The pure converters at the top take
 * rows and return JSON; the coroutines at the end copy the running instance, query it and pass the
 * answers through those converters. A query that fails does not stop the pass: its part of the
 * document keeps an empty or zero default. Path rows and JSON parts are moved along the way, so
 * whatever reads them has to run before the move.
 */
#include "corvanta-runtime/state_task/stats.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "corvanta-runtime/json_numbers.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

// Every key is written for every entry: unset optionals become null instead of being left out, and
// finite_or_null does the same for infinity and NaN, which JSON numbers cannot express. The
// entry's id is not part of the object.
nlohmann::json interface_object(const rt::InterfaceStatRpcEntry& entry) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = entry.name;
  object["rxb"] = entry.rx_bytes;
  object["txb"] = entry.tx_bytes;
  object["online"] = entry.online;
  object["bitrate"] = entry.bitrate;
  object["mtu"] = entry.mtu;
  object["mode"] = entry.mode;
  object["role"] = entry.role;
  object["announce_queue"] = entry.announce_queue ? nlohmann::json(*entry.announce_queue) : nlohmann::json(nullptr);
  object["held_announces"] = entry.held_announces;
  object["incoming_announce_frequency"] = finite_or_null(entry.incoming_announce_frequency);
  object["outgoing_announce_frequency"] = finite_or_null(entry.outgoing_announce_frequency);
  object["incoming_pr_frequency"] = finite_or_null(entry.incoming_pr_frequency);
  object["outgoing_pr_frequency"] = finite_or_null(entry.outgoing_pr_frequency);
  object["burst_active"] = entry.burst_active;
  object["burst_activated"] = finite_or_null(entry.burst_activated);
  object["pr_burst_active"] = entry.pr_burst_active;
  object["pr_burst_activated"] = finite_or_null(entry.pr_burst_activated);
  object["announce_rate_target"] = finite_or_null(entry.announce_rate_target);
  object["announce_rate_grace"] =
      entry.announce_rate_grace ? nlohmann::json(*entry.announce_rate_grace) : nlohmann::json(nullptr);
  object["announce_rate_penalty"] = finite_or_null(entry.announce_rate_penalty);
  object["announce_cap"] = finite_or_null(entry.announce_cap);
  object["ifac_size"] = entry.ifac_size;
  object["tx_drops"] = entry.tx_drops;
  return object;
}

// The five keys a path record shares with its index entry.
nlohmann::json path_fields(const rt::PathTableRpcEntry& entry) {
  return nlohmann::json{{"via", entry.via ? nlohmann::json(base::to_hex(*entry.via)) : nlohmann::json(nullptr)},
                        {"hops", entry.hops},
                        {"expires", finite_or_null(entry.expires)},
                        {"timestamp", finite_or_null(entry.timestamp)},
                        {"interface", entry.interface}};
}

}  // namespace

// Takes the rows by value because it may sort and shorten them. The total and the index are filled
// before that happens, so they cover rows that the list drops: 501 rows give 500 records, an index
// over all 501 hashes, a total of 501 and `truncated` set.
PathTableJson path_table_to_json(std::vector<rt::PathTableRpcEntry> entries) {
  PathTableJson out;
  out.total = entries.size();
  // Runs in the given order, ahead of the sort, because assignment overwrites: of two rows with
  // the same hash the later one stays. Such a pair counts as 2 in the total and in the records but
  // as 1 in the index.
  for (const auto& entry : entries) out.index[base::to_hex(entry.hash)] = path_fields(entry);
  // Exactly 500 rows do not enter this branch, so they keep their order and are not marked as
  // truncated.
  if (entries.size() > kPathTableListLimit) {
    // NaN compares false both ways, so such entries keep their place among equals.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
    entries.resize(kPathTableListLimit);
    out.truncated = true;
  }
  for (const auto& entry : entries) {
    nlohmann::json record = path_fields(entry);
    // The index has the hash as its key; a list record needs it as a field.
    record["hash"] = base::to_hex(entry.hash);
    out.records.push_back(std::move(record));
  }
  return out;
}

// A null pointer stands for a query without a usable answer and gives the same shape as an empty
// table, so readers find the "interfaces" array either way.
nlohmann::json interface_stats_to_json(const std::vector<rt::InterfaceStatRpcEntry>* entries) {
  nlohmann::json list = nlohmann::json::array();
  if (entries) {
    for (const auto& entry : *entries) list.push_back(interface_object(entry));
  }
  return nlohmann::json{{"interfaces", std::move(list)}};
}

// Works on the finished JSON, not on the rows. A standalone instance is never connected here, even
// with an online interface, and an object whose "online" is missing or not a boolean counts as
// offline.
bool stats_connected(const nlohmann::json& interface_stats, rns::runtime::InstanceMode mode) {
  if (mode != rns::runtime::InstanceMode::Shared && mode != rns::runtime::InstanceMode::Client) return false;
  const auto list = interface_stats.find("interfaces");
  if (list == interface_stats.end() || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [](const nlohmann::json& object) {
    const auto online = object.find("online");
    return online != object.end() && online->is_boolean() && online->get<bool>();
  });
}

// The JSON parts are taken by value and moved in, so callers can hand over large tables without a
// copy. "rate_table" is a constant empty array.
nlohmann::json build_stats_update_payload(nlohmann::json interface_stats, PathTableJson paths, int64_t link_count,
                                          bool connected, bool via_shared_instance, double timestamp) {
  return nlohmann::json{{"timestamp", timestamp},
                        {"connected", connected},
                        {"shared_instance_client", via_shared_instance},
                        {"interface_stats", std::move(interface_stats)},
                        {"path_table", std::move(paths.records)},
                        {"path_index", std::move(paths.index)},
                        {"path_table_total", paths.total},
                        {"path_table_truncated", paths.truncated},
                        {"rate_table", nlohmann::json::array()},
                        {"link_count", link_count}};
}

// An instance in Shared mode gives false: it hosts the shared instance and is not a client of one.
bool via_shared_instance(const rns::runtime::ReticulumInstance& instance) {
  return instance.mode == rns::runtime::InstanceMode::Client;
}

// The comparison is false for NaN too, so that also becomes 0.
double stats_timestamp(const RuntimeState& state) {
  const double now = state.clock->now_timestamp();
  return now > 0 ? now : 0.0;
}

// The copy is made under the shared lock, which is released on return. Callers can then suspend on
// queries without holding the lock, and keep a consistent instance even if the slot is replaced
// meanwhile.
std::shared_ptr<const rns::runtime::ReticulumInstance> running_instance(RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  if (!state.rns.value) return nullptr;
  return std::make_shared<const rns::runtime::ReticulumInstance>(*state.rns.value);
}

// Both pointers are taken by value so that the coroutine frame keeps them alive while the query is
// suspended: the query is given a reference into the instance and a pointer to the state's timers.
asio::awaitable<std::optional<rt::RpcResponse>> ask_transport(
    std::shared_ptr<RuntimeState> state, std::shared_ptr<const rns::runtime::ReticulumInstance> instance,
    rt::RpcRequest request) {
  auto answer = rns::runtime::query_transport_state(*instance, std::move(request),
                                                    rns::runtime::TransportQueryTime{state->clock, &state->timers});
  co_return co_await std::move(answer);
}

asio::awaitable<void> emit_stats_update(std::shared_ptr<RuntimeState> state) {
  using namespace asio::experimental::awaitable_operators;
  auto instance = running_instance(*state);
  if (!instance) co_return;
  auto queries = ask_transport(state, instance, rt::request::GetInterfaceStats{}) &&
                 ask_transport(state, instance, rt::request::GetPathTable{}) &&
                 ask_transport(state, instance, rt::request::GetLinkCount{});
  // The && operator runs the three queries concurrently and resumes once all have finished, giving
  // one optional answer per query in the order they were written.
  auto [ifaces, paths, links] = co_await std::move(queries);

  // No answer and an answer of another response type both end as a null pointer here, and so as an
  // empty interface list. The path and link answers below are handled alike.
  const auto* iface_rows = ifaces ? std::get_if<rt::response::InterfaceStats>(&*ifaces) : nullptr;
  nlohmann::json interface_stats = interface_stats_to_json(iface_rows ? &iface_rows->rows : nullptr);
  PathTableJson path_json;
  if (auto* table = paths ? std::get_if<rt::response::PathTable>(&*paths) : nullptr) {
    // Has to read the rows before path_table_to_json takes them over.
    refresh_hops_cache(*state, table->rows);
    path_json = path_table_to_json(std::move(table->rows));
  }
  int64_t link_count = 0;
  if (auto* count = links ? std::get_if<rt::response::IntResult>(&*links) : nullptr) link_count = count->value;
  // Computed in its own statement because interface_stats is moved into the payload next.
  const bool connected = stats_connected(interface_stats, instance->mode);
  nlohmann::json payload = build_stats_update_payload(std::move(interface_stats), std::move(path_json), link_count,
                                                      connected, via_shared_instance(*instance),
                                                      stats_timestamp(*state));
  // The snapshot is stored first: emit takes the payload by move.
  store_interface_stats_snapshot(*state, payload);
  state->emitter->emit("stats_update", std::move(payload));
}

asio::awaitable<void> run_initial_stats_pass(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  const base::MonoInstant deadline = state->timers.now() + std::chrono::milliseconds(200);
  auto first = co_await base::select(base::on_shutdown(std::move(shutdown)), base::at_deadline(state->timers, deadline));
  // Index 0 means that shutdown won the wait, so no document is published.
  if (first.index() == 0) co_return;
  co_await emit_stats_update(std::move(state));
}

}  // namespace corvanta::runtime
