#include "corvanta-runtime/announce/first_send.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/blocking_pool.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

constexpr auto kFirstSendSpacing = std::chrono::seconds(60);

std::optional<base::Hash16> hash16_from_hex(const std::string& text) {
  auto bytes = base::from_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

}  // namespace

std::optional<double> lookup_first_seen(db::DbPool& pool, const std::string& dest) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare("SELECT first_seen FROM identity_activity WHERE dest_hash = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, dest);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_number(0);
}

bool note_announce_target(RuntimeState& state, const base::Hash16& dest) {
  const auto now = state.clock->now_mono();
  std::lock_guard at_lock(state.first_send_announce_at.mutex);
  auto& last = state.first_send_announce_at.value;
  if (last && (*last > now || now - *last < kFirstSendSpacing)) return false;
  std::lock_guard targets_lock(state.first_send_announce_targets.mutex);
  if (!state.first_send_announce_targets.value.insert(dest).second) return false;
  last = now;
  return true;
}

asio::awaitable<AnnounceOutcome> maybe_announce_for_recipient(std::shared_ptr<RuntimeState> state, std::string dest) {
  if (state->auto_announce_interval.borrow() == 0) co_return AnnounceOutcome{};
  const auto hash = hash16_from_hex(dest);
  if (!hash) co_return AnnounceOutcome{};
  if (any_interface_online(*state) != true) co_return AnnounceOutcome{};
  {
    std::shared_lock lock(state->rns.mutex);
    if (!state->rns.value) co_return AnnounceOutcome{};
  }
  // The manager check waits on the `lxmf` lock, which the tick holds for long: both run on
  // the blocking pool.
  auto lookup = [state, dest]() -> std::optional<double> {
    {
      std::lock_guard lock(state->lxmf.mutex);
      if (!state->lxmf.value) return std::nullopt;
    }
    return lookup_first_seen(*state->db, dest);
  };
  auto first_seen = co_await db::run_db_task(state->blocking, std::move(lookup));
  if (!first_seen || !*first_seen) co_return AnnounceOutcome{};
  const double seen = **first_seen;
  if (!std::isfinite(seen) || seen <= 0) co_return AnnounceOutcome{};
  if (state->last_delivery_announce_ms.load(std::memory_order_relaxed) >= epoch_millis(seen)) {
    co_return AnnounceOutcome{};
  }
  if (!note_announce_target(*state, *hash)) co_return AnnounceOutcome{};
  const AnnounceOutcome outcome = co_await send_announces(state, true);
  {
    std::lock_guard lock(state->first_send_announce_targets.mutex);
    state->first_send_announce_targets.value.erase(*hash);
  }
  co_return outcome;
}

}  // namespace corvanta::runtime
