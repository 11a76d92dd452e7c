#pragma once
// Finding, pairing, connecting and subscribing the configured Bluetooth RNode.

#include "rns-interface/ble/rnode/context.hpp"
#include "rns-interface/ble/rnode/outbound.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace rns::iface::ble {

inline constexpr std::chrono::seconds kBleResolveScan{3};
inline constexpr std::chrono::milliseconds kBlePostBondPause{2600};
inline constexpr std::chrono::seconds kBleConnectRetryPause{2};
inline constexpr int kBleConnectAttempts = 3;

// The first adapter of a new client.
asio::awaitable<std::expected<BleAdapterPtr, InterfaceError>> acquire_ble_adapter(BluetoothContext& context);

// Scans, resolves the device text, pairs, connects (three attempts), discovers and subscribes.
asio::awaitable<std::expected<BleRnodeConnection, InterfaceError>> connect_rnode(BluetoothContext& context,
                                                                                 BleAdapterPtr adapter,
                                                                                 std::string device);

// The RX and TX records of the Nordic UART Service, first of each in list order.
std::expected<std::pair<BleCharacteristic, BleCharacteristic>, std::string> find_nus_characteristics(
    BluetoothContext& context, const std::vector<BleCharacteristic>& characteristics);

// "READ | NOTIFY" style names of the set bits in a debug decoration; "0x0" when none.
std::string characteristic_properties_text(uint8_t properties);

}  // namespace rns::iface::ble
