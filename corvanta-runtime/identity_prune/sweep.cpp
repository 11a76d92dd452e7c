#include "corvanta-runtime/identity_prune/sweep.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-runtime/identity_prune/queries.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

constexpr double kSecondsPerDay = 86'400.0;

ProtectedHashes protected_node_hashes(RuntimeState& state) {
  ProtectedHashes out;
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  for (const auto& [hash, record] : state.discovered_propagation_nodes.value) out.insert(hash);
  return out;
}

// Edits the map under the manager lock and saves it after the lock is released, so the tick
// and the commands never wait on the disk. Blocking.
std::optional<PruneCounts> prune_known_identities(RuntimeState& state, const std::unordered_set<std::string>& hashes) {
  PruneCounts counts;
  std::shared_ptr<CryptoStateWriter> writer;
  CryptoStateSnapshot snapshot;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return std::nullopt;
    auto& known = state.lxmf.value->known_identities;
    const uint64_t before = known.size();
    std::erase_if(known, [&](const auto& entry) { return hashes.contains(entry.first); });
    counts.kept = known.size();
    counts.pruned = before - counts.kept;
    writer = state.lxmf.value->crypto_writer;
    if (writer) snapshot = snapshot_crypto_state(*state.lxmf.value);
  }
  if (writer) writer->write(snapshot);
  return counts;
}

std::optional<uint64_t> known_identity_count(RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return std::nullopt;
  return state.lxmf.value->known_identities.size();
}

template <typename F>
auto blocking(const std::shared_ptr<RuntimeState>& state, F work) {
  return base::run_blocking(state->blocking, std::move(work));
}

}  // namespace

asio::awaitable<PruneCounts> remove_pruned_identities(std::vector<std::string> hashes,
                                                      std::shared_ptr<RuntimeState> state, std::string_view pass) {
  std::unordered_set<std::string> distinct(hashes.begin(), hashes.end());
  auto edit = [state, &distinct] { return prune_known_identities(*state, distinct); };
  auto edited = co_await blocking(state, std::move(edit));
  if (!edited || !*edited) co_return PruneCounts{};
  const PruneCounts counts = **edited;

  auto pool = state->db;
  auto remove_rows = [pool, &hashes] { return db::delete_identity_activity(*pool, hashes); };
  auto removed = co_await blocking(state, std::move(remove_rows));
  const uint64_t removed_rows = removed ? *removed : 0;

  std::unordered_set<std::string> told;
  for (const auto& hash : hashes) {
    if (told.insert(hash).second) state->emitter->emit("peer_removed", nlohmann::json{{"hash", hash}});
  }
  BASE_LOG(info, kIdentityPruneLogTarget, "identity prune pass complete", {"pass", pass}, {"pruned", counts.pruned},
           {"kept", counts.kept}, {"removed_rows", removed_rows});
  co_return counts;
}

asio::awaitable<PruneCounts> identity_prune_sweep(std::shared_ptr<RuntimeState> state) {
  const double now = state->clock->now_timestamp();
  PruneCounts sweep;
  const ProtectedHashes protected_hashes = protected_node_hashes(*state);
  auto pool = state->db;

  auto read_days = [pool] { return load_prune_days(*pool); };
  auto loaded = co_await blocking(state, std::move(read_days));
  const std::optional<uint32_t> days = loaded ? *loaded : std::nullopt;

  if (days) {
    const double cutoff = now - static_cast<double>(*days) * kSecondsPerDay;
    auto query = [pool, protected_hashes, cutoff] { return select_stale_identities(*pool, protected_hashes, cutoff); };
    auto stale = co_await blocking(state, std::move(query));
    if (!stale || stale->empty()) {
      BASE_LOG(debug, kIdentityPruneLogTarget, "identity prune sweep: no stale non-protected identities",
               {"prune_days", *days});
    } else {
      const PruneCounts pass = co_await remove_pruned_identities(std::move(*stale), state, kTimeBasedPass);
      sweep.pruned += pass.pruned;
      sweep.kept = pass.kept;
    }
  } else {
    BASE_LOG(debug, kIdentityPruneLogTarget, "time-based identity pruning disabled — cap pass only");
  }

  auto count = [state] { return known_identity_count(*state); };
  auto counted = co_await blocking(state, std::move(count));
  if (counted && *counted) {
    const uint64_t current = **counted;
    sweep.kept = current;
    if (current > kKnownIdentitiesSoftCap) {
      const uint64_t overflow = current - kKnownIdentitiesSoftCap;
      const double floor = now - kEvictionFloorDays * kSecondsPerDay;
      auto query = [pool, protected_hashes, floor, overflow] {
        return select_eviction_candidates(*pool, protected_hashes, floor, overflow);
      };
      auto candidates = co_await blocking(state, std::move(query));
      if (!candidates || candidates->empty()) {
        BASE_LOG(warn, kIdentityPruneLogTarget,
                 "known_identities above soft cap but all overflow is within the recency floor — no cap eviction "
                 "this pass",
                 {"current", current}, {"soft_cap", kKnownIdentitiesSoftCap}, {"floor_days", kEvictionFloorDays});
      } else {
        const PruneCounts pass = co_await remove_pruned_identities(std::move(*candidates), state, kCapBasedPass);
        sweep.pruned += pass.pruned;
        sweep.kept = pass.kept;
      }
    }
  }

  if (sweep.pruned == 0) {
    if (days) {
      BASE_LOG(debug, kIdentityPruneLogTarget, "identity prune sweep: nothing to prune", {"kept", sweep.kept},
               {"cutoff_days", *days}, {"soft_cap", kKnownIdentitiesSoftCap});
    } else {
      BASE_LOG(debug, kIdentityPruneLogTarget, "identity prune sweep: nothing to prune", {"kept", sweep.kept},
               {"soft_cap", kKnownIdentitiesSoftCap});
    }
    co_return sweep;
  }
  state->emitter->emit("identity_prune_completed",
                       nlohmann::json{{"cutoff_days", days ? nlohmann::json(*days) : nlohmann::json(nullptr)},
                                      {"kept", sweep.kept},
                                      {"pruned", sweep.pruned},
                                      {"timestamp", std::isfinite(now) ? nlohmann::json(now) : nlohmann::json(nullptr)}});
  co_return sweep;
}

asio::awaitable<void> run_identity_prune_timer(base::ShutdownSignal shutdown, std::shared_ptr<RuntimeState> state) {
  auto first = co_await base::select(base::on_shutdown(shutdown),
                                     base::at_deadline(state->timers, state->timers.now() + kFirstPruneDelay));
  if (first.index() == 0) co_return;
  co_await identity_prune_sweep(state);
  base::Interval daily(state->timers, kPrunePeriod);
  for (;;) {
    auto next = co_await base::select(base::on_shutdown(shutdown), base::tick_of(daily));
    if (next.index() == 0) co_return;
    co_await identity_prune_sweep(state);
  }
}

}  // namespace corvanta::runtime
