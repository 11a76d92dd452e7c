#include "corvanta-commands/commands/interfaces/backbone_connections.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kBackboneClientType = "BackboneInterface";

AppError refuse_host_and_port(runtime::RuntimeState& state, std::string_view operation) {
  emit_node_operation_status(state, operation, "Invalid parameters", true, kHostAndPortRequired);
  return app_error_bad_request(kHostAndPortRequired);
}

bool port_in_range(int64_t port) { return port >= 1 && port <= 65535; }

template <typename Args>
BackboneClientSpec connection_spec(const Args& args, std::string name, std::string host, uint16_t port,
                                   runtime::IfacOptions ifac) {
  return {.name = std::move(name),
          .host = std::move(host),
          .port = port,
          .prefer_ipv6 = args.prefer_ipv6,
          .connect_timeout = args.connect_timeout,
          .max_reconnect_tries = args.max_reconnect_tries,
          .i2p_tunneled = args.i2p_tunneled,
          .ifac = std::move(ifac)};
}

runtime::BackboneConnectionArgs section_args(const BackboneClientSpec& spec) {
  return {.name = spec.name,
          .host = spec.host,
          .port = spec.port,
          .prefer_ipv6 = spec.prefer_ipv6,
          .connect_timeout = spec.connect_timeout,
          .max_reconnect_tries = spec.max_reconnect_tries,
          .i2p_tunneled = spec.i2p_tunneled,
          .ifac = spec.ifac};
}

// The checks a write must pass: texts the file holds, and values the node's reader gives back
// as written.
bool connection_writable(const BackboneClientSpec& spec, const std::string& section) {
  if (!runtime::backbone_connection_args_valid(section_args(spec))) return false;
  std::vector<std::pair<std::string, std::string>> values = {{"type", std::string(kBackboneClientType)},
                                                             {"target_host", spec.host},
                                                             {"target_port", std::to_string(spec.port)},
                                                             {"enabled", "true"}};
  if (spec.connect_timeout) values.emplace_back("connect_timeout", std::to_string(*spec.connect_timeout));
  if (spec.max_reconnect_tries) values.emplace_back("max_reconnect_tries", std::to_string(*spec.max_reconnect_tries));
  return section_writable(section, spec.name, values, spec.ifac);
}

// An update to a connection that asks for I2P: the old one stops, the new one waits in the
// file for a start that can tunnel, and nothing goes out in the clear meanwhile.
asio::awaitable<void> refused_update_task(StatePtr state, std::filesystem::path dir, std::string old_name,
                                          BackboneClientSpec spec) {
  auto& s = *state;
  emit_node_operation_status(s, "update_backbone", "Restarting interface...", false);
  auto stopping = stop_existing_interface(state, old_name, std::nullopt);
  co_await std::move(stopping);
  if (!node_running(s)) {
    emit_node_operation_status(s, "update_backbone", kNotRunningStep, true);
  } else {
    emit_node_operation_status(s, "update_backbone", "Config saved, connect failed", true, kI2pRefusedText);
    runtime::emit_network_event(s, "error", "Interface update failed: " + spec.name, std::string(kI2pRefusedText),
                                "essential");
  }
  publish_config(s, dir);
}

}  // namespace

std::string backbone_connection_name(const std::string& name, const std::string& host, uint16_t port) {
  if (!name.empty() && name != "Backbone") return name;
  return "Backbone to " + host + ":" + std::to_string(port);
}

asio::awaitable<void> start_backbone_connection_task(StatePtr state, std::filesystem::path dir,
                                                     BackboneClientSpec spec) {
  auto& s = *state;
  const std::string endpoint = spec.host + ":" + std::to_string(spec.port);
  const std::string name = spec.name;
  StartResult started = std::string(kNotRunningStep);
  if (node_running(s)) {
    auto stopping = stop_existing_interface(state, name, std::nullopt);
    co_await std::move(stopping);
    auto starting = start_interface_from_spec(state, std::move(spec));
    started = co_await std::move(starting);
  }
  if (started && *started == kNotRunningStep) {
    emit_node_operation_status(s, "add_backbone", kNotRunningStep, true);
  } else if (started) {
    // The interface runs; whether it reached the far end shows on its row.
    emit_node_operation_status(s, "add_backbone", kConnectionAddedStep, true);
    runtime::emit_network_event(s, "interface", "Backbone connection added: " + endpoint, name, "standard");
  } else {
    emit_node_operation_status(s, "add_backbone", "Config saved, connect failed", true, started.error());
    runtime::emit_network_event(s, "error", "Backbone connect failed: " + endpoint, started.error(), "essential");
  }
  publish_config(s, dir);
}

