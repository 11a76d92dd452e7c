#include "corvanta-runtime/tick/body.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"

namespace corvanta::runtime {

uint64_t whole_milliseconds(base::MonoDuration span) {
  if (span.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

TickHandBack lxmf_tick_body_on(Guarded<std::optional<LxmfManager>>& slot,
                               lxmf::SharedPropagationNode* hosted, const base::Clock& clock,
                               bool auto_download_allowed, bool save_crypto) {
  TickHandBack out;
  std::vector<base::ByteVec> downloaded;
  InboundKeys keys;
  base::Hash16 own{};
  {
    const base::MonoInstant wait_start = clock.now_mono();
    std::lock_guard lock(slot.mutex);
    if (!slot.value) return {};
    LxmfManager& manager = *slot.value;
    const base::MonoDuration waited = clock.now_mono() - wait_start;
    if (waited > kTickLockWarnAfter) {
      BASE_LOG(warn, kRuntimeLogTarget, "lxmf tick waited on manager lock", {"waited_ms", whole_milliseconds(waited)});
    }
    const base::MonoInstant hold_start = clock.now_mono();
    out.steps = run_lxmf_manager_tick(manager, auto_download_allowed, hosted);
    const base::MonoDuration held = clock.now_mono() - hold_start;
    if (held > kTickLockWarnAfter) {
      BASE_LOG(warn, kRuntimeLogTarget, "lxmf tick held manager lock (tick body)", {"held_ms", whole_milliseconds(held)});
    }
    out.follow_up = manager.link_delivery && std::exchange(manager.link_delivery->follow_up, false);
    out.progress = std::exchange(manager.delivery_progress_records, {});
    downloaded = std::exchange(manager.downloaded_encrypted, {});
    if (!downloaded.empty()) {
      keys = inbound_keys(manager);
      own = manager.delivery_destination_hash;
    }
    out.deposit_successes = std::exchange(manager.deposit_successes, {});
    out.deposit_failures = std::exchange(manager.deposit_failures, {});
    out.sync_successes = std::exchange(manager.sync_successes, {});
    out.sync_failures = std::exchange(manager.sync_failures, {});
    if (save_crypto) save_crypto_state(manager);
  }
  if (!downloaded.empty()) out.downloaded = decrypt_downloaded(keys, own, std::move(downloaded));
  return out;
}

TickHandBack lxmf_tick_body(RuntimeState& state, bool auto_download_allowed, bool save_crypto) {
  // The hosted node's slot only hands out the node; the tick takes the node's own lock inside.
  std::shared_ptr<lxmf::SharedPropagationNode> hosted;
  {
    std::lock_guard lock(state.propagation_node.mutex);
    hosted = state.propagation_node.value;
  }
  return lxmf_tick_body_on(state.lxmf, hosted.get(), *state.clock, auto_download_allowed, save_crypto);
}

}  // namespace corvanta::runtime
