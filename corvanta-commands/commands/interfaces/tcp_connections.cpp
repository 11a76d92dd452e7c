/*
 * Adds, changes and removes TCP client connections in the node's config file and applies the
 * change to the running node. Each command cleans its arguments, edits the file under
 * config_write_lock, publishes the new config and spawns a background task for the interface
 * itself. The answer therefore says "queued": it confirms the saved file, not a working
 * connection, and the outcome of an add follows as a status event. The file also gathers the
 * commands of the neighbouring interface modules into one list.
 */
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "corvanta-commands/commands/interfaces/adapters.hpp"
#include "corvanta-commands/commands/interfaces/backbone_connections.hpp"
#include "corvanta-commands/commands/interfaces/backbone_servers.hpp"
#include "corvanta-commands/commands/interfaces/connection_history.hpp"
#include "corvanta-commands/commands/interfaces/lifecycle.hpp"
#include "corvanta-commands/commands/interfaces/local_network.hpp"
#include "corvanta-commands/commands/interfaces/lora.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/interfaces/rnode_presets.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"
#include "corvanta-commands/commands/interfaces/serial_ports.hpp"
#include "corvanta-commands/commands/interfaces/tcp_servers.hpp"
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/connection_history.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

// The same text is written to the section, compared on reading back and used to tell whether a
// name belongs to another kind of interface.
constexpr std::string_view kTcpClientType = "TCPClientInterface";

// A template because the add and update arguments are separate types that share these four fields.
// The values fill IfacArgs by position, so their order must follow its members.
template <typename Args>
IfacArgs ifac_args(const Args& args) {
  return {args.ifac_enabled, args.ifac_network_name, args.ifac_passphrase, args.ifac_size};
}

// An empty name or the default one is replaced by the endpoint: host "h" with port 4242 becomes
// "h:4242". Any other name is kept as given.
std::string interface_name_for(const std::string& name, const std::string& host, uint16_t port) {
  if (!name.empty() && name != default_tcp_connection_name()) return name;
  return host + ":" + std::to_string(port);
}

// The checks a write must pass besides the editor's: texts the file can hold, and values the
// node's reader gives back as written.
bool tcp_section_writable(const std::string& name, const std::string& host, uint16_t port,
                          const runtime::IfacOptions& ifac) {
  // The cheap text checks come first, and the lines are built only from values that passed them.
  if (!runtime::interface_name_valid(name) || host.empty() || !runtime::value_text_valid(host) ||
      !runtime::ifac_options_valid(ifac))
    return false;
  const auto section = runtime::tcp_client_lines(name, host, port, ifac);
  const std::string port_text = std::to_string(port);
  const std::string size_text = ifac.size ? std::to_string(*ifac.size) : std::string();
  // Builds the section in memory and parses it again, so a value that the reader would return
  // differently is refused before the file is touched.
  if (!section_reads_back(section, name,
                          {{"type", kTcpClientType}, {"target_host", host}, {"target_port", port_text},
                           {"enabled", "true"}}))
    return false;
  // The optional settings are compared only when set; an unset one has no expected value to
  // compare with.
  if (ifac.network_name && !section_reads_back(section, name, {{"network_name", *ifac.network_name}})) return false;
  if (ifac.passphrase && !section_reads_back(section, name, {{"passphrase", *ifac.passphrase}})) return false;
  if (ifac.size && !section_reads_back(section, name, {{"ifac_size", size_text}})) return false;
  return true;
}

// Emits the failure as a node status and also returns it as the command's error, so listeners and
// the caller get the same text.
AppError write_failed(runtime::RuntimeState& state, std::string_view operation, std::string_view step) {
  emit_node_operation_status(state, operation, step, true, kConfigWriteError);
  return app_error_internal(kConfigWriteError);
}

AppError bad_parameters(runtime::RuntimeState& state, std::string_view operation) {
  emit_node_operation_status(state, operation, "Invalid parameters", true, kHostAndPortRequired);
  return app_error_bad_request(kHostAndPortRequired);
}

AppError name_taken() { return AppError{"conflict", std::string(kNameTakenText)}; }

// The strings are taken by value because the coroutine outlives the caller's expression, and are
// then moved into the job that runs on the blocking pool.
asio::awaitable<void> record_use(StatePtr state, std::string host, int64_t port, std::string name) {
  auto work = [pool = state->db, host = std::move(host), port, name = std::move(name)] {
    db::record_connection(*pool, host, port, name);
  };
  // The result is dropped on purpose: the connection history is a convenience, and a failed write
  // there must not fail a connection already saved in the config.
  auto recorded = co_await db::run_db_task(state->blocking, std::move(work));
  (void)recorded;
}

