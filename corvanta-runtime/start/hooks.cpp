/*
 * Reads the start hooks under their mutex and copes with the ones that are not set.
 */
#include "corvanta-runtime/start/hooks.hpp"

#include <mutex>
#include <utility>

#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/seed_phrase_service.hpp"

namespace corvanta::runtime {

const SeedPhraseService& seed_phrases(RuntimeState& state) {
  std::lock_guard lock(state.start_hooks.mutex);
  const SeedPhraseService* chosen = state.start_hooks.value.seed_phrases;
  return chosen ? *chosen : seed_phrase_service();
}

asio::awaitable<void> restore_ble_peer_interface(std::shared_ptr<RuntimeState> state) {
  std::function<asio::awaitable<void>(std::shared_ptr<RuntimeState>)> restore;
  {
    std::lock_guard lock(state->start_hooks.mutex);
    // Copied so that the lock is released before the hook is awaited; a suspended coroutine must
    // not hold the mutex.
    restore = state->start_hooks.value.restore_ble_peer_interface;
  }
  if (restore) co_await restore(std::move(state));
}

}  // namespace corvanta::runtime
