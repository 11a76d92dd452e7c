#pragma once
// Whether a usable security key is plugged in, which one, and what it already holds: an
// identity stored here that names its serial, or keys in its identity slots. No key is an
// ordinary answer with "detected" false, never an error.
//
//   co_await hw_detect(context);
//   // {"detected", "device_type", "error", "existing", "firmware", "firmware_ok", "serial"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-runtime/hardware/flows.hpp"

namespace corvanta::commands {

// The answer of hw_detect for what detection found.
nlohmann::json hw_detect_json(const runtime::HwDetectResult& detected);

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_detect(CommandContext context);

}  // namespace corvanta::commands