// Background half of an add, run after the file is saved. It emits one status for the outcome, and
// a failed start leaves the section in the file.
asio::awaitable<void> add_tcp_task(StatePtr state, std::filesystem::path dir, TcpClientSpec spec) {
  // The reference stays valid across the awaits because the coroutine frame holds its own shared
  // state pointer.
  auto& s = *state;
  if (node_running(s)) {
    // An interface already running under this name is stopped first, so the new one does not start
    // beside it.
    auto stopping = stop_existing_interface(state, spec.name, std::nullopt);
    co_await std::move(stopping);
    // The endpoint and the name are copied now, since the spec is moved into the start call and
    // the messages below still need them.
    const std::string endpoint = spec.host + ":" + std::to_string(spec.port);
    const std::string name = spec.name;
    auto starting = start_interface_from_spec(state, std::move(spec));
    auto started = co_await std::move(starting);
    // A start can succeed as a call and still report that the node is not running, for instance
    // when it stopped during the await above. That case gets the same status as the else branch at
    // the end, and no network event.
    if (started && *started == kNotRunningStep) {
      emit_node_operation_status(s, "add_tcp", kNotRunningStep, true);
    } else if (started) {
      // The interface runs; whether it reached the far end shows on its row.
      emit_node_operation_status(s, "add_tcp", kConnectionAddedStep, true);
      runtime::emit_network_event(s, "interface", "TCP connection added: " + endpoint, name, "standard");
    } else {
      emit_node_operation_status(s, "add_tcp", "Config saved, connect failed", true, started.error());
      runtime::emit_network_event(s, "error", "TCP connect failed: " + endpoint, started.error(), "essential");
    }
  } else {
    emit_node_operation_status(s, "add_tcp", kNotRunningStep, true);
  }
  // Reached from each branch, so the published config is renewed whether or not the interface came
  // up.
  publish_config(s, dir);
}

// A config that could not be read is treated as empty text, so the checks that follow see no
// existing sections to clash with.
nlohmann::json interfaces_of(const std::optional<std::string>& text) {
  return runtime::config_interfaces_json_of(text.value_or(std::string()));
}

}  // namespace

// Saves a new TCP client section and queues its start. The checks run from cheap to costly:
// arguments, hub conflict, name conflict, then the trial read of the section.
asio::awaitable<InterfaceAnswer> add_tcp_connection(CommandContext context, TcpConnectionArgs args) {
  auto state = context.state;
  const std::string host = runtime::truncate_trimmed(args.host, 256);
  const std::string name = runtime::truncate_trimmed(args.name, 64);
  // There is no earlier section, so no previous network settings are passed; the update passes
  // those of the entry it edits.
  const auto ifac = ifac_settings_from_args(ifac_args(args), std::nullopt);
  // The range is tested on the wider argument before the cast; 70000 narrowed to 16 bits would
  // silently become port 4464.
  if (host.empty() || args.port < 1 || args.port > 65535) co_return std::unexpected(bad_parameters(*state, "add_tcp"));
  const auto port = static_cast<uint16_t>(args.port);
  const std::string iface_name = interface_name_for(name, host, port);
  const auto dir = runtime::rns_config_dir(*state);
  const auto hub = public_hub_name(host, port);
  {
    // Reading, checking and writing share one lock, so another command that takes it cannot change
    // the file between check and write. The block ends before the first co_await, which keeps the
    // mutex from being held while the coroutine is suspended.
    std::lock_guard lock(state->config_write_lock);
    const auto text = runtime::read_rns_config_text(dir);
    if (auto guard = check_public_hub_conflict(*state, interfaces_of(text), iface_name, hub); !guard)
      co_return std::unexpected(guard.error());
    if (text && name_held_by_other_kind(*text, iface_name, kTcpClientType)) co_return std::unexpected(name_taken());
    // The && matters: a section that fails the trial read never reaches the call that edits the
    // file.
    const bool written = tcp_section_writable(iface_name, host, port, ifac) &&
                         runtime::add_interface_to_config(dir, iface_name, runtime::tcp_client_lines(iface_name, host, port, ifac));
    if (!written) co_return std::unexpected(write_failed(*state, "add_tcp", "Failed to save config"));
  }
  auto recording = record_use(state, host, port, name);
  co_await std::move(recording);
  // Published at once so that listeners see the saved section without waiting for the connection;
  // the task publishes again when it is done.
  publish_config(*state, dir);
  // Creating the awaitable does not run its body yet; its arguments are stored in the coroutine
  // frame until the task is started.
  spawn_interface_task(state, {iface_name}, add_tcp_task(state, dir, TcpClientSpec{iface_name, host, port, ifac}), "add_tcp");
  co_return nlohmann::json{{"queued", true}, {"iface_name", iface_name}};
}

