/*
 * Builds the KISS byte sequences that query, configure and release a radio, and turns each frame
 * the radio sends back into a reply value. The outgoing builders all end in rnode_command_frame,
 * which adds the delimiters and escapes the argument. Incoming frames enter through
 * handle_rnode_command: signal readings are parked in the caller's RNodeSignal until a data frame
 * takes them, a ready frame becomes a flow-control report, and the rest goes to the status logger.
 * No state is kept here between calls, so the caller has to pass the same RNodeSignal throughout a
 * connection.
 */
#include "rns-interface/serial/rnode/commands.hpp"

#include "base/log.hpp"
#include "rns-interface/kiss.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace rns::iface {

namespace {

constexpr const char* kRNodeCommandTarget = "rns_interface::rnode";
constexpr uint8_t kMinFirmwareMajor = 1;
constexpr uint8_t kMinFirmwareMinor = 52;

// Reads the first two bytes high byte first, so the payload must hold at least two: 0x0F 0xA0
// gives 4000.
uint16_t rnode_be16(base::ByteSpan payload) { return static_cast<uint16_t>((payload[0] << 8) | payload[1]); }

void rnode_append_be32(uint8_t command, uint32_t value, base::ByteVec& out) {
  const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  rnode_command_frame(command, bytes, out);
}

void rnode_append_byte(uint8_t command, uint8_t value, base::ByteVec& out) {
  rnode_command_frame(command, base::ByteSpan(&value, 1), out);
}

// The scaled value goes out high byte first: 12.5 percent becomes 1250, sent as 0x04 0xE2.
void rnode_append_airtime(uint8_t command, float percent, base::ByteVec& out) {
  const uint16_t value = rnode_airtime_value(percent);
  const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  rnode_command_frame(command, bytes, out);
}

RNodeReply rnode_take_data(base::ByteSpan payload, uint64_t id, RNodeSignal& signal) {
  // Returning before the exchanges below keeps the stored readings for the next data frame that
  // has content.
  if (payload.empty()) return RNodeNothing{};
  rns::transport::cmd::Inbound inbound;
  inbound.frame.raw = base::Bytes(base::ByteVec(payload.begin(), payload.end()));
  inbound.frame.interface_id = id;
  // std::exchange empties the stored reading as it hands it over; a plain copy would attach one
  // old measurement to later packets too.
  inbound.frame.rssi = std::exchange(signal.rssi, std::nullopt);
  inbound.frame.snr = std::exchange(signal.snr, std::nullopt);
  return inbound;
}

// Needs two bytes, which the caller checks. Versions 1.51 and 0.99 get the warning after the info
// line, 1.52 and 2.0 do not. The warning does not change the handler's reply.
void rnode_log_firmware(base::ByteSpan payload, uint64_t id) {
  const uint8_t major = payload[0];
  const uint8_t minor = payload[1];
  BASE_LOG(info, kRNodeCommandTarget, fmt::format("RNode firmware version {}.{}", major, minor), {"id", id},
           {"major", major}, {"minor", minor});
  if (major == 0 || (major == kMinFirmwareMajor && minor < kMinFirmwareMinor))
    BASE_LOG(warn, kRNodeCommandTarget,
             fmt::format("RNode firmware {}.{} below required {}.{}", major, minor, kMinFirmwareMajor,
                         kMinFirmwareMinor),
             {"id", id});
}

// Undoes the scaling of rnode_airtime_value: 0x04 0xE2 is 1250 and prints as 12.50%.
void rnode_log_airtime(const char* which, base::ByteSpan payload, uint64_t id) {
  const double percent = rnode_be16(payload) / 100.0;
  BASE_LOG(debug, kRNodeCommandTarget, fmt::format("RNode {} airtime limit: {:.2f}%", which, percent), {"id", id});
}

// Every frame the radio may send but data, ready and the signal values: only logged.
void rnode_log_status(uint8_t command, base::ByteSpan payload, uint64_t id) {
  using namespace rnode_cmd;
  switch (command) {
    case kRadioState:
      // Just 0x01 counts as online; an empty payload or another value is logged as offline.
      if (!payload.empty() && payload[0] == 0x01)
        BASE_LOG(info, kRNodeCommandTarget, "RNode radio online", {"id", id});
      else
        BASE_LOG(warn, kRNodeCommandTarget, "RNode radio offline", {"id", id});
      return;
    case kRadioLock:
      BASE_LOG(debug, kRNodeCommandTarget, "RNode radio lock state", {"id", id},
               {"locked", !payload.empty() && payload[0] != 0});
      return;
    case kDetect:
      if (!payload.empty() && payload[0] == kDetectAnswer)
        BASE_LOG(info, kRNodeCommandTarget, "RNode detected", {"id", id});
      return;
    case kShortTermAirtime:
      if (payload.size() >= 2) rnode_log_airtime("short-term", payload, id);
      return;
    case kLongTermAirtime:
      if (payload.size() >= 2) rnode_log_airtime("long-term", payload, id);
      return;
    case kBattery:
      if (payload.size() >= 2)
        BASE_LOG(debug, kRNodeCommandTarget, "RNode battery status", {"id", id}, {"battery_mv", rnode_be16(payload)});
      return;
    // The byte is signed: without the int8_t cast, 0xFB would be logged as 251 instead of -5.
    case kTemperature:
      if (!payload.empty())
        BASE_LOG(debug, kRNodeCommandTarget, "RNode temperature", {"id", id},
                 {"temp_c", static_cast<int>(static_cast<int8_t>(payload[0]))});
      return;
    case kFirmware:
      if (payload.size() >= 2) rnode_log_firmware(payload, id);
      return;
    case kError:
      BASE_LOG(warn, kRNodeCommandTarget, "RNode reported error", {"id", id},
               {"error_code", payload.empty() ? 0 : int{payload[0]}});
      return;
    // Answers to the platform and MCU queries of rnode_detect_frames also end up here, so 0x48 is
    // logged as cmd 72.
    default:
      BASE_LOG(debug, kRNodeCommandTarget, "RNode: ignoring KISS command", {"id", id}, {"cmd", int{command}});
  }
}

}  // namespace

