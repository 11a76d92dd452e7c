#pragma once
// The Bluetooth LE client over BlueZ on the system D-Bus.

#include "rns-interface/ble/peer/gatt_server.hpp"
#include "rns-interface/ble/rnode/context.hpp"

#include <optional>
#include <string>

namespace rns::iface::ble::bluez {

// Names the client in error texts.
inline constexpr const char* kClientLabel = "bluez";

// Managers and the bond session, each on a private connection to the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set), or to the bus at `bus_address` when given.
BleClientFactory system_bus_client_factory(std::optional<std::string> bus_address = std::nullopt);

// The mesh's GATT server: each call opens a private connection on which the application and
// the advertisement are exported (an object manager with GattService1 and
// GattCharacteristic1 objects, and an LEAdvertisement1 object) and registered.
peer::GattServerFactory system_bus_gatt_server_factory(std::optional<std::string> bus_address = std::nullopt);

}  // namespace rns::iface::ble::bluez
