#pragma once
// The RNode command set: KISS command frames that configure a LoRa radio and the handling of
// the status frames it sends back. Pure functions apart from log events.

#include "base/bytes.hpp"
#include "rns-transport/commands.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace rns::iface {

namespace rnode_cmd {
inline constexpr uint8_t kData = 0x00;
inline constexpr uint8_t kFrequency = 0x01;
inline constexpr uint8_t kBandwidth = 0x02;
inline constexpr uint8_t kTxPower = 0x03;
inline constexpr uint8_t kSpreadingFactor = 0x04;
inline constexpr uint8_t kCodingRate = 0x05;
inline constexpr uint8_t kRadioState = 0x06;
inline constexpr uint8_t kRadioLock = 0x07;
inline constexpr uint8_t kDetect = 0x08;
inline constexpr uint8_t kLeave = 0x0A;
inline constexpr uint8_t kShortTermAirtime = 0x0B;
inline constexpr uint8_t kLongTermAirtime = 0x0C;
inline constexpr uint8_t kReady = 0x0F;
inline constexpr uint8_t kRssi = 0x23;
inline constexpr uint8_t kSnr = 0x24;
inline constexpr uint8_t kBattery = 0x27;
inline constexpr uint8_t kTemperature = 0x29;
inline constexpr uint8_t kPlatform = 0x48;
inline constexpr uint8_t kMcu = 0x49;
inline constexpr uint8_t kFirmware = 0x50;
inline constexpr uint8_t kError = 0x90;

inline constexpr uint8_t kDetectRequest = 0x73;
inline constexpr uint8_t kDetectAnswer = 0x46;
inline constexpr uint8_t kLeaveArgument = 0xFF;
}  // namespace rnode_cmd

// What the configuration sequence sets on the radio.
struct RNodeRadio {
  uint32_t frequency = 868000000;  // Hz
  uint32_t bandwidth = 125000;     // Hz
  uint8_t txpower = 14;            // dBm
  uint8_t spreading_factor = 7;
  uint8_t coding_rate = 5;
  std::optional<float> airtime_limit_short;  // percent
  std::optional<float> airtime_limit_long;   // percent
};

// The measurements that go with the next data frame; reset with every connection.
struct RNodeSignal {
  std::optional<float> rssi;  // dBm
  std::optional<float> snr;   // dB
};

struct RNodeReady {
  bool ready = false;
};
struct RNodeNothing {};
// A data frame as the transport takes it, a flow-control report, or nothing to act on.
using RNodeReply = std::variant<rns::transport::cmd::Inbound, RNodeReady, RNodeNothing>;

// Detect, firmware, platform and MCU queries: always the same 16 bytes.
base::ByteVec rnode_detect_frames();
// Radio off, the radio settings, the airtime limits that are set, radio on.
base::ByteVec rnode_config_frames(const RNodeRadio& radio);
// The radio settings and the switch-on, appended: what follows the radio off (or a port select).
void rnode_radio_frames_into(const RNodeRadio& radio, base::ByteVec& out);
// Radio off, then leave: always the same 8 bytes.
base::ByteVec rnode_detach_frames();
// Appends one command frame with `argument` escaped.
void rnode_command_frame(uint8_t command, base::ByteSpan argument, base::ByteVec& out);
// The two bytes an airtime limit is sent as: percent x 100, clamped to 0..65535.
uint16_t rnode_airtime_value(float percent);
// Interprets one frame received from a radio; `signal` is read and updated in place.
RNodeReply handle_rnode_command(uint8_t command, base::ByteSpan payload, uint64_t id, RNodeSignal& signal);
// On-air bitrate in bit/s; 0 when any input is 0.
uint64_t lora_bitrate(uint8_t spreading_factor, uint8_t coding_rate, uint32_t bandwidth);

}  // namespace rns::iface
