/*
 * Adds, updates and removes listening interfaces, first in the config file and then on the running
 * node. The TCP server commands clean their arguments, wrap them in a builder and pass it with
 * their ListenerKind to the general add, update and remove functions. Those edit the file under
 * config_write_lock, answer as soon as it is written, and leave the network work to a spawned task
 * that reports through status events. A listener that fails to start is taken out again, and the
 * one it replaced is put back.
 */
#include "corvanta-commands/commands/interfaces/tcp_servers.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "corvanta-commands/commands/interfaces/validation.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kNameRequired = "Name required";

// The listen address and port of a listener spec, as its network events name them.
std::string endpoint_of(const InterfaceSpec& spec) {
  if (const auto* s = std::get_if<TcpServerSpec>(&spec)) return s->listen_ip + ":" + std::to_string(s->port);
  if (const auto* s = std::get_if<BackboneServerSpec>(&spec)) return s->listen_ip + ":" + std::to_string(s->port);
  return {};
}

// The configured listener of `name` an add is about to replace: only one of the same type
// can be there, since another kind's name is refused first.
std::optional<ReplacedListener> replaced_listener(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return std::nullopt;
  auto section = interface_subsection_text(*text, name);
  if (!section) return std::nullopt;
  // The section is kept as raw text, so a restore brings back hand-written lines that the spec has
  // no field for.
  ReplacedListener out{.section = std::move(*section)};
  const auto interfaces = runtime::config_interfaces_json_of(*text);
  for (const char* group : {"tcp_server", "backbone_server", "backbone_client"}) {
    const auto entry = find_interface_in_group(interfaces, group, name);
    if (!entry) continue;
    // A disabled entry keeps its text but gets no spec: it can be written back after a failure,
    // yet is not started. An enabled entry that cannot be read as a spec ends the same way.
    if (!runtime::section_enabled(*entry)) break;
    if (std::string_view(group) == "tcp_server") {
      if (auto spec = tcp_server_from_entry(*entry)) out.spec = std::move(*spec);
    } else if (std::string_view(group) == "backbone_server") {
      if (auto spec = backbone_server_from_entry(*entry)) out.spec = std::move(*spec);
    } else if (auto spec = backbone_client_from_entry(*entry)) {
      out.spec = std::move(*spec);
    }
    break;
  }
  return out;
}

// Puts back the listener the failed one replaced (true), or takes the failed one out.
bool take_back_listener(runtime::RuntimeState& state, const std::filesystem::path& dir, const std::string& name,
                        const std::optional<ReplacedListener>& replaced) {
  // True tells the caller that the old section is back and may be started again. With nothing
  // replaced, or a restore that fails, the new section is removed, so the config does not keep a
  // listener that could not start.
  if (replaced && restore_interface_section(state, dir, name, name, replaced->section)) return true;
  std::lock_guard lock(state.config_write_lock);
  (void)runtime::remove_interface_from_config(dir, name);
  return false;
}

}  // namespace

// Checks the texts one by one, then the finished section against the values it was built from. The
// port is already a number and needs no text check. A false result makes the callers answer with a
// write error without touching the file.
bool listener_writable(const std::string& section, const std::string& name, const std::string& type,
                       std::string_view address_key, const std::string& address, uint16_t port,
                       const std::optional<std::string>& device, const runtime::IfacOptions& ifac) {
  if (!runtime::interface_name_valid(name) || address.empty() || !runtime::value_text_valid(address) ||
      (device && !runtime::value_text_valid(*device)) || !runtime::ifac_options_valid(ifac))
    return false;
  std::vector<std::pair<std::string, std::string>> values = {
      {"type", type}, {std::string(address_key), address}, {"listen_port", std::to_string(port)}, {"enabled", "true"}};
  if (device) values.emplace_back("device", *device);
  return section_writable(section, name, values, ifac);
}

