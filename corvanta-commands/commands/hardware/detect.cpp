/*
 * Runs key detection on the blocking pool and shapes its result as JSON. hw_detect awaits the
 * blocking step and hands the result to hw_detect_json, a plain conversion that touches no shared
 * state.
 */
#include "corvanta-commands/commands/hardware/detect.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "corvanta-commands/commands/hardware/hardware_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

nlohmann::json hw_detect_json(const runtime::HwDetectResult& detected) {
  // Stays null when no identity was found, so the answer has the same seven keys whatever
  // detection found.
  nlohmann::json existing = nullptr;
  if (detected.existing) {
    existing = {{"hash", detected.existing->hash},
                {"nickname", detected.existing->nickname},
                {"on_card_only", detected.existing->on_card_only}};
  }
  return {{"detected", detected.detected},
          {"device_type", detected.device_type},
          {"serial", detected.serial ? nlohmann::json(*detected.serial) : nlohmann::json(nullptr)},
          {"firmware", detected.firmware ? nlohmann::json(*detected.firmware) : nlohmann::json(nullptr)},
          {"firmware_ok", detected.firmware_ok},
          {"error", detected.error ? nlohmann::json(*detected.error) : nlohmann::json(nullptr)},
          {"existing", std::move(existing)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_detect(CommandContext context) {
  auto state = context.state;
  // The path is copied into the job, which runs on another thread and so needs nothing from this
  // frame.
  auto detect = [app_dir = state->app_dir] { return runtime::hw_detect(app_dir); };
  auto pending = run_blocking_step(state->blocking, "hw detect", std::move(detect));
  auto detected = co_await std::move(pending);
  // Only a failure of the step itself ends here; one that detection reports travels in "error" of
  // an ordinary answer.
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  co_return hw_detect_json(*detected);
}

}  // namespace corvanta::commands
