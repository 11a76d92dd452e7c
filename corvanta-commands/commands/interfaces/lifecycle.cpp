/*
 * Pauses and resumes configured interfaces in two stages. The command finds the entry and writes
 * its enabled flag under config_write_lock, then queues a background task and answers without
 * waiting for it. The task stops the interface, or stops and starts it again, and reports through
 * status and network events. A start that fails turns the flag off again, and the configuration is
 * published after the command's write and once more at the end of the task.
 */
#include "corvanta-commands/commands/interfaces/lifecycle.hpp"

#include <mutex>
#include <utility>

#include "corvanta-commands/commands/interfaces/local_network.hpp"
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kLifecycleNameRequired = "Interface name required";
constexpr std::string_view kLifecycleNotFound = "Interface not found";
constexpr std::string_view kLifecycleUnsupported = "Unsupported interface";

// The cleaned name and type of the interface a command is about; `hint` is either unset or not
// empty.
struct LifecycleTarget {
  std::string name;
  std::optional<std::string> hint;
};

LifecycleTarget lifecycle_normalised(const InterfaceLifecycleArgs& args) {
  LifecycleTarget out{.name = runtime::truncate_trimmed(args.name, 64)};
  if (args.iface_type) {
    // An iface_type with nothing left after cleaning is dropped, so the lookup treats it like a
    // missing one.
    auto hint = runtime::truncate_trimmed(*args.iface_type, 64);
    if (!hint.empty()) out.hint = std::move(hint);
  }
  return out;
}

std::optional<std::pair<std::string, nlohmann::json>> lifecycle_locate(const std::filesystem::path& dir,
                                                              const LifecycleTarget& target) {
  // The string_view points into target.hint, which outlives the call. The result pairs the group,
  // such as "rnode", with the entry's JSON.
  return find_interface_any_group(dir, target.hint ? std::optional<std::string_view>(*target.hint) : std::nullopt,
                                  target.name);
}

// Wraps a spec twice, first as an InterfaceSpec and then as a ResumePlan, and passes an empty
// optional through.
template <typename Spec>
std::optional<ResumePlan> lifecycle_as_plan(std::optional<Spec> spec) {
  if (!spec) return std::nullopt;
  return ResumePlan{InterfaceSpec{std::move(*spec)}};
}

}  // namespace

// Gives nullopt both for a group it does not know and for an entry that its reader turns down;
// resume_interface answers "Unsupported interface" to either. A new kind of interface needs a
// branch here before it can be resumed.
std::optional<ResumePlan> resume_plan_of(std::string_view group, const nlohmann::json& entry) {
  // An auto interface has its own alternative in ResumePlan and is not an InterfaceSpec, so it
  // cannot go through lifecycle_as_plan.
  if (group == "auto") {
    auto config = auto_config_from_entry(entry);
    if (!config) return std::nullopt;
    return ResumePlan{std::move(*config)};
  }
  if (group == "rnode") return lifecycle_as_plan(lora_interface_from_entry(entry));
  if (group == "tcp_client") return lifecycle_as_plan(tcp_client_from_entry(entry));
  if (group == "tcp_server") return lifecycle_as_plan(tcp_server_from_entry(entry));
  if (group == "backbone_client") return lifecycle_as_plan(backbone_client_from_entry(entry));
  if (group == "backbone_server") return lifecycle_as_plan(backbone_server_from_entry(entry));
  return std::nullopt;
}

// For an auto plan the reference points into `plan` itself, so copy the name before moving the
// plan on.
const std::string& plan_name(const ResumePlan& plan) {
  if (const auto* config = std::get_if<rns::iface::AutoInterfaceConfig>(&plan)) return config->name;
  return spec_name(std::get<InterfaceSpec>(plan));
}

asio::awaitable<StartResult> start_resume_plan(StatePtr state, ResumePlan plan) {
  if (auto* config = std::get_if<rns::iface::AutoInterfaceConfig>(&plan)) {
    auto starting = start_auto_interface_now(std::move(state), std::move(*config));
    co_return co_await std::move(starting);
  }
  auto starting = start_interface_from_spec(std::move(state), std::get<InterfaceSpec>(std::move(plan)));
  co_return co_await std::move(starting);
}

asio::awaitable<LifecycleAnswer> pause_interface(CommandContext context, InterfaceLifecycleArgs args) {
  const StatePtr state = context.state;
  const auto target = lifecycle_normalised(args);
  if (target.name.empty()) co_return std::unexpected(app_error_bad_request(kLifecycleNameRequired));
  const auto dir = runtime::rns_config_dir(*state);
  // Declared outside the locked block because the task needs it after the lock is released.
  std::optional<std::string> rnode_port;
  {
    // One lock spans the lookup and the write, so no other holder can change the entry in between.
    // Nothing in this block suspends, and it should stay so: a coroutine waiting here would keep
    // the lock.
    std::lock_guard lock(state->config_write_lock);
    const auto found = lifecycle_locate(dir, target);
    if (!found) co_return std::unexpected(app_error_bad_request(kLifecycleNotFound));
    if (found->first == "rnode") {
      // A missing port, or one that is not a string, leaves rnode_port unset and does not stop the
      // pause.
      const auto port = found->second.find("port");
      if (port != found->second.end() && port->is_string()) rnode_port = port->get<std::string>();
    }
    // The flag is written before the task is queued, so a failed write answers with an error and
    // leaves the running interface as it was.
    if (!runtime::set_interface_enabled_in_config(dir, target.name, false))
      co_return std::unexpected(app_error_internal(kConfigWriteError));
  }
  publish_config(*state, dir);
  // The task's coroutine takes its parameters by value, so it does not depend on this command's
  // locals, which are gone once the answer is given. "queued" therefore says that the flag was
  // written, not that the interface has stopped.
  spawn_interface_task(state, {target.name}, pause_interface_task(state, target.name, std::move(rnode_port), dir),
                       "pause_interface");
  co_return nlohmann::json{{"queued", true}};
}

