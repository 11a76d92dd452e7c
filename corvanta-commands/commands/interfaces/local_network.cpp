#include "corvanta-commands/commands/interfaces/local_network.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

namespace rr = rns::runtime;

constexpr std::string_view kLocalNetworkGroups[] = {"rnode",      "auto",           "tcp_client",
                                                     "tcp_server", "backbone_client", "backbone_server"};

const std::string* local_network_text(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<uint16_t> local_network_port(const nlohmann::json& entry, std::string_view key) {
  const auto value = json_string_field_u64(entry, key);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

bool local_network_list_valid(const std::optional<std::vector<std::string>>& list) {
  return runtime::auto_interface_args_valid(list);
}

bool local_network_text_valid(const std::optional<std::string>& text) {
  return !text || text->empty() || runtime::value_text_valid(*text);
}

// The subsection of `name` an enable is about to replace, and what to start once it is back.
std::optional<ReplacedAutoSection> local_network_replaced(const std::optional<std::string>& text,
                                                          std::string_view name) {
  if (!text) return std::nullopt;
  auto section = interface_subsection_text(*text, name);
  if (!section) return std::nullopt;
  ReplacedAutoSection out{.section = std::move(*section)};
  const auto interfaces = runtime::config_interfaces_json_of(*text);
  for (auto group : kLocalNetworkGroups) {
    const auto entry = find_interface_in_group(interfaces, group, name);
    if (!entry) continue;
    if (runtime::section_enabled(*entry)) out.plan = resume_plan_of(group, *entry);
    break;
  }
  return out;
}

// Puts back the subsection the failed enable replaced and starts it again when it ran; with
// nothing replaced, takes the failed one out.
asio::awaitable<void> local_network_take_back(StatePtr state, std::filesystem::path dir, std::string name,
                                              std::optional<ReplacedAutoSection> replaced, AutoSpawner spawn) {
  if (replaced && restore_interface_section(*state, dir, name, name, replaced->section)) {
    if (!replaced->plan) co_return;
    StartResult started = std::string(kNotRunningStep);
    if (auto* config = std::get_if<rns::iface::AutoInterfaceConfig>(&*replaced->plan)) {
      auto starting = start_auto_interface_now(state, std::move(*config), std::move(spawn));
      started = co_await std::move(starting);
    } else {
      auto starting = start_resume_plan(state, std::move(*replaced->plan));
      started = co_await std::move(starting);
    }
    if (!started)
      BASE_LOG(warn, kInterfacesLogTarget, "replaced interface did not start again", {"interface", name},
               {"error", started.error()});
    co_return;
  }
  std::lock_guard lock(state->config_write_lock);
  (void)runtime::remove_interface_from_config(dir, name);
}

// The start and the wait for it meet here: a start that ends after the wait gave up finds
// `abandoned` and removes what it registered.
struct LocalNetworkSpawnSlot {
  std::mutex mutex;
  bool abandoned = false;                           // guarded by mutex
  std::optional<rr::RuntimeSpawnResult> result;     // guarded by mutex
};

AutoSpawner runtime_auto_spawner() {
  return [](StatePtr state, rns::iface::AutoInterfaceConfig config) -> asio::awaitable<rr::RuntimeSpawnResult> {
    auto context = runtime_interface_context(*state);
    if (!context) co_return std::unexpected(std::string(kNotRunningStep));
    auto spawning = rr::spawn_runtime_auto_interface(std::move(*context), std::move(config), state->app_foreground);
    co_return co_await std::move(spawning);
  };
}

asio::awaitable<void> local_network_spawn_into(StatePtr state, rns::iface::AutoInterfaceConfig config,
                                               AutoSpawner spawn, std::shared_ptr<LocalNetworkSpawnSlot> slot,
                                               base::OneshotSender<bool> done) {
  const std::string name = config.name;
  auto spawning = spawn(state, std::move(config));
  auto spawned = co_await std::move(spawning);
  bool late = false;
  {
    std::lock_guard lock(slot->mutex);
    late = slot->abandoned;
    if (!late) slot->result = spawned;
  }
  if (!late) {
    (void)done.send(true);
    co_return;
  }
  if (!spawned) co_return;
  BASE_LOG(warn, kInterfacesLogTarget, "abandoned AutoInterface start registered late, removing it",
           {"interface", name}, {"id", *spawned});
  if (auto context = runtime_interface_context(*state)) {
    auto dropping = rr::deregister_interface(context->registration, *spawned);
    co_await std::move(dropping);
  }
}

}  // namespace

std::optional<std::string> auto_options_error(const AutoInterfaceOptions& options) {
  if (options.discovery_scope) {
    auto scope = rns::iface::parse_discovery_scope(*options.discovery_scope);
    if (!scope) return "Invalid discovery_scope: " + scope.error();
  }
  if (options.multicast_address_type) {
    auto type = rns::iface::parse_multicast_address_type(*options.multicast_address_type);
    if (!type) return "Invalid multicast_address_type: " + type.error();
  }
  if (options.group_id) {
    const auto& group = *options.group_id;
    if (group.empty() || group.size() > 63) return "group_id must be 1-63 characters";
    const bool allowed = std::all_of(group.begin(), group.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!allowed) return "group_id may contain only [A-Za-z0-9_-]";
  }
  if (options.discovery_port == 0 || options.data_port == 0) return "discovery_port and data_port must be 1-65535";
  if (options.discovery_port && options.data_port && *options.discovery_port == *options.data_port)
    return "discovery_port and data_port must differ";
  return std::nullopt;
}

rns::iface::AutoInterfaceConfig auto_config_of(std::string name, const AutoInterfaceOptions& options) {
  auto config = rns::iface::auto_interface_default_config();
  config.name = std::move(name);
  if (options.group_id) config.group_id = *options.group_id;
  if (options.discovery_port) config.discovery_port = *options.discovery_port;
  if (options.data_port) config.data_port = *options.data_port;
  if (options.discovery_scope)
    config.discovery_scope = rns::iface::parse_discovery_scope(*options.discovery_scope).value_or(config.discovery_scope);
  if (options.multicast_address_type)
    config.multicast_address_type =
        rns::iface::parse_multicast_address_type(*options.multicast_address_type).value_or(config.multicast_address_type);
  // An empty list writes no line, so the next start of the node uses every adapter: the running
  // interface does the same rather than none.
  if (options.devices && !options.devices->empty()) config.devices = *options.devices;
  if (options.ignored_devices) config.ignored_devices = *options.ignored_devices;
  config.configured_bitrate = options.configured_bitrate;
  return config;
}

std::optional<rns::iface::AutoInterfaceConfig> auto_config_from_entry(const nlohmann::json& entry) {
  auto config = rns::iface::auto_interface_default_config();
  const auto* name = local_network_text(entry, "name");
  config.name = name ? *name : std::string(kLocalNetworkName);
  if (const auto* group = local_network_text(entry, "group_id")) config.group_id = *group;
  if (const auto* scope = local_network_text(entry, "discovery_scope")) {
    auto parsed = rns::iface::parse_discovery_scope(*scope);
    if (!parsed) return std::nullopt;
    config.discovery_scope = *parsed;
  }
  if (const auto* type = local_network_text(entry, "multicast_address_type")) {
    auto parsed = rns::iface::parse_multicast_address_type(*type);
    if (!parsed) return std::nullopt;
    config.multicast_address_type = *parsed;
  }
  config.discovery_port = local_network_port(entry, "discovery_port").value_or(config.discovery_port);
  config.data_port = local_network_port(entry, "data_port").value_or(config.data_port);
  config.devices = json_string_list_field(entry, "devices");
  config.ignored_devices = json_string_list_field(entry, "ignored_devices").value_or(std::vector<std::string>{});
  config.configured_bitrate = json_string_field_u64(entry, "configured_bitrate");
  return config;
}

asio::awaitable<LocalNetworkAnswer> enable_auto_interface(CommandContext context, std::optional<std::string> name,
                                                          std::optional<AutoInterfaceOptions> options) {
  const StatePtr state = context.state;
  const std::string iface_name = name ? runtime::truncate_trimmed(*name, 64) : std::string(kLocalNetworkName);
  const AutoInterfaceOptions given = options.value_or(AutoInterfaceOptions{});
  if (auto refused = auto_options_error(given)) co_return std::unexpected(app_error_bad_request(*refused));
  const auto dir = runtime::rns_config_dir(*state);
  std::optional<ReplacedAutoSection> replaced;
  bool written = false;
  {
    std::lock_guard lock(state->config_write_lock);
    const bool valid = runtime::interface_name_valid(iface_name) && local_network_text_valid(given.group_id) &&
                       local_network_text_valid(given.discovery_scope) &&
                       local_network_text_valid(given.multicast_address_type) &&
                       local_network_list_valid(given.devices) && local_network_list_valid(given.ignored_devices);
    if (valid) {
      const runtime::AutoInterfaceArgs lines{.name = iface_name,
                                             .group_id = given.group_id,
                                             .discovery_scope = given.discovery_scope,
                                             .discovery_port = given.discovery_port,
                                             .data_port = given.data_port,
                                             .multicast_address_type = given.multicast_address_type,
                                             .devices = given.devices,
                                             .ignored_devices = given.ignored_devices,
                                             .configured_bitrate = given.configured_bitrate};
      replaced = local_network_replaced(runtime::read_rns_config_text(dir), iface_name);
      written = runtime::add_interface_to_config(dir, iface_name, runtime::auto_interface_lines(lines));
    }
  }
  if (!written) co_return std::unexpected(config_write_failed(*state, "enable_auto", "Failed"));
  publish_config(*state, dir);
  spawn_interface_task(state, {iface_name},
                       enable_auto_interface_task(state, auto_config_of(iface_name, given), dir, std::move(replaced)),
                       "enable_auto_interface");
  co_return nlohmann::json{{"queued", true}};
}

asio::awaitable<StartResult> start_auto_interface_now(StatePtr state, rns::iface::AutoInterfaceConfig config,
                                                      AutoSpawner spawn) {
  if (!node_running(*state)) co_return std::string(kNotRunningStep);
  const AutoSpawner spawner = spawn ? std::move(spawn) : runtime_auto_spawner();
  auto spawning = spawner(state, std::move(config));
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  co_return "Local Network interface active (#" + std::to_string(*spawned) + ")";
}

asio::awaitable<void> enable_auto_interface_task(StatePtr state, rns::iface::AutoInterfaceConfig config,
                                                 std::filesystem::path dir, std::optional<ReplacedAutoSection> replaced,
                                                 AutoSpawner spawn) {
  const std::string name = config.name;
  if (!node_running(*state)) {
    emit_node_operation_status(*state, "enable_auto", kNotRunningStep, true);
    publish_config(*state, dir);
    co_return;
  }
  auto stopping = stop_existing_interface(state, name, std::nullopt);
  co_await std::move(stopping);

  auto slot = std::make_shared<LocalNetworkSpawnSlot>();
  auto [done_tx, done_rx] = base::oneshot<bool>();
  const AutoSpawner spawner = spawn ? std::move(spawn) : runtime_auto_spawner();
  (void)base::spawn(state->executor, local_network_spawn_into(state, std::move(config), spawner, slot, std::move(done_tx)),
                    "auto interface spawn");
  auto waiting = done_rx.recv_for(kAutoSpawnLimit, state->timers);
  (void)co_await std::move(waiting);
  std::optional<rr::RuntimeSpawnResult> result;
  {
    std::lock_guard lock(slot->mutex);
    result = std::move(slot->result);
    slot->abandoned = !result.has_value();
  }

  if (result && *result) {
    emit_node_operation_status(*state, "enable_auto", "Local Network enabled", true);
    runtime::emit_network_event(*state, "interface", "Local Network interface enabled", name, "standard");
  } else if (result && result->error() == kNotRunningStep) {
    emit_node_operation_status(*state, "enable_auto", kNotRunningStep, true);
  } else {
    const std::string error = result ? result->error() : std::string(kAutoSpawnTimedOutText);
    if (result) {
      BASE_LOG(warn, kInterfacesLogTarget, "AutoInterface spawn failed", {"interface", name}, {"error", error});
    } else {
      BASE_LOG(warn, kInterfacesLogTarget, "AutoInterface spawn timed out", {"interface", name});
    }
    auto taking_back = local_network_take_back(state, dir, name, std::move(replaced), spawner);
    co_await std::move(taking_back);
    emit_node_operation_status(*state, "enable_auto", result ? "Spawn failed" : "Spawn timed out", true, error);
  }
  publish_config(*state, dir);
}

asio::awaitable<LocalNetworkAnswer> disable_auto_interface(CommandContext context, std::optional<std::string> name) {
  const StatePtr state = context.state;
  const auto dir = runtime::rns_config_dir(*state);
  std::vector<std::string> names;
  if (name && !base::trim_white_space(*name).empty()) names.push_back(runtime::truncate_trimmed(*name, 64));
  {
    std::lock_guard lock(state->config_write_lock);
    if (names.empty()) {
      const auto interfaces = runtime::config_interfaces_json(dir);
      const auto list = interfaces.is_object() ? interfaces.find("auto") : interfaces.end();
      if (interfaces.is_object() && list != interfaces.end() && list->is_array())
        for (const auto& entry : *list)
          if (const auto* entry_name = local_network_text(entry, "name")) names.push_back(*entry_name);
    }
    if (!names.empty() && !runtime::remove_interfaces_from_config(dir, names))
      co_return std::unexpected(config_write_failed(*state, "disable_auto", "Failed"));
  }
  publish_config(*state, dir);
  spawn_interface_task(state, names, disable_auto_interface_task(state, names, dir), "disable_auto_interface");
  co_return nlohmann::json{{"queued", true}};
}

asio::awaitable<void> disable_auto_interface_task(StatePtr state, std::vector<std::string> names,
                                                  std::filesystem::path dir) {
  if (!names.empty() && node_running(*state)) {
    auto asking = query_transport(state, rns::transport::request::GetInterfaceStats{});
    auto answer = co_await std::move(asking);
    const auto* stats = answer ? std::get_if<rns::transport::response::InterfaceStats>(&*answer) : nullptr;
    if (stats) {
      for (const auto& row : stats->rows) {
        if (std::find(names.begin(), names.end(), row.name) == names.end()) continue;
        auto context = runtime_interface_context(*state);
        if (!context) break;
        auto dropping = rr::deregister_interface(context->registration, row.id);
        co_await std::move(dropping);
      }
    }
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  emit_node_operation_status(*state, "disable_auto", "Local Network disabled", true);
  runtime::emit_network_event(*state, "interface", "Local Network interface disabled", joined, "standard");
  publish_config(*state, dir);
}

std::vector<CommandWrapper> local_network_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("enable_auto_interface", enable_auto_interface, param<std::optional<std::string>>("name"),
                             param<std::optional<AutoInterfaceOptions>>("options")));
  out.push_back(
      task_command("disable_auto_interface", disable_auto_interface, param<std::optional<std::string>>("name")));
  return out;
}

}  // namespace corvanta::commands
