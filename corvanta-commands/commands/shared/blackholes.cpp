/*
 * Asks the transport for its blackhole table, turns each row into JSON against a single clock
 * reading and emits the result as one event. Times that JSON cannot express become null, and a
 * missing answer becomes an empty table.
 */
#include "corvanta-commands/commands/shared/blackholes.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

nlohmann::json blackhole_entry_json(const rns::transport::BlackholeRpcEntry& entry, double now) {
  nlohmann::json expires_in = nullptr;
  if (entry.ttl) {
    // Created at 900 with a ttl of 300 leaves 200 at time 1000; an entry already past its end is
    // raised to 0.
    double left = entry.created + *entry.ttl - now;
    // Must come before `std::max`, which would return the NaN when it is the first argument.
    if (std::isnan(left)) left = 0.0;
    left = std::max(left, 0.0);
    // An infinite remainder stays null, the same as an entry without a ttl.
    if (std::isfinite(left)) expires_in = left;
  }
  nlohmann::json created = nullptr;
  if (std::isfinite(entry.created)) created = entry.created;
  return nlohmann::json{
      {"created", std::move(created)},
      {"expires_in", std::move(expires_in)},
      {"hash", base::to_hex(entry.identity_hash)},
      {"reason", entry.reason_label ? *entry.reason_label : rns::transport::blackhole_reason_label(entry.reason)},
      {"verified", entry.verified},
  };
}

asio::awaitable<nlohmann::json> collect_blackholes(std::shared_ptr<runtime::RuntimeState> state) {
  auto asked = query_transport(state, rns::transport::request::GetBlackholedIdentities{});
  auto answer = co_await std::move(asked);
  nlohmann::json entries = nlohmann::json::array();
  const auto* list = answer ? std::get_if<rns::transport::response::BlackholeList>(&*answer) : nullptr;
  if (!list) co_return entries;
  // Read once, so all rows are measured against the same moment.
  const double now = std::max(state->clock->now_timestamp(), 0.0);
  for (const auto& row : list->rows) entries.push_back(blackhole_entry_json(row, now));
  co_return entries;
}

asio::awaitable<void> emit_blackhole_update(std::shared_ptr<runtime::RuntimeState> state) {
  auto collecting = collect_blackholes(state);
  auto entries = co_await std::move(collecting);
  state->emitter->emit("blackhole_update", nlohmann::json{{"entries", std::move(entries)}});
}

}  // namespace corvanta::commands