asio::awaitable<void> pause_interface_task(StatePtr state, std::string name, std::optional<std::string> rnode_port,
                                           std::filesystem::path dir) {
  emit_node_operation_status(*state, "pause_interface", "Pausing interface...", false);
  // `name` is copied into the call because the event below still needs it.
  auto stopping = stop_existing_interface(state, name, std::move(rnode_port));
  co_await std::move(stopping);
  emit_node_operation_status(*state, "pause_interface", "Interface paused", true);
  runtime::emit_network_event(*state, "interface", "Interface paused: " + name, name, "standard");
  publish_config(*state, dir);
}

asio::awaitable<LifecycleAnswer> resume_interface(CommandContext context, InterfaceLifecycleArgs args) {
  const StatePtr state = context.state;
  const auto target = lifecycle_normalised(args);
  if (target.name.empty()) co_return std::unexpected(app_error_bad_request(kLifecycleNameRequired));
  const auto dir = runtime::rns_config_dir(*state);
  std::optional<ResumePlan> plan;
  {
    std::lock_guard lock(state->config_write_lock);
    const auto found = lifecycle_locate(dir, target);
    if (!found) co_return std::unexpected(app_error_bad_request(kLifecycleNotFound));
    // The plan is made before the flag is written, so an unsupported entry is refused without
    // being marked enabled.
    plan = resume_plan_of(found->first, found->second);
    if (!plan) co_return std::unexpected(app_error_bad_request(kLifecycleUnsupported));
    // TCP clients alone are checked for a public hub conflict. It happens under the same lock and
    // ahead of the write, so a refusal leaves the configuration unchanged.
    if (found->first == "tcp_client") {
      const auto interfaces = runtime::config_interfaces_json(dir);
      auto allowed = check_public_hub_conflict(*state, interfaces, target.name, section_public_hub_name(found->second));
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    }
    if (!runtime::set_interface_enabled_in_config(dir, target.name, true))
      co_return std::unexpected(app_error_internal(kConfigWriteError));
  }
  publish_config(*state, dir);
  spawn_interface_task(state, {target.name}, resume_interface_task(state, std::move(*plan), dir), "resume_interface");
  co_return nlohmann::json{{"queued", true}};
}

asio::awaitable<void> resume_interface_task(StatePtr state, ResumePlan plan, std::filesystem::path dir) {
  // A copy, since the plan is moved into the start below while the name is still needed for the
  // reports.
  const std::string name = plan_name(plan);
  emit_node_operation_status(*state, "resume_interface", "Resuming interface...", false);
  std::optional<std::string> rnode_port;
  // Only a LoraSpec supplies a port here; for an auto plan or another spec rnode_port stays unset.
  if (const auto* spec = std::get_if<InterfaceSpec>(&plan))
    if (const auto* lora = std::get_if<LoraSpec>(spec)) rnode_port = lora->port;
  // Stopping comes first, so resuming an interface that is already running restarts it.
  auto stopping = stop_existing_interface(state, name, std::move(rnode_port));
  co_await std::move(stopping);
  auto starting = start_resume_plan(state, std::move(plan));
  const StartResult started = co_await std::move(starting);
  if (started) {
    // On success the result holds the closing status text; on failure its error goes into both the
    // status and the event.
    emit_node_operation_status(*state, "resume_interface", *started, true);
    runtime::emit_network_event(*state, "interface", "Interface resumed: " + name, name, "standard");
  } else {
    {
      // The command released the lock long before this point, so it is taken again for the write.
      // The result is dropped so that the failure is reported even when the flag cannot be reset.
      std::lock_guard lock(state->config_write_lock);
      (void)runtime::set_interface_enabled_in_config(dir, name, false);
    }
    emit_node_operation_status(*state, "resume_interface", "Resume failed", true, started.error());
    runtime::emit_network_event(*state, "error", "Interface resume failed: " + name, started.error(), "essential");
  }
  // Runs on both outcomes and after the flag is reset, so what is published reflects the final
  // state.
  publish_config(*state, dir);
}

std::vector<CommandWrapper> interface_lifecycle_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("pause_interface", pause_interface, param<InterfaceLifecycleArgs>("args")));
  out.push_back(task_command("resume_interface", resume_interface, param<InterfaceLifecycleArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
