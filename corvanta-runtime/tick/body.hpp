#pragma once
// The tick body: the one place where the 500 ms LXMF tick takes the manager lock. It runs the
// manager tick, times the lock's wait and hold, hands the tick's result lists over and, when
// asked, saves the crypto state; the downloaded messages it opens after releasing the lock.
// Blocking: the tick task runs it on the blocking pool.
//
//   TickHandBack hand_back = lxmf_tick_body(*state, false, count % 600 == 0);

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace lxmf {
struct SharedPropagationNode;
}

namespace corvanta::runtime {

// Waits on, or holds, the manager lock longer than this are logged.
inline constexpr base::MonoDuration kTickLockWarnAfter = std::chrono::seconds(1);

// What one tick produced, taken out of the manager: the manager keeps no copy.
struct TickHandBack {
  StepRecords steps;
  std::vector<DeliveryProgressRecord> progress;
  std::vector<base::ByteVec> downloaded;  // opened Offline Inbox messages: destination | plaintext
  std::vector<base::Hash16> deposit_successes;
  std::vector<PropagationFailure> deposit_failures;
  std::vector<base::Hash16> sync_successes;
  std::vector<PropagationFailure> sync_failures;
  bool follow_up = false;  // the link delivery left work for the next pass
};

// One tick on the runtime's manager (with its hosted propagation node); an empty hand-back,
// silently, when no manager is loaded.
TickHandBack lxmf_tick_body(RuntimeState& state, bool auto_download_allowed, bool save_crypto);

// The same on a given slot; `clock` times the lock (a test scripts it).
TickHandBack lxmf_tick_body_on(Guarded<std::optional<LxmfManager>>& slot,
                               lxmf::SharedPropagationNode* hosted, const base::Clock& clock,
                               bool auto_download_allowed, bool save_crypto);

// Whole milliseconds of a span, rounded down.
uint64_t whole_milliseconds(base::MonoDuration span);

}  // namespace corvanta::runtime
