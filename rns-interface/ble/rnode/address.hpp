#pragma once
// Bluetooth addresses, UUIDs and the names by which a Bluetooth RNode is configured.

#include "rns-interface/ble/rnode/client.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rns::iface::ble {

// The Nordic UART Service of an RNode: the service, RX (written by us), TX (notified to us).
extern const Uuid kNusService;
extern const Uuid kNusRx;
extern const Uuid kNusTx;

// "6e400001-b5a3-..." as 16 bytes; nothing when the text is not a UUID.
std::optional<Uuid> parse_uuid(std::string_view text);
std::string uuid_text(const Uuid& uuid);

// Six upper-case two-digit hexadecimal bytes joined by colons.
std::string ble_address_text(const BleAddress& address);

// An address text ("AA:BB:CC:DD:EE:FF") or a BlueZ device path ending in "dev_AA_BB_..."; the
// error names the input.
std::expected<BleAddress, std::string> parse_ble_address(std::string_view text);

// The device text without a leading "ble://": empty means the first RNode found.
std::string ble_target_of(std::string_view device);

// A BlueZ object path without its leading "/org/bluez/"; nothing for any other path.
std::optional<std::string> peripheral_identifier(std::string_view object_path);

}  // namespace rns::iface::ble