asio::awaitable<ListenerAnswer> add_backbone_connection(CommandContext context, BackboneConnectionArgs args) {
  auto state = context.state;
  const std::string host = runtime::truncate_trimmed(args.host, 256);
  const std::string name = runtime::truncate_trimmed(args.name, 64);
  const auto ifac = ifac_settings_from_args(ifac_args_of(args), std::nullopt);
  if (host.empty() || !port_in_range(args.port)) co_return std::unexpected(refuse_host_and_port(*state, "add_backbone"));
  const auto port = static_cast<uint16_t>(args.port);
  auto spec = connection_spec(args, backbone_connection_name(name, host, port), host, port, ifac);
  const auto section = runtime::backbone_client_lines(section_args(spec));
  const bool writable = connection_writable(spec, section);
  const auto dir = runtime::rns_config_dir(*state);
  {
    std::lock_guard lock(state->config_write_lock);
    const auto text = runtime::read_rns_config_text(dir);
    if (writable && text && name_held_by_other_kind(*text, spec.name, kBackboneClientType))
      co_return std::unexpected(AppError{"conflict", std::string(kNameTakenText)});
    if (!writable || !runtime::add_interface_to_config(dir, spec.name, section))
      co_return std::unexpected(config_write_failed(*state, "add_backbone", "Failed to save config"));
  }
  publish_config(*state, dir);
  const std::string iface_name = spec.name;
  spawn_interface_task(state, {iface_name}, start_backbone_connection_task(state, dir, std::move(spec)),
                       "add_backbone");
  co_return nlohmann::json{{"queued", true}, {"iface_name", iface_name}};
}

asio::awaitable<ListenerAnswer> update_backbone_connection(CommandContext context,
                                                           UpdateBackboneConnectionArgs args) {
  auto state = context.state;
  const std::string old_name = runtime::truncate_trimmed(args.old_name, 64);
  const std::string host = runtime::truncate_trimmed(args.host, 256);
  const std::string name = runtime::truncate_trimmed(args.name, 64);
  if (old_name.empty() || host.empty() || !port_in_range(args.port))
    co_return std::unexpected(refuse_host_and_port(*state, "update_backbone"));
  const auto port = static_cast<uint16_t>(args.port);
  const std::string new_name = backbone_connection_name(name, host, port);
  const auto dir = runtime::rns_config_dir(*state);
  UpdateRestartJob job{.operation = "update_backbone", .state = state, .dir = dir};
  BackboneClientSpec spec;
  {
    std::lock_guard lock(state->config_write_lock);
    const auto text = runtime::read_rns_config_text(dir);
    const auto interfaces = runtime::config_interfaces_json_of(text.value_or(std::string()));
    const auto entry = find_interface_in_group(interfaces, "backbone_client", old_name);
    if (!entry) co_return std::unexpected(app_error_bad_request("Interface not found"));
    auto old_spec = backbone_client_from_entry(*entry);
    if (!old_spec) co_return std::unexpected(app_error_bad_request("Invalid Backbone config"));
    spec = connection_spec(args, new_name, host, port,
                           ifac_settings_from_args(ifac_args_of(args), ifac_settings_from_entry(*entry)));
    const auto section = runtime::backbone_client_lines(section_args(spec));
    const bool writable = runtime::interface_name_valid(old_name) && connection_writable(spec, section);
    if (writable && text && runtime::trim_config_text(new_name) != runtime::trim_config_text(old_name) &&
        name_held_by_other_kind(*text, new_name, kBackboneClientType))
      co_return std::unexpected(AppError{"conflict", std::string(kNameTakenText)});
    job.old_section = text ? interface_subsection_text(*text, old_name) : std::nullopt;
    const std::array<runtime::ManagedKeys, 3> managed = {runtime::kCommonKeys, runtime::kAccessCodeKeys,
                                                         runtime::kBackboneClientKeys};
    if (!writable || !text || !runtime::update_interface_in_config(dir, *text, old_name, new_name, section, managed))
      co_return std::unexpected(config_write_failed(*state, "update_backbone", "Failed to write config"));
    job.old_spec = std::move(*old_spec);
  }
  publish_config(*state, dir);
  if (spec.i2p_tunneled) {
    std::vector<std::string> names{old_name, spec.name};
    spawn_interface_task(state, std::move(names), refused_update_task(state, dir, old_name, std::move(spec)),
                         "update_backbone");
  } else {
    job.new_spec = std::move(spec);
    spawn_restart_task(state, std::move(job), "update_backbone");
  }
  co_return nlohmann::json{{"queued", true}, {"iface_name", new_name}};
}

asio::awaitable<ListenerAnswer> remove_backbone_connection(CommandContext context, std::string name_arg) {
  std::string name = runtime::truncate_trimmed(name_arg, 64);
  std::string message = "Backbone interface removed: " + name;
  auto removing = remove_configured_interface(context.state, "remove_backbone", std::move(name), std::move(message));
  co_return co_await std::move(removing);
}

std::vector<CommandWrapper> backbone_connection_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(
      task_command("add_backbone_connection", add_backbone_connection, param<BackboneConnectionArgs>("args")));
  out.push_back(task_command("update_backbone_connection", update_backbone_connection,
                             param<UpdateBackboneConnectionArgs>("args")));
  out.push_back(task_command("remove_backbone_connection", remove_backbone_connection, param<std::string>("name")));
  return out;
}

}  // namespace corvanta::commands
