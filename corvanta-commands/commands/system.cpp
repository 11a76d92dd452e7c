#include "corvanta-commands/commands/system.hpp"

#include <cstdint>
#include <string>

#include "base/log.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

void set_app_foreground(runtime::RuntimeState& state, bool foreground) {
  const runtime::ForegroundChange change = runtime::set_app_foreground(state, foreground);
  if (change.previous == foreground) return;
  if (!foreground) {
    BASE_LOG(info, kSystemLogTarget, "lifecycle: background \u2014 throttling begins");
    return;
  }
  BASE_LOG(info, kSystemLogTarget, "lifecycle: foreground resume \u2014 waking LXMF ticker + stats poll");
  if (change.timers_reset > 0) {
    BASE_LOG(info, kSystemLogTarget,
             "lifecycle: reset " + std::to_string(change.timers_reset) + " in-flight message timeout timers on resume",
             {"count", static_cast<uint64_t>(change.timers_reset)});
  }
}

}  // namespace corvanta::commands
