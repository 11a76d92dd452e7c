#pragma once
// The serial ports an RNode could sit on, for the dialog that adds or edits a LoRa radio: what
// libudev knows of each "tty" device, and whether the user lacks the right to open it. When
// the enumeration fails, the device files of four name patterns are listed instead. Runs on the
// blocking pool: libudev reads sysfs, which a slow device can hold up.
//
//   auto ports = co_await api_serial_ports(ctx);
//   // [{"device": "/dev/ttyUSB0", "hwid": "USB VID:PID=1A86:55D4", "permission_denied": false, ...}]

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

struct EnumeratedSerialPort {
  enum class Kind : uint8_t { Usb, Pci, Bluetooth, Unknown };
  std::string device;  // the device node path
  Kind kind = Kind::Unknown;
  // USB only.
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

enum class SerialEnumerationFailure : uint8_t {
  NoContext,  // libudev could not start: nothing is listed
  Failed,     // the walk failed: the name patterns are listed
};
using SerialEnumeration = std::expected<std::vector<EnumeratedSerialPort>, SerialEnumerationFailure>;

// The vendors of the USB serial bridges RNodes are built on; only their ports are checked.
inline constexpr std::array<uint16_t, 8> kPermissionProbeVendorIds = {0x0403, 0x0525, 0x10C4, 0x1915,
                                                                      0x1A86, 0x239A, 0x2E8A, 0x303A};
inline constexpr std::array<const char*, 4> kFallbackPortPatterns = {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/cu.*",
                                                                     "/dev/tty.usb*"};

// The "tty" devices of libudev with a parent device, in its order.
SerialEnumeration enumerate_serial_ports();
// Whether the effective user may not open `device` for reading and writing. The port is not
// opened: opening a USB bridge raises DTR and RTS, which resets ESP32-class radios, among them
// one a running interface holds.
bool serial_permission_denied(const std::string& device);

struct SerialPortSources {
  std::function<SerialEnumeration()> enumerate = enumerate_serial_ports;
  std::function<bool(const std::string&)> permission_denied = serial_permission_denied;
  std::vector<std::string> fallback_patterns{kFallbackPortPatterns.begin(), kFallbackPortPatterns.end()};
};

// The listing as the command answers it (blocking).
nlohmann::json list_serial_ports(const SerialPortSources& sources);
nlohmann::json serial_port_entry(const EnumeratedSerialPort& port, const SerialPortSources& sources);

// The command: an array of port objects, never an error.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_serial_ports(CommandContext context);

std::vector<CommandWrapper> serial_port_commands();

}  // namespace corvanta::commands
