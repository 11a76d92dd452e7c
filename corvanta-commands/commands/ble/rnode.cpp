#include "corvanta-commands/commands/ble/rnode.hpp"

#include <cmath>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/ble/contexts.hpp"
#include "corvanta-commands/commands/ble/peer_commands.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/ble/status.hpp"
#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"
#include "corvanta-commands/commands/interfaces/lora.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-commands/commands/interfaces/validation.hpp"
#include "corvanta-commands/commands/network/views.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "rns-interface/ble/rnode/native_bridge.hpp"
#include "rns-interface/ble/rnode/scan.hpp"
#include "rns-runtime/runtime_interfaces.hpp"

namespace corvanta::commands {
namespace {

using StatePtr = std::shared_ptr<runtime::RuntimeState>;

constexpr size_t kNameChars = 64;
constexpr size_t kPortChars = 256;

void publish_ble_configured(runtime::RuntimeState& state, const std::filesystem::path& dir) {
  publish_hub_interfaces_update(state, runtime::config_interfaces_json(dir));
}

struct BleBridgeJob {
  StatePtr state;
  rns::iface::ble::NativeBridgeConfig config;
};

asio::awaitable<void> rnode_bridge_task(BleBridgeJob job) {
  auto& state = *job.state;
  const std::string name = job.config.settings.name;
  emit_node_operation_status(state, "add_lora", "BLE connected, initializing RNode...", false);
  auto context = runtime_interface_context(state);
  if (!context) {
    emit_node_operation_status(state, "add_lora", "BLE bridge ready but RNS not running.", true);
  } else {
    const uint64_t id = rns::iface::next_interface_id(*context->next_interface_id);
    const uint16_t tcp_port = job.config.tcp_port;
    auto handle = rns::iface::ble::start_native_bridge_interface(
        context->io, std::move(job.config), context->registration.inbox, id, bluetooth_context(state));
    auto online = handle.online;
    auto adding = rns::runtime::add_runtime_interface(context->registration, std::move(handle));
    co_await std::move(adding);
    BASE_LOG(info, kBleLogTarget, "runtime BLE RNode interface spawned (native bridge)", {"name", name}, {"id", id},
             {"tcp_port", tcp_port});
    const auto began = state.timers.now();
    for (;;) {
      if (online->load()) {
        emit_node_operation_status(state, "add_lora", "BLE LoRa interface active (#" + std::to_string(id) + ")", true);
        break;
      }
      if (state.timers.now() - began > kBridgeInitLimit) {
        emit_node_operation_status(state, "add_lora", "RNode init timed out for '" + name + "'.", true, "init_timeout");
        break;
      }
      co_await state.timers.sleep_for(kBridgeOnlinePoll);
    }
  }
  publish_ble_configured(state, runtime::rns_config_dir(state));
}

// The configured Bluetooth radio of that name: an "rnode" entry whose port is "ble://...".
bool configured_as_ble_rnode(const std::filesystem::path& dir, const std::string& name) {
  const auto entry = find_interface_in_group(dir, "rnode", name);
  if (!entry) return false;
  const auto port = entry->find("port");
  return port != entry->end() && port->is_string() && port->get_ref<const std::string&>().starts_with("ble://");
}

// Whether interface `id` is a Bluetooth radio: it has a stop flag on one of the Bluetooth sides.
bool is_ble_rnode(runtime::RuntimeState& state, uint64_t id) {
  auto& own = bluetooth_context(state);
  auto& program = rns::iface::ble::BluetoothContext::process();
  return own.has_stop_flag(id) || (&own != &program && program.has_stop_flag(id));
}

// Stops and deregisters the first live Bluetooth radio of that name; other kinds of interface
// of the same name are left alone.
asio::awaitable<void> stop_live_ble_rnode(StatePtr state, std::string name) {
  auto fetching = fetch_interface_stats(state);
  const auto rows = co_await std::move(fetching);
  if (!rows) co_return;
  for (const auto& row : *rows) {
    if (row.name != name || !is_ble_rnode(*state, row.id)) continue;
    if (rns::iface::ble::stop_ble_rnode_interface(row.id, bluetooth_context(*state))) {
      // The radio is told to detach only once its task sees the flag; deregistered at once, it
      // would stay on the air.
      auto detaching = runtime::sleep_within_run(state, kBleRnodeDetachWait);
      (void)co_await std::move(detaching);
    } else if (auto stop = ble_rnode_driver().stop) {
      auto ending = stop(state, row.id);
      co_await std::move(ending);
    }
    auto context = runtime_interface_context(*state);
    if (!context) co_return;
    auto dropping = rns::runtime::deregister_interface(context->registration, row.id);
    co_await std::move(dropping);
    co_return;
  }
}

bool remove_ble_rnode_section(runtime::RuntimeState& state, const std::filesystem::path& dir, const std::string& name) {
  std::lock_guard lock(state.config_write_lock);
  if (!configured_as_ble_rnode(dir, name)) return false;
  return runtime::remove_interface_from_config(dir, name);
}

asio::awaitable<void> disconnect_rnode_task(StatePtr state, std::string name, std::filesystem::path dir) {
  emit_node_operation_status(*state, "disconnect_ble_rnode", "Disconnecting BLE LoRa...", false);
  auto stopping = stop_live_ble_rnode(state, name);
  co_await std::move(stopping);
  bool removed = false;
  {
    std::lock_guard lock(state->config_write_lock);
    // Nothing configured under that name is as good as removed; another kind of interface is
    // not this command's to delete.
    if (!name.empty() && !find_interface_any_group(dir, std::nullopt, name))
      removed = true;
    else if (configured_as_ble_rnode(dir, name))
      removed = runtime::remove_interface_from_config(dir, name);
  }
  if (removed)
    emit_node_operation_status(*state, "disconnect_ble_rnode", "BLE LoRa disconnected", true);
  else
    emit_node_operation_status(*state, "disconnect_ble_rnode", "Disconnect failed", true, kConfigWriteError);
  publish_ble_configured(*state, dir);
}

asio::awaitable<void> cancel_rnode_task(StatePtr state, std::string name, std::filesystem::path dir, bool was_pending) {
  auto stopping = stop_live_ble_rnode(state, name);
  co_await std::move(stopping);
  if (was_pending) (void)remove_ble_rnode_section(*state, dir, name);
  publish_ble_configured(*state, dir);
  emit_node_operation_status(*state, "add_lora", "BLE connect for '" + name + "' cancelled.", true, "cancelled");
}

}  // namespace

std::optional<float> bridge_airtime_limit(std::optional<double> percent) {
  if (!percent || !(*percent >= 0.0 && *percent <= 100.0)) return std::nullopt;
  return static_cast<float>(*percent == 0.0 ? 0.0 : *percent);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> scan_ble_devices(CommandContext context) {
  auto scanning = rns::iface::ble::scan_ble_rnode_devices(5, bluetooth_context(*context.state));
  auto scan = co_await std::move(scanning);
  if (!scan) co_return nlohmann::json{{"devices", nlohmann::json::array()}, {"error", scan.error()}};
  co_return nlohmann::json{{"devices", ble_devices_to_json(*scan)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> ble_rnode_bridge_ready(CommandContext context,
                                                                                BleRnodeBridgeArgs args) {
  auto& state = *context.state;
  std::string name = runtime::truncate_trimmed(args.name.value_or(default_lora_interface_name()), kNameChars);
  std::string port = runtime::truncate_trimmed(args.port.value_or(""), kPortChars);
  const auto mode =
      runtime::parse_interface_mode(args.mode ? std::optional<std::string_view>(*args.mode) : std::nullopt);
  if (!mode) co_return std::unexpected(app_error_bad_request("Invalid RNode interface mode"));
  if (args.tcp_port == 0) {
    emit_node_operation_status(state, "add_lora", "Invalid TCP bridge port", true, "port=0");
    co_return std::unexpected(app_error_bad_request("Invalid TCP bridge port"));
  }
  const uint64_t frequency = args.frequency.value_or(915000000);
  const uint64_t bandwidth = args.bandwidth.value_or(125000);
  const uint8_t spreading_factor = args.spreading_factor.value_or(7);
  const uint8_t coding_rate = args.coding_rate.value_or(5);
  const int8_t tx_power = args.tx_power.value_or(14);
  // The radio takes 32 bits: an unchecked frequency would wrap and bring it up on another one.
  if (auto ok = check_lora_radio_params(frequency, bandwidth, spreading_factor, coding_rate, tx_power); !ok)
    co_return std::unexpected(ok.error());

  rns::iface::ble::NativeBridgeConfig config;
  config.settings.name = std::move(name);
  config.settings.device = port;
  config.settings.mode = *mode;
  config.settings.radio = {.frequency = static_cast<uint32_t>(frequency),
                           .bandwidth = static_cast<uint32_t>(bandwidth),
                           .txpower = static_cast<uint8_t>(tx_power),
                           .spreading_factor = spreading_factor,
                           .coding_rate = coding_rate,
                           .airtime_limit_short = bridge_airtime_limit(args.airtime_limit_short),
                           .airtime_limit_long = bridge_airtime_limit(args.airtime_limit_long)};
  config.ble_uri = std::move(port);
  config.tcp_port = args.tcp_port;
  base::spawn(state.executor, rnode_bridge_task({context.state, std::move(config)}), "ble_rnode_bridge");
  co_return queued_answer();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> disconnect_ble_rnode(CommandContext context,
                                                                              std::string name) {
  auto trimmed = runtime::truncate_trimmed(name, kNameChars);
  auto dir = runtime::rns_config_dir(*context.state);
  base::spawn(context.state->executor, disconnect_rnode_task(context.state, std::move(trimmed), std::move(dir)),
              "disconnect_ble_rnode");
  co_return queued_answer();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_ble_connect(CommandContext context, std::string name) {
  auto trimmed = runtime::truncate_trimmed(name, kNameChars);
  if (trimmed.empty()) co_return std::unexpected(app_error_bad_request("name required"));
  bluetooth_context(*context.state).cancel_pairing();
  bool was_pending = false;
  {
    auto& pending = pending_ble_connects();
    std::lock_guard lock(pending.mutex);
    was_pending = remove_pending_ble_connect(pending.names, trimmed);
  }
  auto dir = runtime::rns_config_dir(*context.state);
  base::spawn(context.state->executor,
              cancel_rnode_task(context.state, std::move(trimmed), std::move(dir), was_pending), "cancel_ble_connect");
  co_return queued_answer();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> submit_ble_rnode_passkey(CommandContext context,
                                                                                  uint32_t passkey) {
  if (!bluetooth_context(*context.state).submit_passkey(passkey))
    co_return std::unexpected(AppError{"not_found", "No BLE pairing in progress"});
  co_return nlohmann::json{{"ok", true}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_ble_rnode_pairing(CommandContext context) {
  bluetooth_context(*context.state).cancel_pairing();
  co_return nlohmann::json{{"ok", true}};
}

std::vector<CommandWrapper> ble_rnode_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("scan_ble_devices", scan_ble_devices));
  out.push_back(task_command("ble_rnode_bridge_ready", ble_rnode_bridge_ready, param<BleRnodeBridgeArgs>("args")));
  out.push_back(task_command("disconnect_ble_rnode", disconnect_ble_rnode, param<std::string>("name")));
  out.push_back(task_command("cancel_ble_connect", cancel_ble_connect, param<std::string>("name")));
  out.push_back(task_command("submit_ble_rnode_passkey", submit_ble_rnode_passkey, param<uint32_t>("passkey")));
  out.push_back(task_command("cancel_ble_rnode_pairing", cancel_ble_rnode_pairing));
  return out;
}

}  // namespace corvanta::commands
