#pragma once
// The LoRa radios (RNodes) of the active identity's configuration: add and update while the
// node runs, over a serial device, a "tcp://" endpoint or Bluetooth ("ble://"). The command
// checks its arguments, writes the section under the configuration lock and answers; a
// background task brings the radio up and reports each step as "node_operation_status".
//
//   auto answer = co_await add_lora_interface(ctx, {.port = "/dev/ttyUSB0", .region_key = "europe"});
//   // {"deferred": true, "transport": "serial"}; "Opening serial port..." follows

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"

namespace corvanta::commands {

// How long a Bluetooth radio may take to pair after its interface started.
inline constexpr std::chrono::seconds kBlePairingTimeout{120};

struct AddLoraArgs {
  std::string name = "LoRa";
  std::string port;
  std::optional<std::string> mode;
  std::optional<std::string> region_key;
  std::optional<std::string> preset_key;
  bool custom_params = false;
  uint64_t frequency = 915000000;
  uint64_t bandwidth = 250000;
  uint8_t spreading_factor = 9;
  uint8_t coding_rate = 5;
  int8_t tx_power = 17;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  static constexpr auto kRecord = record<AddLoraArgs>(
      "AddLoraArgs", defaulted_field("name", &AddLoraArgs::name), field("port", &AddLoraArgs::port),
      field("mode", &AddLoraArgs::mode), field("region_key", &AddLoraArgs::region_key),
      field("preset_key", &AddLoraArgs::preset_key), defaulted_field("custom_params", &AddLoraArgs::custom_params),
      defaulted_field("frequency", &AddLoraArgs::frequency), defaulted_field("bandwidth", &AddLoraArgs::bandwidth),
      defaulted_field("spreading_factor", &AddLoraArgs::spreading_factor),
      defaulted_field("coding_rate", &AddLoraArgs::coding_rate), defaulted_field("tx_power", &AddLoraArgs::tx_power),
      field("airtime_limit_short", &AddLoraArgs::airtime_limit_short),
      field("airtime_limit_long", &AddLoraArgs::airtime_limit_long));
};

struct UpdateLoraPublicMapArgs {
  bool enabled = false;
  std::optional<double> latitude;
  std::optional<double> longitude;
  static constexpr auto kRecord = record<UpdateLoraPublicMapArgs>(
      "UpdateLoraPublicMapArgs", defaulted_field("enabled", &UpdateLoraPublicMapArgs::enabled),
      field("latitude", &UpdateLoraPublicMapArgs::latitude), field("longitude", &UpdateLoraPublicMapArgs::longitude));
};

struct UpdateLoraArgs {
  std::string old_name;
  std::string name = "LoRa";
  std::string port;
  std::optional<std::string> mode;
  std::optional<std::string> region_key;
  std::optional<std::string> preset_key;
  bool custom_params = false;
  uint64_t frequency = 915000000;
  uint64_t bandwidth = 250000;
  uint8_t spreading_factor = 9;
  uint8_t coding_rate = 5;
  int8_t tx_power = 17;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  // Missing or null keeps the configured public-map values.
  std::optional<UpdateLoraPublicMapArgs> public_map;
  static constexpr auto kRecord = record<UpdateLoraArgs>(
      "UpdateLoraArgs", field("old_name", &UpdateLoraArgs::old_name), defaulted_field("name", &UpdateLoraArgs::name),
      field("port", &UpdateLoraArgs::port), field("mode", &UpdateLoraArgs::mode),
      field("region_key", &UpdateLoraArgs::region_key), field("preset_key", &UpdateLoraArgs::preset_key),
      defaulted_field("custom_params", &UpdateLoraArgs::custom_params),
      defaulted_field("frequency", &UpdateLoraArgs::frequency), defaulted_field("bandwidth", &UpdateLoraArgs::bandwidth),
      defaulted_field("spreading_factor", &UpdateLoraArgs::spreading_factor),
      defaulted_field("coding_rate", &UpdateLoraArgs::coding_rate),
      defaulted_field("tx_power", &UpdateLoraArgs::tx_power),
      field("airtime_limit_short", &UpdateLoraArgs::airtime_limit_short),
      field("airtime_limit_long", &UpdateLoraArgs::airtime_limit_long),
      field("public_map", &UpdateLoraArgs::public_map));
};

using LoraAnswer = std::expected<nlohmann::json, AppError>;

// {"deferred": true, "transport": "serial" | "tcp" | "ble"}.
asio::awaitable<LoraAnswer> add_lora_interface(CommandContext context, AddLoraArgs args);
// {"queued": true, "iface_name": <the new name>}.
asio::awaitable<LoraAnswer> update_lora_interface(CommandContext context, UpdateLoraArgs args);

// What an add's background task starts.
struct LoraConnectJob {
  StatePtr state;
  std::filesystem::path dir;
  LoraSpec spec;
  std::optional<std::string> previous_port;  // of a LoRa section the add replaced
  bool over_tcp = false;
  bool created_section = false;  // no interface of the name was configured before
};

// Serial or TCP: stops a live interface of the name, starts the radio, reports, publishes.
asio::awaitable<void> run_lora_connect_task(LoraConnectJob job);
// Bluetooth: starts the radio and waits for it to pair. When its first connection attempt fails,
// or after kBlePairingTimeout ("pairing_timeout"), a section the add created is removed (and its
// interface stopped) and the failure reported.
asio::awaitable<void> run_ble_lora_connect_task(LoraConnectJob job);

// Names of Bluetooth radios whose section an add created and that no later add or cancel took
// out. Take `mutex` for every read or change.
struct PendingBleConnects {
  std::mutex mutex;
  std::set<std::string> names;  // guarded by mutex
};
PendingBleConnects& pending_ble_connects();
// Takes `name` out of `names` (pending_ble_connects().names, its mutex held); whether it was in.
bool remove_pending_ble_connect(std::set<std::string>& names, const std::string& name);

// add_lora_interface and update_lora_interface.
std::vector<CommandWrapper> lora_commands();

}  // namespace corvanta::commands