// Rewrites an existing section, possibly under a new name, and queues a restart. The old spec, the
// old section text and the new spec all travel in the job.
asio::awaitable<InterfaceAnswer> update_tcp_connection(CommandContext context, UpdateTcpConnectionArgs args) {
  auto state = context.state;
  const std::string old_name = runtime::truncate_trimmed(args.old_name, 64);
  const std::string host = runtime::truncate_trimmed(args.host, 256);
  const std::string name = runtime::truncate_trimmed(args.name, 64);
  if (old_name.empty() || host.empty() || args.port < 1 || args.port > 65535)
    co_return std::unexpected(bad_parameters(*state, "update_tcp"));
  const auto port = static_cast<uint16_t>(args.port);
  const std::string new_name = interface_name_for(name, host, port);
  const auto dir = runtime::rns_config_dir(*state);
  const auto hub = public_hub_name(host, port);
  // Created outside the lock so that it outlives the block; the old and new parts are filled in
  // while the file cannot change under other holders of the lock.
  UpdateRestartJob job{.operation = "update_tcp", .state = state, .dir = dir};
  {
    std::lock_guard lock(state->config_write_lock);
    const auto text = runtime::read_rns_config_text(dir);
    const auto interfaces = interfaces_of(text);
    // Only the tcp_client group is searched, so a server or radio with the same name is not found
    // and cannot be edited here.
    const auto entry = find_interface_in_group(interfaces, "tcp_client", old_name);
    if (!entry) co_return std::unexpected(app_error_bad_request("Interface not found"));
    // The old values must be readable too, because the restart job needs them as a spec. An entry
    // with a port of 70000, for example, ends here.
    auto old_spec = tcp_client_from_entry(*entry);
    if (!old_spec) co_return std::unexpected(app_error_bad_request("Invalid TCP config"));
    // The settings now stored in the entry are passed along, so the new ones are worked out
    // against them.
    const auto ifac = ifac_settings_from_args(ifac_args(args), ifac_settings_from_entry(*entry));
    // The old name is passed because that is what the section is still called in the file at this
    // point.
    if (auto guard = check_public_hub_conflict(*state, interfaces, old_name, hub); !guard)
      co_return std::unexpected(guard.error());
    // An edit that keeps the name skips this test. Both names are trimmed the way the config does
    // it, so a difference in blanks alone is no rename.
    if (text && runtime::trim_config_text(new_name) != runtime::trim_config_text(old_name) &&
        name_held_by_other_kind(*text, new_name, kTcpClientType))
      co_return std::unexpected(name_taken());
    // Must be taken before the write below, which replaces this text in the file.
    job.old_section = text ? interface_subsection_text(*text, old_name) : std::nullopt;
    const bool written = tcp_section_writable(new_name, host, port, ifac) &&
                         runtime::update_tcp_connection_in_config(dir, old_name, new_name, host, port, ifac);
    if (!written) co_return std::unexpected(write_failed(*state, "update_tcp", "Failed to write config"));
    // The specs are stored only after the write succeeded; a failed write returns above and no
    // restart is queued.
    job.old_spec = std::move(*old_spec);
    job.new_spec = TcpClientSpec{new_name, host, port, ifac};
  }
  auto recording = record_use(state, host, port, new_name);
  co_await std::move(recording);
  publish_config(*state, dir);
  spawn_restart_task(state, std::move(job), "update_tcp");
  co_return nlohmann::json{{"queued", true}, {"iface_name", new_name}};
}

// Takes the section out of the file first and stops the interface in the background. If the file
// cannot be changed, nothing is stopped and the error is returned.
asio::awaitable<InterfaceAnswer> remove_tcp_connection(CommandContext context, std::string name_arg) {
  auto state = context.state;
  const std::string name = runtime::truncate_trimmed(name_arg, 64);
  const auto dir = runtime::rns_config_dir(*state);
  {
    std::lock_guard lock(state->config_write_lock);
    if (!runtime::remove_interface_from_config(dir, name))
      co_return std::unexpected(write_failed(*state, "remove_tcp", "Failed"));
  }
  publish_config(*state, dir);
  spawn_interface_task(state, {name},
                       remove_interface_task(state, "remove_tcp", name, dir, "TCP interface removed: " + name),
                       "remove_tcp");
  co_return nlohmann::json{{"queued", true}};
}

// Collects the wrappers of this module and its neighbours, so whoever registers commands needs a
// single call.
std::vector<CommandWrapper> interface_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("add_tcp_connection", add_tcp_connection, param<TcpConnectionArgs>("args")));
  out.push_back(task_command("update_tcp_connection", update_tcp_connection, param<UpdateTcpConnectionArgs>("args")));
  out.push_back(task_command("remove_tcp_connection", remove_tcp_connection, param<std::string>("name")));
  out.push_back(task_command("remove_lora_interface", remove_lora_interface, param<std::string>("name")));
  // The returned list is a temporary that the range-for keeps alive for the whole loop, so its
  // elements can be moved out and not copied.
  for (auto& wrapper : transport_mode_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : lora_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : serial_port_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : rnode_preset_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : tcp_server_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : backbone_server_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : backbone_connection_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : connection_history_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : local_network_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : interface_lifecycle_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : adapter_commands()) out.push_back(std::move(wrapper));
  return out;
}

}  // namespace corvanta::commands