// Each frame brings its own opening and closing delimiter, so two frames in a row meet as 0xC0
// 0xC0. Only the argument is escaped; the command byte is written as it is and must not be a KISS
// control byte.
void rnode_command_frame(uint8_t command, base::ByteSpan argument, base::ByteVec& out) {
  out.push_back(kKissFend);
  out.push_back(command);
  kiss_escape_into(argument, out);
  out.push_back(kKissFend);
}

base::ByteVec rnode_detect_frames() {
  using namespace rnode_cmd;
  base::ByteVec out;
  out.reserve(16);
  rnode_append_byte(kDetect, kDetectRequest, out);
  rnode_append_byte(kFirmware, 0x00, out);
  rnode_append_byte(kPlatform, 0x00, out);
  rnode_append_byte(kMcu, 0x00, out);
  return out;
}

base::ByteVec rnode_config_frames(const RNodeRadio& radio) {
  using namespace rnode_cmd;
  base::ByteVec out;
  // With both airtime limits set the frames take 44 bytes before escaping, so 64 leaves room for
  // escaped arguments.
  out.reserve(64);
  rnode_append_byte(kRadioState, 0x00, out);
  rnode_radio_frames_into(radio, out);
  return out;
}

void rnode_radio_frames_into(const RNodeRadio& radio, base::ByteVec& out) {
  using namespace rnode_cmd;
  rnode_append_be32(kFrequency, radio.frequency, out);
  rnode_append_be32(kBandwidth, radio.bandwidth, out);
  rnode_append_byte(kSpreadingFactor, radio.spreading_factor, out);
  rnode_append_byte(kCodingRate, radio.coding_rate, out);
  rnode_append_byte(kTxPower, radio.txpower, out);
  if (radio.airtime_limit_short) rnode_append_airtime(kShortTermAirtime, *radio.airtime_limit_short, out);
  if (radio.airtime_limit_long) rnode_append_airtime(kLongTermAirtime, *radio.airtime_limit_long, out);
  // The switch-on has to stay last, so that the radio starts with the complete settings.
  rnode_append_byte(kRadioState, 0x01, out);
}

base::ByteVec rnode_detach_frames() {
  using namespace rnode_cmd;
  base::ByteVec out;
  out.reserve(8);
  rnode_append_byte(kRadioState, 0x00, out);
  rnode_append_byte(kLeave, kLeaveArgument, out);
  return out;
}

uint16_t rnode_airtime_value(float percent) {
  const float value = percent * 100.0f;
  if (!(value > 0.0f)) return 0;  // negative or not a number
  // Tested before the cast, because converting a float outside the uint16_t range is undefined.
  // 700 percent scales to 70000 and is sent as 65535, as is infinity; smaller values are cut, not
  // rounded.
  if (value >= 65535.0f) return 65535;
  return static_cast<uint16_t>(value);
}

RNodeReply handle_rnode_command(uint8_t command, base::ByteSpan payload, uint64_t id, RNodeSignal& signal) {
  using namespace rnode_cmd;
  switch (command) {
    case kData:
      return rnode_take_data(payload, id, signal);
    case kReady:
      return RNodeReady{!payload.empty() && payload[0] != 0};
    case kRssi:
      // The byte is offset by 157: 0x5A is 90 and gives -67 dBm.
      if (!payload.empty()) signal.rssi = static_cast<float>(int{payload[0]} - 157);
      return RNodeNothing{};
    case kSnr:
      // Signed quarter steps: 0xF6 is -10 and gives -2.5 dB.
      if (!payload.empty()) signal.snr = static_cast<float>(static_cast<int8_t>(payload[0])) * 0.25f;
      return RNodeNothing{};
    default:
      rnode_log_status(command, payload, id);
      return RNodeNothing{};
  }
}

// A symbol carries spreading_factor bits and lasts 2^spreading_factor chips; coding_rate is the
// denominator of 4/x. For 7, 5 and 125000 this is 7 * 0.8 / (128 / 125) * 1000 = 5468.75, cut to
// 5468.
uint64_t lora_bitrate(uint8_t spreading_factor, uint8_t coding_rate, uint32_t bandwidth) {
  if (spreading_factor == 0 || coding_rate == 0 || bandwidth == 0) return 0;
  const double symbols_per_ms = double(bandwidth) / 1000.0;
  const double chips = std::ldexp(1.0, spreading_factor);
  const double bitrate = spreading_factor * (4.0 / coding_rate) / (chips / symbols_per_ms) * 1000.0;
  if (!std::isfinite(bitrate) || !(bitrate > 0.0)) return 0;
  // As a double this bound is 2^64, the first value that the cast below could not represent.
  if (bitrate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bitrate);
}

}  // namespace rns::iface