// One static object for the life of the program. Spawned tasks keep a reference to it after the
// command has answered, so a kind must not be a temporary.
const ListenerKind& tcp_server_kind() {
  static const ListenerKind kind{
      .add_operation = "add_server",
      .update_operation = "update_server",
      .remove_operation = "remove_server",
      .type = "TCPServerInterface",
      .group = "tcp_server",
      .invalid_config = "Invalid TCP server config",
      .label = "TCP server",
      .listener_keys = runtime::kTcpServerKeys,
      .from_entry = [](const nlohmann::json& entry) -> std::optional<InterfaceSpec> {
        if (auto spec = tcp_server_from_entry(entry)) return InterfaceSpec{std::move(*spec)};
        return std::nullopt;
      }};
  return kind;
}

// An add has no stored entry, so the builder gets no earlier access code settings. The answer
// means that the section is written, not that the listener is running.
asio::awaitable<ListenerAnswer> add_listener(StatePtr state, const ListenerKind& kind, ListenerBuilder build) {
  auto edit = build(std::nullopt);
  const std::string name = spec_name(edit.spec);
  const auto dir = runtime::rns_config_dir(*state);
  std::optional<ReplacedListener> replaced;
  {
    // Held from the read to the write, so that another holder of the lock cannot change the file
    // between the name check and the edit. The block contains no co_await, so the lock is not
    // carried across a suspension.
    std::lock_guard lock(state->config_write_lock);
    const auto text = runtime::read_rns_config_text(dir);
    if (edit.writable && text && name_held_by_other_kind(*text, name, kind.type))
      co_return std::unexpected(AppError{"conflict", std::string(kNameTakenText)});
    // Has to run before the next step overwrites the section, and after the name check, which
    // ensures that what it finds is of the same type.
    replaced = edit.writable ? replaced_listener(text, name) : std::nullopt;
    const bool written = edit.writable && runtime::add_interface_to_config(dir, name, edit.section);
    if (!written) co_return std::unexpected(config_write_failed(*state, kind.add_operation, "Failed"));
  }
  publish_config(*state, dir);
  spawn_interface_task(state, {name}, start_listener_task(state, kind, dir, std::move(edit.spec), std::move(replaced)),
                       "add_listener");
  co_return nlohmann::json{{"queued", true}, {"iface_name", name}};
}

// Takes its arguments by value, apart from the kind, because it runs on after the command that
// spawned it has returned.
asio::awaitable<void> start_listener_task(StatePtr state, const ListenerKind& kind, std::filesystem::path dir,
                                          InterfaceSpec spec, std::optional<ReplacedListener> replaced,
                                          InterfaceStarter start) {
  // The shared pointer is copied into the calls below and not moved, since s refers to the object
  // it holds.
  auto& s = *state;
  // An empty starter means the regular start; passing one replaces it for the new listener and for
  // the restored one alike.
  const InterfaceStarter starter = start ? std::move(start) : InterfaceStarter(start_interface_from_spec);
  // The name and endpoint are taken now because the spec is moved away when the start begins.
  const std::string name = spec_name(spec);
  const std::string endpoint = endpoint_of(spec);
  // Preset to the not-running step, so a stopped node skips the start and still ends as a success.
  StartResult started = std::string(kNotRunningStep);
  if (node_running(s)) {
    // The old interface of this name goes first, since the new one may need the same address and
    // port.
    auto stopping = stop_existing_interface(state, name, std::nullopt);
    co_await std::move(stopping);
    auto starting = starter(state, std::move(spec));
    started = co_await std::move(starting);
  }
  // This step is also a success value, so it must be tested before the general success branch,
  // which would report "Started" and log a listener that is not running.
  if (started && *started == kNotRunningStep) {
    emit_node_operation_status(s, kind.add_operation, kNotRunningStep, true);
  } else if (started) {
    emit_node_operation_status(s, kind.add_operation, "Started", true);
    runtime::emit_network_event(s, "interface", std::string(kind.label) + " listening on " + endpoint, name,
                                "standard");
  } else {
    // The user's earlier listener of this name comes back rather than being lost with the new one.
    if (take_back_listener(s, dir, name, replaced) && replaced->spec) {
      // A second failure is just logged: the status below still gives the error of the listener
      // the user asked for.
      auto restarting = starter(state, *replaced->spec);
      auto restarted = co_await std::move(restarting);
      if (!restarted)
        BASE_LOG(warn, "corvanta_commands::interfaces", "replaced listener did not start again", {"name", name},
                 {"error", restarted.error()});
    }
    emit_node_operation_status(s, kind.add_operation, "Failed to start", true, started.error());
    runtime::emit_network_event(s, "error", std::string(kind.label) + " failed on " + endpoint, started.error(),
                                "essential");
  }
  // Reached from all three outcomes, and after a restore, so the published config shows what the
  // file finally holds.
  publish_config(s, dir);
}

