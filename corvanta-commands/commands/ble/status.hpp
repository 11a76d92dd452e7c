#pragma once
// Read-only Bluetooth answers for the page: whether an adapter can be used (with repair hints),
// the Bluetooth Peer mesh's state and peers, and a short scan for RNode radios. Every failure is
// part of the result; none is an error.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "rns-interface/ble/rnode/scan.hpp"

namespace corvanta::commands {

inline constexpr std::chrono::seconds kBleAdapterCheckTimeout{3};
inline constexpr std::chrono::seconds kBleScanDeadline{8};

// [{"address", "bonded", "device_type", "name", "rssi"}] in list order.
nlohmann::json ble_devices_to_json(const std::vector<rns::iface::ble::BleScanDevice>& devices);
// A lookup failure as the user reads it, with the hint for a missing daemon or a refusal.
std::string ble_peer_unavailable_text(std::string_view error);

struct BleAdapterStatus {
  bool available = false;
  std::vector<std::string> missing;
};

// {"available", "missing"}.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_available(CommandContext context);
// {"available", "install_cmd": "", "missing"} with the hints.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_peer_available(CommandContext context);
// {"available", "enabled", "missing", "peer_count", "peers", "state"}.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_peer_status(CommandContext context);
// {"available", "devices", "error"}.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_scan(CommandContext context);

std::vector<CommandWrapper> ble_status_commands();

}  // namespace corvanta::commands
