/*
 * Runs the phases of a start strictly one after another: identity, network instance, LXMF and
 * voice, saved game sessions and last the background tasks. Only an identity phase that ends in
 * Stopped cuts the start short. Without a network instance the LXMF and voice steps are skipped,
 * and the rest still runs. The phases share one RuntimeState and pass the instance, the inbound
 * channels and the shutdown signal on to each other.
 */
#include "corvanta-runtime/start/runtime.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>
#include <utility>

#include "base/log.hpp"
#include "base/bytes.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/games/restore.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/identity.hpp"
#include "corvanta-runtime/start/lxmf.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "corvanta-runtime/start/tasks.hpp"
#include "corvanta-runtime/voice/service.hpp"

namespace corvanta::runtime {
namespace {

// The games under way go back into their games before any inbound message can reach them,
// under the id the inbound road passes them (the own LXMF delivery hash).
asio::awaitable<void> restore_games(std::shared_ptr<RuntimeState> state) {
  // The hash is copied out in a block of its own, so the mutex is released before the first
  // co_await and is not held while the coroutine is suspended.
  std::string my;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) my = base::to_hex(state->lxmf.value->delivery_destination_hash);
  }
  // Without an LXMF value the hash comes from the active identity; if that fails too, nothing is
  // restored and the start goes on.
  if (my.empty()) {
    auto ids = co_await active_identity_hashes_async(state);
    if (!ids) co_return;
    my = ids->lxmf_hash;
  }
  // The work holds copies of what it needs and does not touch the state. Unanswered challenges are
  // removed before the restore, judged by the time read here.
  auto work = [router = state->game_router, pool = state->db, my, now = state->clock->now_timestamp()] {
    (void)remove_unanswered_challenges(*router, *pool, now);
    return restore_game_sessions(*router, *pool, my);
  };
  auto restored = co_await db::run_db_task(state->blocking, std::move(work));
  // A failed restore costs only the saved sessions: it is logged, and the caller goes on to start
  // the tasks.
  if (restored) {
    BASE_LOG(info, kRuntimeLogTarget, "game sessions restored", {"sessions", *restored});
  } else {
    BASE_LOG(warn, kRuntimeLogTarget, "game sessions not restored", {"error", restored.error()});
  }
}

}  // namespace

asio::awaitable<void> start_runtime(std::filesystem::path data_dir, std::shared_ptr<RuntimeState> state) {
  if (co_await start_identity(data_dir, state) == IdentityPhaseEnd::Stopped) co_return;
  base::ShutdownSignal run_shutdown;
  {
    // The signal is copied once, so all later phases of this run watch the same one even after a
    // fresh signal is put into the state.
    std::shared_lock lock(state->shutdown.mutex);
    run_shutdown = state->shutdown.value;
  }
  auto instance = co_await start_network(state, run_shutdown);
  std::optional<InboundChannels> inbound;
  if (instance) {
    // Moving the value out leaves the optional engaged, so instance.has_value() still tells
    // start_tasks that there is a network.
    inbound = co_await start_lxmf(state, std::move(*instance), run_shutdown);
    auto voice_start = voice::start_voice_service(state);
    if (auto started = co_await std::move(voice_start); !started)
      BASE_LOG(warn, kRuntimeLogTarget, "LXST voice service did not start", {"error", started.error()});
  }
  co_await restore_games(state);
  co_await start_tasks(state, instance.has_value(), std::move(inbound), std::move(run_shutdown));
}

}  // namespace corvanta::runtime