asio::awaitable<void> start_tcp_server_task(StatePtr state, std::filesystem::path dir, TcpServerSpec spec,
                                            std::optional<ReplacedListener> replaced) {
  auto task = start_listener_task(std::move(state), tcp_server_kind(), std::move(dir), std::move(spec),
                                  std::move(replaced));
  co_await std::move(task);
}

// Looks the entry up in the kind's own group, so an interface of another group with the same name
// counts as not found. The restart is left to a spawned task that gets the old and new specs
// together.
asio::awaitable<ListenerAnswer> update_listener(StatePtr state, const ListenerKind& kind, std::string old_name,
                                                std::string new_name, ListenerBuilder build) {
  if (old_name.empty() || new_name.empty()) {
    emit_node_operation_status(*state, kind.update_operation, "Invalid parameters", true, kNameRequired);
    co_return std::unexpected(app_error_bad_request(kNameRequired));
  }
  const auto dir = runtime::rns_config_dir(*state);
  UpdateRestartJob job{.operation = std::string(kind.update_operation), .state = state, .dir = dir};
  {
    std::lock_guard lock(state->config_write_lock);
    const auto text = runtime::read_rns_config_text(dir);
    // A missing file is read as empty text, which leads to "Interface not found" and not to a
    // write error.
    const auto interfaces = runtime::config_interfaces_json_of(text.value_or(std::string()));
    const auto entry = find_interface_in_group(interfaces, kind.group, old_name);
    if (!entry) co_return std::unexpected(app_error_bad_request("Interface not found"));
    auto old_spec = kind.from_entry(*entry);
    if (!old_spec) co_return std::unexpected(app_error_bad_request(kind.invalid_config));
    // Unlike an add, the builder gets the access code settings of the present entry, so it can
    // fall back on them.
    auto edit = build(ifac_settings_from_entry(*entry));
    // The names are compared after trimming, so an update that keeps the name skips the conflict
    // check. A real rename must not land on another kind's section.
    if (edit.writable && text && runtime::trim_config_text(new_name) != runtime::trim_config_text(old_name) &&
        name_held_by_other_kind(*text, new_name, kind.type))
      co_return std::unexpected(AppError{"conflict", std::string(kNameTakenText)});
    // Copied from the text as it was before the update below replaces the section.
    job.old_section = text ? interface_subsection_text(*text, old_name) : std::nullopt;
    // The keys this edit manages: the common ones, the access code and those of the listener kind.
    // They let the update tell its own lines from others in the section.
    const std::array<runtime::ManagedKeys, 3> managed = {runtime::kCommonKeys, runtime::kAccessCodeKeys,
                                                         kind.listener_keys};
    // The conditions run left to right, so an invalid old name, an unwritable edit or a missing
    // file stops before the update is attempted; these share one answer with a failed write.
    const bool written = runtime::interface_name_valid(old_name) && edit.writable && text &&
                         runtime::update_interface_in_config(dir, *text, old_name, new_name, edit.section, managed);
    if (!written)
      co_return std::unexpected(config_write_failed(*state, kind.update_operation, "Failed to write config"));
    job.old_spec = std::move(*old_spec);
    job.new_spec = std::move(edit.spec);
  }
  publish_config(*state, dir);
  spawn_restart_task(state, std::move(job), "update_listener");
  co_return nlohmann::json{{"queued", true}, {"iface_name", new_name}};
}

