#pragma once
// RNode LoRa radios over Bluetooth: the scan, the passkey of a pairing in progress, a radio
// whose Bluetooth link a native bridge offers on a local TCP port, and the stop of a Bluetooth
// radio by name. The commands that change interfaces answer {"queued": true} and report through
// "node_operation_status" (node "hub").

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::chrono::milliseconds kBridgeOnlinePoll{500};
inline constexpr std::chrono::seconds kBridgeInitLimit{120};
// A bridge looks at its running flag every second, then pauses 100 ms after the detach frames.
inline constexpr std::chrono::milliseconds kBleRnodeDetachWait{1500};

struct BleRnodeBridgeArgs {
  uint16_t tcp_port = 0;
  std::optional<std::string> name;
  std::optional<std::string> port;
  std::optional<uint64_t> frequency;
  std::optional<uint64_t> bandwidth;
  std::optional<uint8_t> spreading_factor;
  std::optional<uint8_t> coding_rate;
  std::optional<int8_t> tx_power;
  std::optional<std::string> mode;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  static constexpr auto kRecord = record<BleRnodeBridgeArgs>(
      "BleRnodeBridgeArgs", field("tcp_port", &BleRnodeBridgeArgs::tcp_port), field("name", &BleRnodeBridgeArgs::name),
      field("port", &BleRnodeBridgeArgs::port), field("frequency", &BleRnodeBridgeArgs::frequency),
      field("bandwidth", &BleRnodeBridgeArgs::bandwidth),
      field("spreading_factor", &BleRnodeBridgeArgs::spreading_factor),
      field("coding_rate", &BleRnodeBridgeArgs::coding_rate), field("tx_power", &BleRnodeBridgeArgs::tx_power),
      field("mode", &BleRnodeBridgeArgs::mode), field("airtime_limit_short", &BleRnodeBridgeArgs::airtime_limit_short),
      field("airtime_limit_long", &BleRnodeBridgeArgs::airtime_limit_long));
};

// A limit is kept only when it lies in 0..=100 percent.
std::optional<float> bridge_airtime_limit(std::optional<double> percent);

// {"devices"}, with "error" when the scan failed.
asio::awaitable<std::expected<nlohmann::json, AppError>> scan_ble_devices(CommandContext context);
// Refuses an unknown mode, port 0 and radio values out of range before anything starts.
asio::awaitable<std::expected<nlohmann::json, AppError>> ble_rnode_bridge_ready(CommandContext context,
                                                                                BleRnodeBridgeArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> disconnect_ble_rnode(CommandContext context, std::string name);
asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_ble_connect(CommandContext context, std::string name);
// {"ok": true}, or "not_found" "No BLE pairing in progress".
asio::awaitable<std::expected<nlohmann::json, AppError>> submit_ble_rnode_passkey(CommandContext context,
                                                                                  uint32_t passkey);
asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_ble_rnode_pairing(CommandContext context);

std::vector<CommandWrapper> ble_rnode_commands();

}  // namespace corvanta::commands
