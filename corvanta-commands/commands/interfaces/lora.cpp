#include "corvanta-commands/commands/interfaces/lora.hpp"

#include <glib.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-commands/commands/interfaces/validation.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kNameAndDeviceRequired = "Name and device required";
constexpr std::string_view kMapLocationNeeded = "Add a location before enabling public map.";
constexpr std::string_view kMapNameNeeded = "Set an identity display name before enabling public map.";
constexpr std::string_view kMapNameUnsupported = "Identity display name contains unsupported characters.";

template <typename Args>
LoraRadioRequest radio_request(const Args& args) {
  return {.airtime_limit_short = args.airtime_limit_short,
          .airtime_limit_long = args.airtime_limit_long,
          .region_key = args.region_key,
          .preset_key = args.preset_key,
          .frequency = args.frequency,
          .bandwidth = args.bandwidth,
          .custom_params = args.custom_params,
          .spreading_factor = args.spreading_factor,
          .coding_rate = args.coding_rate,
          .tx_power = args.tx_power};
}

// A control character (C0, DEL or C1) anywhere in a UTF-8 text; invalid UTF-8 counts as one.
bool has_control_character(std::string_view text) {
  if (!base::is_valid_utf8(text)) return true;
  for (const char* at = text.data(); at < text.data() + text.size(); at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

struct MapValues {
  bool discoverable = false;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> discovery_name;
};

runtime::LoraSettings section_record(const LoraSpec& spec, const LoraRadioSettings& radio) {
  runtime::LoraSettings out{.name = spec.name,
                            .port = spec.port,
                            .mode = spec.mode,
                            .frequency = spec.frequency,
                            .bandwidth = spec.bandwidth,
                            .spreading_factor = spec.spreading_factor,
                            .coding_rate = spec.coding_rate,
                            .tx_power = spec.tx_power,
                            .publish_to_map = spec.discoverable,
                            .latitude = spec.latitude,
                            .longitude = spec.longitude,
                            .discovery_name = spec.discovery_name,
                            .region = radio.region,
                            .preset = radio.preset};
  if (spec.airtime_limit_short) out.airtime_limit_short = static_cast<float>(*spec.airtime_limit_short);
  if (spec.airtime_limit_long) out.airtime_limit_long = static_cast<float>(*spec.airtime_limit_long);
  return out;
}

// The section text when the record may be written: the editors' checks, no control character in
// any text, and every text read back by the instance as written (a "," would make a list, a
// quote or "'''" would change the value or the lines after it).
std::optional<std::string> writable_section(const runtime::LoraSettings& record) {
  if (!runtime::lora_interface_args_valid(record)) return std::nullopt;
  for (const auto* text : {&record.mode, &record.discovery_name})
    if (*text && has_control_character(**text)) return std::nullopt;
  if (has_control_character(record.name) || has_control_character(record.port)) return std::nullopt;
  auto section = runtime::lora_interface_section(record);
  if (!section_reads_back(section, record.name, {{"type", "RNodeInterface"}, {"port", record.port}})) return std::nullopt;
  if (record.discovery_name && record.publish_to_map &&
      !section_reads_back(section, record.name, {{"discovery_name", *record.discovery_name}}))
    return std::nullopt;
  const auto mode = runtime::normalize_interface_mode(record.mode)
                        .value_or(std::string(runtime::trim_config_text(record.mode.value_or(std::string()))));
  if (!section_reads_back(section, record.name, {{"mode", mode}})) return std::nullopt;
  return section;
}

void mark_pending_ble(const std::string& name, bool created) {
  auto& pending = pending_ble_connects();
  std::lock_guard lock(pending.mutex);
  if (created) {
    pending.names.insert(name);
  } else {
    remove_pending_ble_connect(pending.names, name);
  }
}

// The public-map values an update asks for; nothing when it keeps the configured ones.
asio::awaitable<std::expected<std::optional<MapValues>, AppError>> requested_map(
    StatePtr state, std::optional<UpdateLoraPublicMapArgs> map) {
  if (!map) co_return std::nullopt;
  if (!map->enabled) co_return MapValues{};
  const auto& lat = map->latitude;
  const auto& lon = map->longitude;
  if (!lat || !std::isfinite(*lat)) co_return std::unexpected(app_error_bad_request(kMapLocationNeeded));
  if (std::fabs(*lat) > 90.0) co_return std::unexpected(app_error_bad_request("Latitude must be between -90 and 90."));
  if (!lon || !std::isfinite(*lon)) co_return std::unexpected(app_error_bad_request(kMapLocationNeeded));
  if (std::fabs(*lon) > 180.0)
    co_return std::unexpected(app_error_bad_request("Longitude must be between -180 and 180."));
  auto work = [db = state->db] { return db::get_active_identity(*db); };
  auto pending = run_db_step(state->blocking, "active identity", std::move(work));
  auto looked_up = co_await std::move(pending);
  if (!looked_up) co_return std::unexpected(looked_up.error());
  const auto& identity = *looked_up;
  const nlohmann::json* name = identity && identity->is_object() && identity->contains("display_name")
                                   ? &(*identity)["display_name"]
                                   : nullptr;
  if (!name || !name->is_string()) co_return std::unexpected(app_error_bad_request(kMapNameNeeded));
  const std::string display(runtime::trim_config_text(name->get_ref<const std::string&>()));
  if (display.empty()) co_return std::unexpected(app_error_bad_request(kMapNameNeeded));
  // Beyond the line breaks and "#" the file cannot hold: a "," would store a list, a quote
  // would be taken off, and a control character is refused by the section's check.
  const bool unsupported = !runtime::value_text_valid(display) || has_control_character(display) ||
                           !section_reads_back("  [[n]]\n    discovery_name = " + display + "\n", "n",
                                               {{"discovery_name", display}});
  if (unsupported) co_return std::unexpected(app_error_bad_request(kMapNameUnsupported));
  co_return MapValues{.discoverable = true, .latitude = lat, .longitude = lon, .discovery_name = display};
}

AppError lora_write_failed(runtime::RuntimeState& state, std::string_view operation) {
  emit_node_operation_status(state, operation, "Failed to write config", true, kConfigWriteError);
  return app_error_internal(kConfigWriteError);
}

}  // namespace

PendingBleConnects& pending_ble_connects() {
  static PendingBleConnects instance;
  return instance;
}

bool remove_pending_ble_connect(std::set<std::string>& names, const std::string& name) {
  return names.erase(name) > 0;
}

asio::awaitable<LoraAnswer> add_lora_interface(CommandContext context, AddLoraArgs args) {
  auto state = context.state;
  const std::string name = runtime::truncate_trimmed(args.name, 64);
  auto port = normalize_rnode_tcp_port(runtime::truncate_trimmed(args.port, 256));
  if (!port) co_return std::unexpected(port.error());
  auto radio = resolve_lora_radio(radio_request(args));
  if (!radio) co_return std::unexpected(radio.error());
  const auto mode = runtime::normalize_interface_mode(args.mode);
  if (!mode) co_return std::unexpected(app_error_bad_request("Invalid RNode interface mode"));

  LoraSpec spec{.name = name,
                .port = *port,
                .mode = *mode,
                .frequency = radio->frequency,
                .bandwidth = radio->bandwidth,
                .spreading_factor = radio->spreading_factor,
                .coding_rate = radio->coding_rate,
                .tx_power = radio->tx_power,
                .airtime_limit_short = radio->airtime_limit_short,
                .airtime_limit_long = radio->airtime_limit_long};
  const auto dir = runtime::rns_config_dir(*state);
  emit_node_operation_status(*state, "add_lora", "Writing config...", false);
  LoraConnectJob job{.state = state, .dir = dir, .over_tcp = is_tcp_port_text(*port)};
  bool written = false;
  {
    std::lock_guard lock(state->config_write_lock);
    // Read once: the lookups and the edit see the same text.
    const auto text = runtime::config_text_to_edit(dir, true);
    if (text) {
      const auto interfaces = runtime::config_interfaces_json_of(*text);
      job.created_section = !find_interface_any_group(interfaces, std::nullopt, name);
      if (const auto entry = find_interface_in_group(interfaces, "rnode", name))
        if (const auto old = lora_interface_from_entry(*entry)) job.previous_port = old->port;
    }
    const auto section = writable_section(section_record(spec, *radio));
    written = text && section && runtime::add_interface_to_config_text(dir, *text, name, *section);
  }
  if (!written) co_return std::unexpected(lora_write_failed(*state, "add_lora"));

  mark_pending_ble(name, job.created_section);
  job.spec = std::move(spec);
  if (port->starts_with("ble://")) {
    // Pairing can wait minutes for the user: a removal of the radio meanwhile must not wait behind it.
    spawn_interface_task(state, {}, run_ble_lora_connect_task(std::move(job)), "add_lora");
    co_return nlohmann::json{{"deferred", true}, {"transport", "ble"}};
  }
  const char* transport = job.over_tcp ? "tcp" : "serial";
  spawn_interface_task(state, {name}, run_lora_connect_task(std::move(job)), "add_lora");
  co_return nlohmann::json{{"deferred", true}, {"transport", transport}};
}

asio::awaitable<void> run_lora_connect_task(LoraConnectJob job) {
  auto& state = *job.state;
  const bool tcp = job.over_tcp;
  emit_node_operation_status(state, "add_lora", tcp ? "Connecting to RNode TCP endpoint..." : "Opening serial port...",
                             false);
  const std::string deferred =
      tcp ? "Config saved. RNode TCP connect deferred (RNS not ready)." : "Config saved. Serial open deferred (RNS not ready).";
  if (!node_running(state)) {
    emit_node_operation_status(state, "add_lora", deferred, true);
  } else {
    auto stopping = stop_existing_interface(job.state, job.spec.name, job.previous_port);
    co_await std::move(stopping);
    auto starting = start_interface_from_spec(job.state, job.spec);
    auto started = co_await std::move(starting);
    if (started && *started == kNotRunningStep) {
      emit_node_operation_status(state, "add_lora", deferred, true);
    } else if (started) {
      emit_node_operation_status(state, "add_lora", *started, true);
    } else {
      const std::string step =
          (tcp ? "Config saved. RNode TCP connect failed: " : "Config saved. Serial open failed: ") + started.error();
      emit_node_operation_status(state, "add_lora", step, true, started.error());
    }
  }
  publish_config(state, job.dir);
}

namespace {

// A section the add created goes again, with the interface it started: nothing configures the
// radio any more, and its interface would keep the link open. True when it went.
asio::awaitable<bool> give_up_ble_add(const LoraConnectJob& job, uint64_t id) {
  if (!job.created_section) co_return false;
  bool removed;
  {
    std::lock_guard lock(job.state->config_write_lock);
    removed = runtime::remove_interface_from_config(job.dir, job.spec.name);
  }
  publish_config(*job.state, job.dir);
  if (removed) {
    auto ending = stop_rnode_interface(job.state, id, job.spec.port);
    co_await std::move(ending);
  }
  co_return removed;
}

}  // namespace

asio::awaitable<void> run_ble_lora_connect_task(LoraConnectJob job) {
  auto& state = *job.state;
  emit_node_operation_status(state, "add_lora", "Connecting via Bluetooth\u2026", false);
  if (!node_running(state)) {
    emit_node_operation_status(state, "add_lora", "Config saved. BLE connect deferred (RNS not ready).", true);
    publish_config(state, job.dir);
    co_return;
  }
  auto stopping = stop_existing_interface(job.state, job.spec.name, job.previous_port);
  co_await std::move(stopping);
  auto driver = ble_rnode_driver();
  auto starting = driver.start(job.state, rns::runtime::BleRNodeSettings{rnode_settings_of(job.spec)});
  auto started = co_await std::move(starting);
  if (!started) {
    emit_node_operation_status(state, "add_lora", "Config saved. BLE connect failed: " + started.error(), true,
                               started.error());
    publish_config(state, job.dir);
    co_return;
  }
  emit_node_operation_status(state, "add_lora", "Pair the radio when prompted \u2014 passkey is on the RNode display",
                             false);
  const auto since = state.clock->now_mono();
  while (true) {
    if (started->online && started->online->load()) {
      emit_node_operation_status(state, "add_lora", "BLE LoRa interface active (#" + std::to_string(started->id) + ")",
                                 true);
      break;
    }
    // The first failed attempt ends the wait: the task would only try again after its backoff,
    // asking for a passkey again, while the dialog still waits.
    const auto [failed, error] = started->failures ? started->failures->latest() : std::pair<uint64_t, std::string>{};
    if (failed > 0) {
      const bool removed = co_await give_up_ble_add(job, started->id);
      const std::string step = removed ? "BLE connect failed for '" + job.spec.name + "'"
                                       : "Config saved. BLE connect failed for '" + job.spec.name + "'";
      emit_node_operation_status(state, "add_lora", step, true, error);
      break;
    }
    if (state.clock->now_mono() - since > kBlePairingTimeout) {
      (void)co_await give_up_ble_add(job, started->id);
      emit_node_operation_status(state, "add_lora",
                                 "BLE pairing timed out for '" + job.spec.name +
                                     "'. Check that the RNode is in pairing mode and retry.",
                                 true, "pairing_timeout");
      break;
    }
    auto waiting = runtime::sleep_within_run(job.state, std::chrono::milliseconds(500));
    if (!co_await std::move(waiting)) break;
  }
  publish_config(state, job.dir);
}

asio::awaitable<LoraAnswer> update_lora_interface(CommandContext context, UpdateLoraArgs args) {
  auto state = context.state;
  const std::string old_name = runtime::truncate_trimmed(args.old_name, 64);
  const std::string name = runtime::truncate_trimmed(args.name, 64);
  auto port = normalize_rnode_tcp_port(runtime::truncate_trimmed(args.port, 256));
  if (!port) co_return std::unexpected(port.error());
  if (old_name.empty() || name.empty() || port->empty()) {
    emit_node_operation_status(*state, "update_lora", "Invalid parameters", true, kNameAndDeviceRequired);
    co_return std::unexpected(app_error_bad_request(kNameAndDeviceRequired));
  }
  auto radio = resolve_lora_radio(radio_request(args));
  if (!radio) co_return std::unexpected(radio.error());
  auto mode = parse_rnode_interface_mode(args.mode.value_or(std::string()));
  if (!mode) co_return std::unexpected(mode.error());
  auto settling = requested_map(state, args.public_map);
  auto map = co_await std::move(settling);
  if (!map) co_return std::unexpected(map.error());

  const auto dir = runtime::rns_config_dir(*state);
  UpdateRestartJob job{.operation = "update_lora", .state = state, .dir = dir};
  {
    std::lock_guard lock(state->config_write_lock);
    const auto entry = find_interface_in_group(dir, "rnode", old_name);
    if (!entry) co_return std::unexpected(app_error_bad_request("Interface not found"));
    auto old_spec = lora_interface_from_entry(*entry);
    if (!old_spec) co_return std::unexpected(app_error_bad_request("Invalid radio config"));
    const MapValues values = map->value_or(MapValues{.discoverable = old_spec->discoverable,
                                                     .latitude = old_spec->latitude,
                                                     .longitude = old_spec->longitude,
                                                     .discovery_name = old_spec->discovery_name});
    std::string new_mode = *mode;
    const auto configured = interface_mode_of_entry(*entry);
    if (new_mode == "full" && !runtime::normalize_interface_mode(configured)) new_mode = configured;
    LoraSpec spec{.name = name,
                  .port = *port,
                  .mode = new_mode,
                  .frequency = radio->frequency,
                  .bandwidth = radio->bandwidth,
                  .spreading_factor = radio->spreading_factor,
                  .coding_rate = radio->coding_rate,
                  .tx_power = radio->tx_power,
                  .airtime_limit_short = radio->airtime_limit_short,
                  .airtime_limit_long = radio->airtime_limit_long,
                  .discoverable = values.discoverable,
                  .latitude = values.latitude,
                  .longitude = values.longitude,
                  .discovery_name = values.discovery_name};
    const auto text = runtime::read_rns_config_text(dir);
    job.old_section = text ? interface_subsection_text(*text, old_name) : std::nullopt;
    const auto section = runtime::interface_name_valid(old_name) ? writable_section(section_record(spec, *radio))
                                                                 : std::nullopt;
    const runtime::ManagedKeys managed[] = {runtime::kCommonKeys, runtime::kLoraKeys};
    const bool written = section && runtime::update_interface_in_config(dir, old_name, name, *section, managed);
    if (!written) co_return std::unexpected(lora_write_failed(*state, "update_lora"));
    job.old_spec = std::move(*old_spec);
    job.new_spec = std::move(spec);
  }
  publish_config(*state, dir);
  spawn_restart_task(state, std::move(job), "update_lora");
  co_return nlohmann::json{{"queued", true}, {"iface_name", name}};
}

std::vector<CommandWrapper> lora_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("add_lora_interface", add_lora_interface, param<AddLoraArgs>("args")));
  out.push_back(task_command("update_lora_interface", update_lora_interface, param<UpdateLoraArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
