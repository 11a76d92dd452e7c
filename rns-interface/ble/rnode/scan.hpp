#pragma once
// The list of RNode radios in range, with their bond state, for the user to pick from.

#include "rns-interface/ble/rnode/context.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace rns::iface::ble {

enum class BleDeviceType { RNode, Other };

struct BleScanDevice {
  std::string name;
  std::string address;
  std::optional<int16_t> rssi;
  BleDeviceType device_type = BleDeviceType::RNode;
  bool bonded = false;

  friend bool operator==(const BleScanDevice&, const BleScanDevice&) = default;
};

// Scans for `seconds` and lists the devices named "RNode..." that advertise the Nordic UART
// Service or no service at all, in the client's order.
asio::awaitable<std::expected<std::vector<BleScanDevice>, std::string>> scan_ble_rnode_devices(
    uint64_t seconds, BluetoothContext& context = BluetoothContext::process());

}  // namespace rns::iface::ble