// The kind supplies just the operation name for the status events; the removal itself works by
// name.
asio::awaitable<ListenerAnswer> remove_listener(StatePtr state, const ListenerKind& kind, std::string name) {
  // A listener's removal logs no network event.
  auto removing = remove_configured_interface(std::move(state), std::string(kind.remove_operation), std::move(name),
                                              std::nullopt);
  co_return co_await std::move(removing);
}

asio::awaitable<void> remove_listener_task(StatePtr state, std::string operation, std::string name,
                                           std::filesystem::path dir) {
  auto task = remove_interface_task(std::move(state), std::move(operation), std::move(name), std::move(dir),
                                    std::nullopt);
  co_await std::move(task);
}

namespace {

// The lambda copies its inputs, since it is called later from inside the add or update, when the
// command's own variables may have been moved from. The section is built even if it turns out
// unwritable, and the flag tells the caller to discard it.
ListenerBuilder tcp_server_builder(std::string name, std::string listen_ip, uint16_t port, IfacArgs ifac_args) {
  return [=](const std::optional<runtime::IfacOptions>& stored) {
    const auto ifac = ifac_settings_from_args(ifac_args, stored);
    auto section = runtime::tcp_server_lines(name, listen_ip, port, ifac);
    const bool writable =
        listener_writable(section, name, "TCPServerInterface", "listen_ip", listen_ip, port, std::nullopt, ifac);
    return ListenerEdit{TcpServerSpec{name, listen_ip, port, ifac}, std::move(section), writable};
  };
}

}  // namespace

asio::awaitable<ListenerAnswer> add_tcp_server(CommandContext context, TcpServerArgs args) {
  std::string listen_ip = runtime::truncate_trimmed(args.listen_ip, 64);
  // An unusable address is answered here, before the file is read and without a status event.
  if (auto problem = listen_address_problem(listen_ip)) co_return std::unexpected(app_error_bad_request_str(*problem));
  auto build = tcp_server_builder(runtime::truncate_trimmed(args.name, 64), std::move(listen_ip), args.listen_port,
                                  ifac_args_of(args));
  auto adding = add_listener(context.state, tcp_server_kind(), std::move(build));
  co_return co_await std::move(adding);
}

asio::awaitable<ListenerAnswer> update_tcp_server(CommandContext context, UpdateTcpServerArgs args) {
  std::string name = runtime::truncate_trimmed(args.name, 64);
  std::string listen_ip = runtime::truncate_trimmed(args.listen_ip, 64);
  if (auto problem = listen_address_problem(listen_ip)) co_return std::unexpected(app_error_bad_request_str(*problem));
  // The builder gets a copy of the name, because the same text is moved into the update as the new
  // section name just after.
  auto build = tcp_server_builder(name, std::move(listen_ip), args.listen_port, ifac_args_of(args));
  auto updating = update_listener(context.state, tcp_server_kind(), runtime::truncate_trimmed(args.old_name, 64),
                                  std::move(name), std::move(build));
  co_return co_await std::move(updating);
}

asio::awaitable<ListenerAnswer> remove_tcp_server(CommandContext context, std::string name) {
  // Trimmed and cut to 64 like the name in an add, so a long name still finds the section that was
  // written for it.
  auto removing = remove_listener(context.state, tcp_server_kind(), runtime::truncate_trimmed(name, 64));
  co_return co_await std::move(removing);
}

std::vector<CommandWrapper> tcp_server_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("add_tcp_server", add_tcp_server, param<TcpServerArgs>("args")));
  out.push_back(task_command("update_tcp_server", update_tcp_server, param<UpdateTcpServerArgs>("args")));
  // Takes a bare name, as in {"name": "Srv"}, where the other two expect their fields inside an
  // "args" object.
  out.push_back(task_command("remove_tcp_server", remove_tcp_server, param<std::string>("name")));
  return out;
}

}  // namespace corvanta::commands
