#pragma once
// Settings of the interface kinds behind a serial port or a radio, read from one interface
// subsection: serial, KISS and AX.25 KISS modems, RNodes and multi-radio RNodes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/interface_factory_readings.hpp"

namespace rns::runtime {

struct SerialSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string port;
  uint32_t speed = 9600;
  uint8_t databits = 8;
  std::string parity = "N";
  uint8_t stopbits = 1;

  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

// Timing values are milliseconds; `persistence` is the modem's persistence byte.
struct KissSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string port;
  uint32_t speed = 9600;
  uint8_t databits = 8;
  std::string parity = "N";
  uint8_t stopbits = 1;
  uint32_t preamble = 350;
  uint32_t txtail = 20;
  uint8_t persistence = 64;
  uint32_t slottime = 20;
  bool flow_control = false;
  std::optional<uint64_t> id_interval;  // seconds between station identifications
  std::optional<std::string> id_callsign;

  friend bool operator==(const KissSettings&, const KissSettings&) = default;
};

struct AX25KissSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string port;
  std::string callsign;
  uint32_t speed = 9600;
  uint8_t ssid = 0;  // 0 to 15
  uint32_t preamble = 350;
  uint32_t txtail = 20;
  uint32_t persistence = 64;
  uint32_t slottime = 20;
  bool flow_control = false;
  uint8_t databits = 8;
  std::string parity = "N";
  uint8_t stopbits = 1;

  friend bool operator==(const AX25KissSettings&, const AX25KissSettings&) = default;
};

// The five values every LoRa radio needs.
struct RadioSettings {
  uint32_t frequency = 0;  // Hz
  uint32_t bandwidth = 0;  // Hz
  uint8_t spreading_factor = 0;
  uint8_t coding_rate = 0;
  int8_t txpower = 0;  // dBm

  friend bool operator==(const RadioSettings&, const RadioSettings&) = default;
};

struct AirtimeSettings {
  bool flow_control = false;
  std::optional<float> airtime_limit_short;  // percent
  std::optional<float> airtime_limit_long;   // percent

  friend bool operator==(const AirtimeSettings&, const AirtimeSettings&) = default;
};

struct RNodeSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string port;  // a serial device or a network address; "ble://..." kept whole
  uint32_t speed = 115200;  // baud, serial devices only
  RadioSettings radio;
  AirtimeSettings airtime;
  std::optional<uint64_t> id_interval;
  std::optional<std::string> id_callsign;

  friend bool operator==(const RNodeSettings&, const RNodeSettings&) = default;
};

// An RNode reached over Bluetooth: the same settings, started by another driver.
struct BleRNodeSettings {
  RNodeSettings rnode;

  friend bool operator==(const BleRNodeSettings&, const BleRNodeSettings&) = default;
};

struct RNodeSubinterfaceSettings {
  std::string name;  // the subsection's own name
  InterfaceMode mode = InterfaceMode::Full;
  uint8_t vport = 0;
  RadioSettings radio;
  bool outgoing = true;
  AirtimeSettings airtime;

  friend bool operator==(const RNodeSubinterfaceSettings&, const RNodeSubinterfaceSettings&) = default;
};

inline constexpr uint64_t kMaxRNodeVport = 11;
inline constexpr size_t kMaxRNodeSubinterfaces = 11;

struct RNodeMultiSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string port;
  uint32_t speed = 115200;
  bool flow_control = false;
  std::vector<RNodeSubinterfaceSettings> subinterfaces;  // by vport, lowest first
  std::optional<uint64_t> id_interval;
  std::optional<std::string> id_callsign;

  friend bool operator==(const RNodeMultiSettings&, const RNodeMultiSettings&) = default;
};

std::expected<SerialSettings, InterfaceConfigError> read_serial_settings(std::string_view name,
                                                                         const ConfigSection& section,
                                                                         InterfaceMode mode);
std::expected<KissSettings, InterfaceConfigError> read_kiss_settings(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode);
std::expected<AX25KissSettings, InterfaceConfigError> read_ax25_kiss_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode);
std::expected<RNodeSettings, InterfaceConfigError> read_rnode_settings(std::string_view name,
                                                                       const ConfigSection& section,
                                                                       InterfaceMode mode);
std::expected<BleRNodeSettings, InterfaceConfigError> read_ble_rnode_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode);
std::expected<RNodeMultiSettings, InterfaceConfigError> read_rnode_multi_settings(std::string_view name,
                                                                                  const ConfigSection& section,
                                                                                  InterfaceMode mode);

// `name` is the interface name, or "parent/subsection" for a subinterface. A value too wide
// for its field counts as unreadable, so as missing.
std::expected<RadioSettings, InterfaceConfigError> read_radio_settings(std::string_view name,
                                                                       const ConfigSection& section);
// Fails on the first airtime limit outside 0 to 100 percent, short before long.
std::expected<AirtimeSettings, InterfaceConfigError> read_airtime_settings(std::string_view name,
                                                                           const ConfigSection& section);

}  // namespace rns::runtime
