#pragma once
// Pause and resume of any configured interface: a paused one keeps its subsection with
// "enabled = false", which the node skips when it starts; the pause also stops the live one at
// once, and a resume writes "enabled = true" back and starts it from its subsection.
//
//   auto answer = co_await pause_interface(ctx, {.name = "Home hub", .iface_type = "tcp"});
//   // {"queued": true}; "Pausing interface..." then "Interface paused" follow

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"
#include "rns-interface/ip/auto/config.hpp"

namespace corvanta::commands {

// The name and an optional type hint; also [name] or [name, iface_type].
struct InterfaceLifecycleArgs {
  std::string name;
  std::optional<std::string> iface_type;

  static constexpr auto kRecord =
      record<InterfaceLifecycleArgs>("InterfaceLifecycleArgs", field("name", &InterfaceLifecycleArgs::name),
                                     field("iface_type", &InterfaceLifecycleArgs::iface_type));
};

// What a resume starts: the Local Network settings or one of the pipeline's interfaces.
using ResumePlan = std::variant<rns::iface::AutoInterfaceConfig, InterfaceSpec>;

// The plan of a configured entry of `group`; nothing when the entry cannot be started as written.
std::optional<ResumePlan> resume_plan_of(std::string_view group, const nlohmann::json& entry);
const std::string& plan_name(const ResumePlan& plan);
// Starts the plan on the running instance: the step text or the error.
asio::awaitable<StartResult> start_resume_plan(StatePtr state, ResumePlan plan);

using LifecycleAnswer = std::expected<nlohmann::json, AppError>;
asio::awaitable<LifecycleAnswer> pause_interface(CommandContext context, InterfaceLifecycleArgs args);
asio::awaitable<LifecycleAnswer> resume_interface(CommandContext context, InterfaceLifecycleArgs args);

// The background halves: stop (an RNode through its port), then report and publish; or stop,
// start, and on failure write "enabled = false" back.
asio::awaitable<void> pause_interface_task(StatePtr state, std::string name, std::optional<std::string> rnode_port,
                                           std::filesystem::path dir);
asio::awaitable<void> resume_interface_task(StatePtr state, ResumePlan plan, std::filesystem::path dir);

std::vector<CommandWrapper> interface_lifecycle_commands();

}  // namespace corvanta::commands
